// The saver's machine on a terminal: its controlling terminal and console, the screen size,
// the guards with the silenced standard output, mouse tracking and the animation screen, and
// the machine that the figures and the lock see. Each service that changes the terminal is
// an object whose constructor sets it up and whose destructor undoes it: the main flow's
// objects, in the order it makes them, give the order of the set-up and of the way back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "saver/saver_state.h"
#include "terminal/console.h"
#include "terminal/controlling_terminal.h"
#include "terminal/file_descriptor.h"
#include "terminal/terminal_capabilities.h"
#include "terminal/terminal_modes.h"

namespace zk {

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

// Key bytes held for the lock's checks: a few prompts' worth. Beyond them keys are dropped
// (with one beep), so that the owner's keys never wait behind a long paste.
inline constexpr std::size_t waiting_key_limit = 3 * password_limit;

// The saver's console on its terminal: keys decoded for the saver (a sequence is one control
// byte), at most waiting_key_limit of them held, and neither an empty read nor a read
// refused in the background is an end while the terminal is still there. For a lock, a
// sequence split over a slow link is held together for up to sequence_hold_for_lock.
Console saver_console(int input_fd, int output_fd, bool lock = false);
inline constexpr std::chrono::milliseconds sequence_hold_for_lock{1000};

// The device of the controlling terminal, which /dev/tty stands for (/dev/tty itself is
// open to everyone): its path, permission bits and owner. nullopt when it cannot be found.
struct TerminalDevice {
    std::string path;
    mode_t mode = 0;
    uid_t owner = 0;
};
std::optional<TerminalDevice> controlling_terminal_device();

// Whether users other than the owner may read the device (group or other read permission):
// they could take the keys typed for a lock.
bool readable_by_others(const TerminalDevice& device);

// While the password question or the lock holds the terminal in the foreground: no other
// open of its device but root's (TIOCEXCL), so that no program that has not got it open
// already can change its modes (stty echo). Let go of in the background, and at the end.
class ExclusiveTerminal {
  public:
    explicit ExclusiveTerminal(int fd);  // takes it
    ~ExclusiveTerminal();                // lets go
    ExclusiveTerminal(const ExclusiveTerminal&) = delete;
    ExclusiveTerminal& operator=(const ExclusiveTerminal&) = delete;

    void take();
    void let_go();

  private:
    int fd_;
    bool held_ = false;
};

// The terminal's columns (at most 255) and one less than its lines (at most 29), from the
// output or else the input; 80 x 24 when the size cannot be had.
ScreenSize query_screen_size(int input_fd, int output_fd);

// For its life (install_guards to remove_guards): raw mode without the signal keys (Ctrl-C,
// Ctrl-\ and Ctrl-Z arrive as bytes) under the saver's signal policy, and standard output
// to /dev/null.
class Guards {
  public:
    Guards(int input_fd, int output_fd);  // install_guards
    ~Guards();                            // remove_guards
    Guards(const Guards&) = delete;
    Guards& operator=(const Guards&) = delete;

    // The terminal's undo stack, on which the later services push their changes.
    TerminalModes& modes() { return modes_; }

  private:
    TerminalModes modes_;
    FileDescriptor saved_output_handle_;
};

// For its life (mouse_start to mouse_end): any-motion tracking with SGR reports, when a mouse
// may be had on the console's terminal (see mouse_available); without one it does nothing
// and the moved bit is never set.
class MouseTracking {
  public:
    // mouse_start, then the one mouse_poll that records the starting position, so that only
    // later movement counts.
    MouseTracking(Console& console, Guards& guards, const TerminalCapabilities& terminal);
    ~MouseTracking();  // mouse_end
    MouseTracking(const MouseTracking&) = delete;
    MouseTracking& operator=(const MouseTracking&) = delete;

    bool present() const { return present_; }
    // Afterwards moved() tells whether the mouse has moved since the previous poll: to
    // another cell, or a press at another cell than the last one recorded.
    void mouse_poll();
    bool moved() const { return moved_; }
    // The reports that the console has read, into the mouse's state (dropped without a
    // mouse).
    void take_reports();

  private:
    Console& console_;
    TerminalModes& modes_;
    bool present_ = false;
    bool moved_ = false;  // the moved bit of the last mouse_poll
    bool mouse_held_ = false;
    unsigned mouse_last_x_ = 0;
    unsigned mouse_last_y_ = 0;
    MouseReports reports_;
};

// For its life (console_enter to console_leave): the alternate screen, black and cleared,
// with the cursor hidden and raw mode, as far as the terminal has them; at the end (a
// signal's and a crash's too) the attributes are normal again and the screen is cleared and
// the cursor put home before the shell's screen comes back, so that on a terminal without an
// alternate screen the prompt stands at the top in the terminal's own colours.
class AnimationScreen {
  public:
    AnimationScreen(Console& console, Guards& guards,
                    const TerminalCapabilities& terminal);  // console_enter
    ~AnimationScreen();                                     // console_leave
    AnimationScreen(const AnimationScreen&) = delete;
    AnimationScreen& operator=(const AnimationScreen&) = delete;

    // Raw mode back when another program changed the terminal's modes (stty from another
    // terminal, a shell after a stop); true when it had to be taken back.
    bool take_back_modes() { return modes_.take_back_if_changed(); }

  private:
    Console& console_;
    TerminalModes& modes_;
};

// The machine that the figures and the lock see while the animation screen is up.
class TerminalMachine : public SaverMachine {
  public:
    // mouse: null without the mouse option. size: what query_screen_size gave at the start;
    // a different size later is a change of the screen. exclusive: the lock's hold on the
    // terminal (null without a lock), let go of while in the background.
    TerminalMachine(Console& console, AnimationScreen& screen, MouseTracking* mouse,
                    ScreenSize size, ExclusiveTerminal* exclusive = nullptr);

    void mouse_poll() override;
    bool mouse_moved() const override { return mouse_ && mouse_->moved(); }
    // The keys that the passes' waits have read: the checks of a pass look at the terminal
    // no more than that.
    bool key_waiting() override { return console_.key_buffered(); }
    std::uint8_t read_key() override { return console_.read_key(); }
    void drop_keys() override { console_.drop_buffered_keys(); }
    // The terminal's bell, with the pass's output.
    void beep() override;
    void write_screen(std::string_view cp932_text) override { pass_output_ += cp932_text; }
    std::int32_t clock_seconds() override;
    std::chrono::milliseconds clock_milliseconds() override;

    // The end of a pass of the scheduler: its output goes out in one write, then the wait
    // until the next pass is due, 40 ms after the last one; then the keys and mouse reports
    // that came meanwhile are read in one go, with a look at the terminal's modes before and
    // after the read (raw mode taken back, and the screen drawn anew when something may
    // have been echoed on it), and at its size. In the background the pass's output is
    // dropped and the wait lasts until the terminal is the saver's again, which then gets raw
    // mode back and a fresh screen. False when the terminal has gone away or an ending
    // signal was caught.
    bool end_pass(bool wait) override;
    std::optional<ScreenSize> take_screen_change() override {
        return std::exchange(screen_change_, std::nullopt);
    }

    static constexpr std::chrono::milliseconds pass_interval{40};

  private:
    // Writes what is pending now.
    void flush();
    // Reports go to the mouse while there is one, and are dropped otherwise.
    void take_mouse_reports();
    // Raw mode back when another program changed the modes, and the new size after a
    // resize; either way the screen is cleared for the figures to be drawn again.
    void follow_terminal(bool redraw = false);
    // One beep for each run of keys that found the queue full.
    void note_dropped_keys();

    Console& console_;
    AnimationScreen& screen_;
    MouseTracking* mouse_;
    ScreenSize screen_size_;
    ExclusiveTerminal* exclusive_;
    std::string pass_output_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point next_pass_ = start_;
    std::optional<ScreenSize> screen_change_;
    bool dropping_keys_ = false;
};

// Whether a mouse may be had: the saver's input and output are terminals that report the
// mouse.
bool mouse_available(int input_fd, int output_fd, const TerminalCapabilities& terminal);

}  // namespace zk
