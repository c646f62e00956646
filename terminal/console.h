// The console: keys and line input from one file descriptor, buffered output to another.
// The customizer runs on 0 and 1, the saver on its controlling terminal. Waiting blocks in
// poll(2); output is flushed before every wait, one write(2) per flush where the terminal
// takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/encoding.h"
#include "terminal/key_decoder.h"

namespace zk {

// What becomes of escape sequences that the decoder does not know.
enum class KeyMode {
    // ESC followed by the sequence's bytes (read_command drops them); Home and End give
    // nothing.
    customizer,
    // One control byte each (ConsoleOptions::sequence_byte), Home and End included, so
    // that every key counts as activity and no letter of a sequence reaches the prompt.
    saver,
};

struct ConsoleOptions {
    int input_fd = 0;
    int output_fd = 1;
    KeyMode key_mode = KeyMode::customizer;
    std::uint8_t sequence_byte = 0x1B;  // KeyMode::saver only
    std::chrono::milliseconds escape_delay = KeyDecoder::default_escape_delay;
    // A read of 0 bytes ends the input. Off (the saver), it does so only when the terminal is
    // gone as well (a hang-up, or no terminal any more): on a terminal that someone else put
    // back into line mode, Ctrl-D reads as 0 bytes.
    bool empty_read_ends_input = true;
};

// One line typed on a text screen.
struct TypedLine {
    std::string cp932;         // the line without its line end; empty when refused
    bool refused = false;      // it held a character that CP932 cannot hold
    std::string message;       // when refused: what to tell the user, in the terminal's set
                               // (write it with write_bytes)
    bool input_ended = false;  // end of input came before a line end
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

    // For a caller that paces itself (the saver): until `deadline`, reads and decodes
    // whatever arrives, as it comes, however many keys are waiting already; returns at the
    // deadline or at the end of input. Beyond `key_limit` waiting key bytes the rest is left
    // in the terminal until they are taken.
    void take_input_until(KeyDecoder::Clock::time_point deadline, std::size_t key_limit);
    // What take_input_until has read, without another look at the input: whether a key byte
    // is waiting, the mouse reports (taken out), and dropping every waiting key byte.
    bool key_buffered() const { return !keys_.empty(); }
    std::vector<MouseEvent> take_buffered_mouse_events();
    void drop_buffered_keys() { keys_.clear(); }

    // Mouse reports decoded so far, taken out; key bytes are left alone. Reads what is
    // available first.
    std::vector<MouseEvent> take_mouse_events();

    // End of input, EIO or hang-up was seen on the input.
    bool input_ended() const { return input_ended_; }

    // One line in canonical mode with echo (IUTF8 in a UTF-8 locale), bytes that were read
    // ahead first, then the terminal's earlier mode again. End of input is an empty line.
    TypedLine read_line();

    const TerminalEncoding& encoding() const { return encoding_; }
    int input_fd() const { return options_.input_fd; }
    int output_fd() const { return options_.output_fd; }

  private:
    bool read_available(std::optional<std::chrono::milliseconds> wait);
    void take_events(std::vector<InputEvent> events);
    void mark_ended();
    void take_waiting_input();

    ConsoleOptions options_;
    TerminalEncoding encoding_;
    KeyDecoder decoder_;
    std::string output_;
    std::deque<KeyByte> keys_;
    std::vector<MouseEvent> mouse_;
    bool input_ended_ = false;
};

// The console that the customizer's free functions use. Main and tests install one for a
// scope; installers nest, the previous console comes back at the end of the scope.
class ConsoleScope {
  public:
    explicit ConsoleScope(Console& console);
    ~ConsoleScope();
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;

  private:
    Console* previous_;
};

// The installed console; with none installed, one on fds 0 and 1 with the locale's
// character set, made on first use.
Console& current_console();

}  // namespace zk
