// Terminal modes as an undo stack: every change pushes its inverse at once, so that the
// terminal is given back as found on every way out, signals and crashes included.
#pragma once

#include <termios.h>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

// What the ending signals do while the modes are held.
enum class SignalPolicy {
    // The customizer: SIGINT, SIGTERM, SIGHUP and SIGQUIT (as SIGINT, no core) restore and end;
    // Ctrl-Z gives the terminal back while stopped; SIGWINCH and SIGCONT ask for a redraw.
    restore_and_end,
    // The saver: the keyboard's signals, SIGTTIN, SIGTTOU and SIGPIPE are ignored; every other
    // signal that would end the program restores the terminal first.
    saver,
};

// Crash signals restore the terminal and are raised again in both policies. The signal
// handlers share one state, so only one TerminalModes may be alive at a time.
class TerminalModes {
  public:
    // The modes change on termios_fd; the pushed sequences and their inverses go to output_fd.
    TerminalModes(int termios_fd, int output_fd,
                  SignalPolicy policy = SignalPolicy::restore_and_end);
    ~TerminalModes();  // undoes every change, in reverse order, and the signal handlers
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;

    // Keys as typed (Enter 0Dh, Ctrl-J 0Ah); keep_signals leaves Ctrl-C to end the customizer.
    // False, with nothing pushed, when the input is no terminal.
    bool enter_raw_mode(bool keep_signals);

    // Writes `enable` now and pushes `disable` for the way back.
    void push_sequence(std::string_view enable, std::string_view disable);

    // Written before the way back on an early end or a stop only, so that the shell's lines
    // land below the screen and never inside a menu.
    void set_early_end_sequence(std::string_view bytes);

    // Undoes the last change; false when the stack is empty.
    bool pop();
    void restore_all();

    bool is_raw() const;

    // The raw mode set again where stty or a shell changed it (true then), for the saver's long
    // hold; the sequences are not written again, or the cursor would be saved twice.
    bool take_back_if_changed();

  private:
    struct Change {
        bool is_termios = false;
        termios previous{};   // for a termios change
        std::string enable;   // for a pushed sequence: written again after SIGCONT
        std::string disable;  // for a pushed sequence
    };
    void publish_restore_state();

    int termios_fd_;
    int output_fd_;
    std::vector<Change> stack_;
    termios current_{};
};

// The terminal as found, async-signal-safe: for a handler of one's own (the saver's stack
// overflow) before its message and _exit(). Nothing when no TerminalModes is alive.
void restore_terminal_now() noexcept;

// A pipe that a redraw request (SIGWINCH, SIGCONT) makes readable, so that a poll(2) wakes
// even when the signal came just before it; -1 without restore_and_end.
int redraw_request_fd() noexcept;
// Empties that pipe; true when a redraw was asked for.
bool take_redraw_requests() noexcept;

}  // namespace zk
