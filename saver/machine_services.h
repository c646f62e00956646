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

class TerminalMachine : public SaverMachine {
  public:
    // The saver reads keys on input_fd and draws on output_fd (standard input and error).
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
    bool key_waiting() override { return console_.key_waiting(); }
    std::uint8_t read_key() override { return console_.read_key(); }
    void write_screen(std::string_view cp932_text) override { pass_output_ += cp932_text; }
    std::int32_t clock_seconds() override;

    // The end of a pass of the scheduler: its output goes out in one write, then the wait
    // until the next pass is due, cut short by input. False when the terminal has gone
    // away.
    bool end_pass(bool wait) override;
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

  private:
    // Reports go to the mouse state while tracking is on, and are dropped otherwise.
    void take_mouse_reports();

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
    bool early_pass_ = false;
};

// Whether a mouse may be had: standard input and standard error are terminals and TERM is
// not "dumb".
bool mouse_available(int input_fd, int output_fd);

}  // namespace zk
