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
    // SIGINT, SIGQUIT and SIGTSTP are ignored (with ISIG off their keys arrive as bytes
    // anyway), and so are SIGTTIN, SIGTTOU and SIGPIPE; SIGTERM, SIGHUP and every other
    // signal whose default action ends a program (SIGUSR1, SIGALRM, the real-time signals
    // ...) are caught as a request to end (catch_ending_signals), which the saver's loops
    // answer by leaving the normal way, through its wipe (the saver).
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

    // For a program that holds the terminal for long (the saver): when the modes in effect
    // are no longer the raw mode set here (stty from another terminal, a shell after a stop),
    // sets it again. The pushed sequences are not written again: the alternate screen's
    // would save the cursor a second time, over the shell's. One tcgetattr when nothing
    // changed; true when the modes had to be taken back, and then echo_was_on (when given)
    // says whether they echoed what was typed.
    bool take_back_if_changed(bool* echo_was_on = nullptr);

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

// The saver's ending signals (see SignalPolicy::saver) caught as a request to end, from now
// on and for the rest of the process, and SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU and
// SIGPIPE ignored; a TerminalModes with the saver's policy keeps them so.
void catch_ending_signals();
// The signals that catch_ending_signals takes as it stands now.
std::vector<int> saver_ending_signal_numbers();
// The first ending signal caught so far; 0 when none was.
int caught_ending_signal() noexcept;
// Ends the program by that signal, as its default action does.
[[noreturn]] void end_by_signal(int sig);

// With restore_and_end: the read end of a pipe that becomes readable when the screen should
// be drawn anew (SIGWINCH, SIGCONT), for poll(2); -1 otherwise.
int redraw_request_fd() noexcept;
// Empties that pipe; true when a redraw was asked for.
bool take_redraw_requests() noexcept;

}  // namespace zk
