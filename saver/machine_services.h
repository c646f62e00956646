// The saver's machine on a terminal: guards, the silenced standard output, the screen size,
// the console mode around the animation, the beep and the mouse. The main flow calls them in
// this order: query_screen_size, install_guards, (with the mouse option) mouse_start,
// mouse_cursor_switch and one mouse_poll, console_enter; after the animation console_leave,
// mouse_end and remove_guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "saver/saver_state.h"
#include "terminal/console.h"
#include "terminal/terminal_modes.h"

namespace zk {

inline constexpr std::uint8_t sound_beep_on = 0x80;
inline constexpr std::uint8_t mouse_present = 0x80;  // before mouse_start: may be used
inline constexpr std::uint8_t mouse_moved_bit = 0x08;
inline constexpr std::uint8_t mouse_prepared = 0x02;

// What the mouse reports between two polls amount to, kept as the mouse service kept it:
// where the pointer is, which buttons are down, and a press record per button.
class MouseReports {
  public:
    struct PressRecord {
        int count = 0;
        unsigned x = 0;
        unsigned y = 0;
    };

    void take(const MouseEvent& event);

    // The cell of the last report; before any report, the position the first report
    // reveals without having moved there (the start of the tracking).
    unsigned x() const { return x_; }
    unsigned y() const { return y_; }
    bool main_down() const { return main_down_; }
    bool other_down() const { return other_down_; }
    // Reads and clears a button's press record, as the mouse service's function 05h did.
    PressRecord take_press(bool main_button);
    // The first report was no movement: its cell is where the pointer stood all along.
    std::optional<std::pair<unsigned, unsigned>> take_start_position();

  private:
    unsigned x_ = 0;
    unsigned y_ = 0;
    bool seen_ = false;
    std::optional<std::pair<unsigned, unsigned>> start_;
    bool main_down_ = false;
    bool other_down_ = false;
    PressRecord main_press_;
    PressRecord other_press_;
};

// The saver's terminal: its controlling terminal, opened for reading and writing, whatever
// its standard streams are.
class ControllingTerminal {
  public:
    ControllingTerminal();  // without one, fd() is -1 and error() the errno of the open
    ~ControllingTerminal();
    ControllingTerminal(const ControllingTerminal&) = delete;
    ControllingTerminal& operator=(const ControllingTerminal&) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

class TerminalMachine : public SaverMachine {
  public:
    // The saver reads keys on input_fd and draws on output_fd (both its controlling
    // terminal; tests give standard input and error).
    explicit TerminalMachine(int input_fd = 0, int output_fd = 2);
    ~TerminalMachine() override;  // undoes whatever is still in place

    void install_guards();
    void remove_guards();
    void query_screen_size();
    void console_enter();
    void console_leave();
    void beep(int n) override;
    void mouse_start();
    void mouse_cursor_switch(int flag);
    void mouse_poll() override;
    void mouse_end();

    bool mouse_moved() const override { return (mouse_flags & mouse_moved_bit) != 0; }
    // The keys that the passes' waits have read: the checks of a pass look at the terminal
    // no more than that.
    bool key_waiting() override { return console_.key_buffered(); }
    std::uint8_t read_key() override { return console_.read_key(); }
    void drop_keys() override { console_.drop_buffered_keys(); }
    void write_screen(std::string_view cp932_text) override { pass_output_ += cp932_text; }
    std::int32_t clock_seconds() override;
    std::chrono::milliseconds clock_milliseconds() override;

    // The end of a pass of the scheduler: its output goes out in one write, then the wait
    // until the next pass is due, 40 ms after the last one, reading keys and mouse reports
    // as they come; then one look at the terminal's modes and size. False when the terminal
    // has gone away.
    bool end_pass(bool wait) override;
    std::optional<ScreenSize> take_screen_change() override {
        return std::exchange(screen_change_, std::nullopt);
    }
    // Writes what is pending now.
    void flush();

    Console& console() { return console_; }

    std::uint8_t sound_flags = 0;
    std::uint8_t mouse_flags = mouse_present;
    bool mouse_held = false;
    unsigned mouse_last_x = 0;
    unsigned mouse_last_y = 0;
    int screen_cols = 80;
    int screen_rows = 24;

    static constexpr std::chrono::milliseconds pass_interval{40};
    // Key bytes read ahead of the checks; more stay in the terminal's own queue.
    static constexpr std::size_t waiting_key_limit = 4096;

  private:
    // Reports go to the mouse state while tracking is on, and are dropped otherwise.
    void take_mouse_reports();
    // Raw mode back when another program changed the modes, and the new size after a
    // resize; either way the screen is cleared for the figures to be drawn again.
    void follow_terminal();

    int input_fd_;
    int output_fd_;
    Console console_;
    std::unique_ptr<TerminalModes> modes_;
    int saved_output_handle_ = -1;
    bool mouse_tracking_ = false;
    bool console_entered_ = false;
    MouseReports reports_;
    std::string pass_output_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point next_pass_ = start_;
    std::optional<ScreenSize> screen_change_;
};

// Whether a mouse may be had: the saver's input and output are terminals and TERM is not
// "dumb".
bool mouse_available(int input_fd, int output_fd);

}  // namespace zk
