// Terminal modes as an undo stack: every change pushes its inverse at once, and the
// terminal is given back as it was found on every way out: the destructor, exit(), the
// ending signals (restore, then the default action) and crash signals (restore, re-raise).
#pragma once

#include <termios.h>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

// What the ending signals do while the modes are held.
enum class SignalPolicy {
    // SIGINT, SIGTERM, SIGHUP and SIGQUIT restore the terminal, then end the program with
    // their default action, SIGQUIT (Ctrl-\) as SIGINT does, without a core dump (the
    // customizer). A change of the window size and a return from a stop ask for a redraw
    // (redraw_request_fd).
    restore_and_end,
    // SIGINT, SIGQUIT and SIGTSTP are ignored (with ISIG off their keys arrive as bytes
    // anyway), and so are SIGTTIN, SIGTTOU and SIGPIPE; SIGTERM, SIGHUP and every other
    // signal whose default action ends a program (SIGUSR1, SIGALRM, the real-time signals
    // ...) are caught as a request to end (catch_ending_signals), which the saver's loops
    // answer by leaving the normal way, through its wipe (the saver).
    saver,
};

// With restore_and_end, SIGTSTP (Ctrl-Z) gives the terminal back before the program stops
// and SIGCONT sets the program's modes again. In both policies SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT restore the terminal and are raised again with their default action. Only one
// TerminalModes may be alive at a time.
class TerminalModes {
  public:
    // termios_fd: the terminal whose modes change (standard input); output_fd: where the
    // pushed sequences and their inverses are written.
    TerminalModes(int termios_fd, int output_fd,
                  SignalPolicy policy = SignalPolicy::restore_and_end);
    ~TerminalModes();  // undoes every change, in reverse order, and the signal handlers
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;

    // Raw mode: no echo, no canonical input, no CR/LF translation (Enter 0Dh, Ctrl-J 0Ah),
    // 8-bit bytes, no flow control. keep_signals leaves ISIG on (Ctrl-C ends the
    // customizer); off, Ctrl-C, Ctrl-\ and Ctrl-Z arrive as bytes. False when the input is
    // no terminal (nothing is pushed then).
    bool enter_raw_mode(bool keep_signals);

    // Writes `enable` now and pushes `disable` for the way back (alternate screen, hidden
    // cursor, mouse tracking).
    void push_sequence(std::string_view enable, std::string_view disable);

    // Written before the way back when the program ends early (an ending signal, exit()
    // while the modes are held) and when it stops: the customizer puts the cursor below
    // its screen there, so that the shell's lines never land inside a menu. Not written
    // when the modes are given back in order (the destructor, pop).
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

// Async-signal-safe: sets the termios that the terminal had before the first change and
// writes the inverse sequences of every pushed change (one prepared byte string, write(2)).
// Does nothing when no TerminalModes is alive. For handlers of one's own (the saver's
// stack-overflow handler) before they write their message and _exit().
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
