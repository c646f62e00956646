// The console: keys from one descriptor, waited for in poll(2), and buffered output flushed
// before every wait, one write(2) (or one call of the output sink) a frame against flicker.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/controlling_terminal.h"
#include "terminal/encoding.h"
#include "terminal/key_decoder.h"
#include "terminal/key_queue.h"

namespace zk {

// What becomes of escape sequences that the decoder does not know.
enum class KeyMode {
    // ESC followed by the sequence's bytes (read_command drops them); Home, End, Delete and
    // the paste marks give nothing. The line editor gets them whole (read_line_key), and a
    // redraw request of the terminal modes (a new window size, a return from a stop)
    // comes in as the key Ctrl-L (key_redraw).
    customizer,
    // One control byte each (ConsoleOptions::sequence_byte), Home and End included, so
    // that every key counts as activity and no letter of a sequence reaches the prompt.
    saver,
};

// While the window is smaller, a wait for a key shows one line instead of a screen that would
// wrap, and drops the keys; once it is large enough, Ctrl-L comes, so that the screen is redrawn.
struct SmallWindow {
    int columns = 80;
    int rows = 24;
    // The line (CP932), from the size needed and the size the window has.
    std::function<std::string(WindowSize needed, WindowSize has)> line{};
};

// Where a flush hands the output, one frame a call, in place of output_fd: a screen in memory
// where no terminal is needed. False when not everything was taken.
using OutputSink = std::function<bool(std::string_view)>;

struct ConsoleOptions {
    int input_fd = 0;
    int output_fd = 1;
    OutputSink output_sink{};
    KeyMode key_mode = KeyMode::customizer;
    std::uint8_t sequence_byte = 0x1B;  // KeyMode::saver only
    std::chrono::milliseconds escape_delay = KeyDecoder::default_escape_delay;
    // Looked at on output_fd, before every wait for a key (the customizer).
    std::optional<SmallWindow> small_window{};
    // A read of 0 bytes or EIO ends the input. Off (the saver), either does so only when the
    // terminal is gone as well (a hang-up, or no terminal any more): on a terminal that
    // someone else put back into line mode, Ctrl-D reads as 0 bytes, and a read from the
    // background gives EIO (read_refused then says so).
    bool empty_read_ends_input = true;
    // KeyMode::saver, for a lock: a sequence that has begun waits this long for its next
    // piece (a mouse report or a terminal's answer split over a slow link), instead of
    // escape_delay, so that no piece of it is taken for typed keys. An ESC alone waits as
    // long for "[" or "]"; any other byte later than escape_delay behind it is a key of its
    // own. Zero: escape_delay for everything.
    std::chrono::milliseconds sequence_hold{0};
    // Keys held read ahead. Beyond them the customizer leaves the input in the terminal until
    // there is room; with `drop_keys_beyond` (the saver) the input is read all the same and
    // the keys that find no room are dropped, so that a paste never holds back what is typed
    // after it (take_dropped_keys counts them).
    std::size_t key_capacity = 4096;
    bool drop_keys_beyond = false;
};

// A piece of memory, for mlock.
struct MemoryRegion {
    const void* data = nullptr;
    std::size_t size = 0;
};

class Console {
  public:
    Console(ConsoleOptions options, TerminalEncoding encoding);
    ~Console();  // flushes
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Output, buffered until flush() or the next wait for input.
    void write_text(std::string_view cp932);  // converted to the terminal's set
    void write_bytes(std::string_view raw);   // escape sequences, file paths: as they are
    bool flush();  // false when the terminal took not everything (the rest is dropped)

    // Keys. read_key waits in poll(2) for a decoded key byte; once input has ended it
    // returns 1Bh (Escape) at once, every time. key_waiting reads what is available without
    // waiting and says whether a key byte can be had. flush_keys drops every waiting byte.
    std::uint8_t read_key();
    bool key_waiting();
    void flush_keys();
    // Waits in poll(2) until a key byte can be had or the input has ended.
    void wait_for_key();
    // The paging modifier of the key byte that is waiting (false when none is).
    bool paging_modifier();
    // For the customizer's menus, whose mouse reports come in order with the keys: waits in
    // poll(2) until a key byte or a mouse report is in front, or the input has ended. A
    // mouse report in front is taken and given; otherwise a key byte waits (or none, at the
    // end of input). The other waits for a key drop the reports they meet.
    std::optional<MouseEvent> wait_for_key_or_mouse();

    // For a caller that reads at its own times (the saver): waits without reading until
    // `deadline`, or with wake_on_input until input is waiting; a hang-up ends the input and
    // the wait, and so may a signal. read_waiting then reads and decodes everything that is
    // waiting, in one go, without waiting. A read that the terminal refuses (from the
    // background) reads nothing (read_refused).
    void wait_unread(KeyDecoder::Clock::time_point deadline, bool wake_on_input);
    void read_waiting();
    // What has been read, without another look at the input: whether a key byte is waiting,
    // the mouse reports (taken out), and dropping every waiting key byte.
    bool key_buffered() const { return !keys_.empty(); }
    std::vector<MouseEvent> take_buffered_mouse_events();
    void drop_buffered_keys() { keys_.clear(); }
    // Keys dropped for want of room since the last call (drop_keys_beyond).
    std::size_t take_dropped_keys() { return std::exchange(dropped_keys_, 0); }

    // End of input, EIO or hang-up was seen on the input.
    bool input_ended() const { return input_ended_; }
    // The last wait's read gave EIO while the terminal is still there (empty_read_ends_input
    // off): the program is in the background.
    bool read_refused() const { return read_refused_; }

    // Whether the program is in its terminal's foreground process group (true when the
    // terminal cannot say). A program in the background must not touch the terminal.
    bool in_foreground() const;
    // Waits, without reading or writing, until the program is in the foreground again, the
    // terminal has gone away or an ending signal was caught (catch_ending_signals). A slow
    // poll: nothing tells a program in the background when a shell gives the terminal back.
    void wait_for_foreground();

    // Where typed keys lie in the console: the console itself (its read buffer and the
    // decoder's pending bytes) and its key queue. For mlock while a secret is typed.
    std::array<MemoryRegion, 2> key_memory() const;
    // Drops every key read so far and zeroes the memory that held them. The destructor does
    // it too.
    void wipe_keys();

    // The next key for the line editor, waiting for it in poll(2) (the output is flushed
    // before it waits): a key byte, an unknown sequence whole, or a named key (Home, End,
    // Delete, the marks of a paste). nullopt once the input has ended. Keys read ahead for
    // the menus come first.
    std::optional<InputEvent> read_line_key();
    // Takes the next key when it is waiting already and is `byte` (a LF behind a CR).
    bool take_key_if_waiting(std::uint8_t byte);

    const TerminalEncoding& encoding() const { return encoding_; }
    int input_fd() const { return options_.input_fd; }
    int output_fd() const { return options_.output_fd; }

  private:
    // Flushes the output and waits in poll(2) for input, or holds the window while it is
    // too small.
    void wait_for_input();
    // While the window is too small: its line alone, keys dropped; true when it was, and a
    // redraw is then in front.
    bool hold_small_window();
    bool read_available(std::optional<std::chrono::milliseconds> wait);
    // With sequence_hold: an ESC that waited longer than escape_delay is a lone one unless
    // the bytes behind it open a sequence.
    void end_a_lone_escape(std::string_view bytes_behind, KeyDecoder::Clock::time_point now);
    void watch_for_hang_up(KeyDecoder::Clock::time_point until);
    void take_event(InputEvent&& event);
    KeyDecoder::Sink sink();
    void mark_ended();
    bool key_byte_in_front(bool stop_at_mouse = false);
    std::size_t read_room() const;

    ConsoleOptions options_;
    TerminalEncoding encoding_;
    KeyDecoder decoder_;
    std::string output_;
    // Key bytes, and for the customizer unknown sequences, named keys and mouse reports as
    // they came; the menus see them as bytes (key_byte_in_front).
    KeyQueue keys_;
    std::vector<MouseEvent> mouse_;
    std::size_t dropped_keys_ = 0;
    bool input_ended_ = false;
    bool read_refused_ = false;
    // After its exec only the process itself can move to another group.
    pid_t own_group_ = ::getpgrp();
    // Zeroed after every read: the keys go on in the queue.
    std::array<char, 4096> read_buffer_{};
};

}  // namespace zk
