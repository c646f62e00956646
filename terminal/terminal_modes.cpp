#include "terminal/terminal_modes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>

#include "terminal/write_all.h"

namespace zk {

namespace {

// What a signal handler needs to give the terminal back, prepared beforehand: handlers may
// only call write(2) and tcsetattr(3) on it.
struct RestoreState {
    volatile std::sig_atomic_t armed = 0;
    int termios_fd = -1;
    int output_fd = -1;
    bool has_termios = false;
    termios original{};  // the terminal as it was found
    termios current{};   // the terminal as the program set it, or at a stop (for SIGCONT)
    std::array<char, 2048> undo{};
    std::size_t undo_length = 0;
    std::array<char, 2048> redo{};
    std::size_t redo_length = 0;
    std::array<char, 64> early_end{};  // before the undo, on an early end or a stop
    std::size_t early_end_length = 0;
    int redraw_read_fd = -1;  // a byte comes in for every redraw request
    int redraw_write_fd = -1;
};

RestoreState restore_state;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void set_termios(int fd, const termios& t) noexcept {
    while (::tcsetattr(fd, TCSADRAIN, &t) != 0 && errno == EINTR) {
    }
}

// The parts of the modes that make the program's input what it is. The control flags are
// left out but for the character size: drivers adjust the rest on their own.
bool raw_state_matches(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           (a.c_cflag & CSIZE) == (b.c_cflag & CSIZE) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

void on_ending_signal(int sig) {
    const int saved_errno = errno;
    restore_terminal_now();
    // SA_RESETHAND put the default action back: the raise ends the program once the
    // handler returns, with the signal as its status, as the shell expects.
    ::raise(sig);
    errno = saved_errno;
}

// Ctrl-\ in the customizer: ends it as Ctrl-C does, without a core dump.
void on_quit_signal(int) {
    restore_terminal_now();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    // SIGINT waits until the handler returns, then ends the program with its status.
    ::raise(SIGINT);
}

void ask_for_redraw() noexcept {
    const int fd = restore_state.redraw_write_fd;
    if (fd >= 0) {
        // A full pipe holds a request already.
        const ssize_t n = ::write(fd, "r", 1);
        (void)n;
    }
}

void on_resize(int) {
    const int saved_errno = errno;
    ask_for_redraw();
    errno = saved_errno;
}

// Sets the program's modes again after a stop.
void reapply_modes() {
    RestoreState& s = restore_state;
    if (s.has_termios)
        set_termios(s.termios_fd, s.current);
    if (s.output_fd >= 0)
        write_all(s.output_fd, {s.redo.data(), s.redo_length});
    s.armed = 1;
}

void on_stop_signal(int) {
    const int saved_errno = errno;
    // The modes in effect now come back after the stop: a line being typed keeps its
    // canonical mode and echo.
    RestoreState& s = restore_state;
    termios in_effect{};
    if (s.armed && s.has_termios && ::tcgetattr(s.termios_fd, &in_effect) == 0)
        s.current = in_effect;
    restore_terminal_now();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine {};
    ::sigaction(SIGTSTP, &dfl, &mine);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    // Stops here until SIGCONT; in an orphaned process group the stop is discarded.
    ::raise(SIGTSTP);
    ::sigaction(SIGTSTP, &mine, nullptr);
    if (!restore_state.armed)
        reapply_modes();
    errno = saved_errno;
}

void on_continue(int) {
    const int saved_errno = errno;
    reapply_modes();
    ask_for_redraw();
    errno = saved_errno;
}

// Every other signal waits while a handler runs, or one that came during a restore would end
// the program with the terminal half given back. The stop handler lets SIGCONT in.
void set_handler(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    if (sig == SIGTSTP)
        sigdelset(&sa.sa_mask, SIGCONT);
    sa.sa_flags = flags;
    ::sigaction(sig, &sa, nullptr);
}

// The actions that were in place before the modes took a signal, by signal number; the way
// back restores exactly the signals that were taken.
struct sigaction previous_actions[NSIG];
bool taken[NSIG];

void take_signal(int sig, void (*handler)(int), int flags) {
    ::sigaction(sig, nullptr, &previous_actions[sig]);
    taken[sig] = true;
    set_handler(sig, handler, flags);
}

// A signal that was ignored when the program started (nohup, a background job of a shell
// without job control) stays ignored, as the user who started it so asked.
bool is_ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

// The saver's signals: SIGTTIN and SIGTTOU are ignored like SIGTSTP (a stray one would stop
// the lock and hand the terminal to the shell), and every other signal whose default action
// ends a program is a request to end.
constexpr int saver_ending_signals[] = {
    SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGXFSZ,   SIGIO,   SIGPWR,  SIGSYS,    SIGTRAP,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int saver_ignored_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

volatile std::sig_atomic_t caught_signal = 0;

// The saver's ending signals only record themselves: its loops look at the record and
// leave the normal way, wiping what they hold and giving the terminal back.
void on_saver_ending_signal(int sig) {
    if (caught_signal == 0)
        caught_signal = sig;
}

// The signals that the saver catches as a request to end: SIGTERM and SIGHUP always, the
// others unless someone else handles them (a profiler's SIGPROF) or they were ignored.
template <typename Take>
void for_each_saver_ending_signal(Take take) {
    const auto ours = [](int sig) {
        struct sigaction current {};
        return ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
               (current.sa_handler == SIG_DFL || current.sa_handler == on_saver_ending_signal);
    };
    take(SIGTERM);
    take(SIGHUP);
    for (const int sig : saver_ending_signals) {
        if (ours(sig))
            take(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        if (ours(sig))
            take(sig);
    }
}

void install_saver_handlers() {
    for_each_saver_ending_signal([](int sig) { take_signal(sig, on_saver_ending_signal, 0); });
    for (const int sig : saver_ignored_signals)
        take_signal(sig, SIG_IGN, 0);
}

void install_handlers(SignalPolicy policy) {
    for (const int sig : crash_signals)
        take_signal(sig, on_ending_signal, SA_RESETHAND | SA_ONSTACK);
    if (policy == SignalPolicy::restore_and_end) {
        for (const int sig : ending_signals) {
            if (!is_ignored(sig))
                take_signal(sig, sig == SIGQUIT ? on_quit_signal : on_ending_signal, SA_RESETHAND);
        }
        if (!is_ignored(SIGTSTP))
            take_signal(SIGTSTP, on_stop_signal, SA_RESTART);
        take_signal(SIGCONT, on_continue, SA_RESTART);
        take_signal(SIGWINCH, on_resize, SA_RESTART);
    } else {
        install_saver_handlers();
    }
}

void remove_handlers() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (taken[sig]) {
            ::sigaction(sig, &previous_actions[sig], nullptr);
            taken[sig] = false;
        }
    }
}

void restore_at_exit() {
    restore_terminal_now();
}

// Blocks every signal while the prepared state changes under the handlers.
class SignalBlock {
  public:
    SignalBlock() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

  private:
    sigset_t old_;
};

}  // namespace

void restore_terminal_now() noexcept {
    RestoreState& s = restore_state;
    if (!s.armed)
        return;
    s.armed = 0;
    if (s.output_fd >= 0) {
        write_all(s.output_fd, {s.early_end.data(), s.early_end_length});
        write_all(s.output_fd, {s.undo.data(), s.undo_length});
    }
    if (s.has_termios)
        set_termios(s.termios_fd, s.original);
}

void catch_ending_signals() {
    for_each_saver_ending_signal([](int sig) { set_handler(sig, on_saver_ending_signal, 0); });
    for (const int sig : saver_ignored_signals)
        set_handler(sig, SIG_IGN, 0);
}

std::vector<int> saver_ending_signal_numbers() {
    std::vector<int> numbers;
    for_each_saver_ending_signal([&numbers](int sig) { numbers.push_back(sig); });
    return numbers;
}

int caught_ending_signal() noexcept {
    return caught_signal;
}

void end_by_signal(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    // A signal whose default action does not end the program (none of the saver's).
    std::_Exit(128 + sig);
}

int redraw_request_fd() noexcept {
    return restore_state.redraw_read_fd;
}

bool take_redraw_requests() noexcept {
    const int fd = restore_state.redraw_read_fd;
    bool asked = false;
    char bytes[64];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
        asked = asked || n > 0;
    }
    return asked;
}

TerminalModes::TerminalModes(int termios_fd, int output_fd, SignalPolicy policy)
    : termios_fd_(termios_fd), output_fd_(output_fd) {
    static const bool exit_hook = std::atexit(restore_at_exit) == 0;
    (void)exit_hook;
    {
        SignalBlock block;
        restore_state.armed = 0;
        restore_state.termios_fd = termios_fd;
        restore_state.output_fd = output_fd;
        restore_state.has_termios = false;
        restore_state.undo_length = 0;
        restore_state.redo_length = 0;
        restore_state.early_end_length = 0;
        int redraw[2] = {-1, -1};
        if (policy == SignalPolicy::restore_and_end && ::pipe2(redraw, O_CLOEXEC | O_NONBLOCK) != 0)
            redraw[0] = redraw[1] = -1;
        restore_state.redraw_read_fd = redraw[0];
        restore_state.redraw_write_fd = redraw[1];
    }
    install_handlers(policy);
}

TerminalModes::~TerminalModes() {
    restore_all();
    {
        SignalBlock block;
        restore_state.armed = 0;
    }
    remove_handlers();
    SignalBlock block;
    for (int* fd : {&restore_state.redraw_read_fd, &restore_state.redraw_write_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool TerminalModes::enter_raw_mode(bool keep_signals) {
    termios previous{};
    if (::tcgetattr(termios_fd_, &previous) != 0)
        return false;
    termios raw = previous;
    // Output processing stays on: the screens end their lines with "\n" alone.
    raw.c_iflag &= ~(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~(ECHO | ICANON | IEXTEN);
    if (!keep_signals)
        raw.c_lflag &= ~ISIG;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    Change change;
    change.is_termios = true;
    change.previous = previous;
    stack_.push_back(change);
    publish_restore_state();  // before the change, so a signal in between restores it
    set_termios(termios_fd_, raw);
    current_ = raw;
    publish_restore_state();
    return true;
}

void TerminalModes::push_sequence(std::string_view enable, std::string_view disable) {
    Change change;
    change.disable = std::string(disable);
    change.enable = std::string(enable);
    stack_.push_back(std::move(change));
    publish_restore_state();
    write_all(output_fd_, enable);
}

void TerminalModes::set_early_end_sequence(std::string_view bytes) {
    SignalBlock block;
    RestoreState& s = restore_state;
    s.early_end_length = std::min(bytes.size(), s.early_end.size());
    std::memcpy(s.early_end.data(), bytes.data(), s.early_end_length);
}

bool TerminalModes::pop() {
    if (stack_.empty())
        return false;
    const Change change = std::move(stack_.back());
    if (change.is_termios) {
        set_termios(termios_fd_, change.previous);
        current_ = change.previous;
    } else {
        write_all(output_fd_, change.disable);
    }
    stack_.pop_back();
    publish_restore_state();
    return true;
}

void TerminalModes::restore_all() {
    while (pop()) {
    }
}

bool TerminalModes::take_back_if_changed(bool* echo_was_on) {
    termios in_effect{};
    if (!is_raw() || ::tcgetattr(termios_fd_, &in_effect) != 0 ||
        raw_state_matches(in_effect, current_))
        return false;
    set_termios(termios_fd_, current_);
    if (echo_was_on)
        *echo_was_on = (in_effect.c_lflag & ECHO) != 0;
    return true;
}

bool TerminalModes::is_raw() const {
    return std::any_of(stack_.begin(), stack_.end(), [](const Change& c) { return c.is_termios; });
}

void TerminalModes::publish_restore_state() {
    SignalBlock block;
    RestoreState& s = restore_state;
    s.armed = 0;
    s.has_termios = false;
    s.undo_length = 0;
    s.redo_length = 0;
    for (const Change& c : stack_) {
        if (c.is_termios && !s.has_termios) {
            s.original = c.previous;
            s.has_termios = true;
        }
        const std::size_t n = std::min(c.enable.size(), s.redo.size() - s.redo_length);
        std::memcpy(s.redo.data() + s.redo_length, c.enable.data(), n);
        s.redo_length += n;
    }
    s.current = current_;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        const std::size_t n = std::min(it->disable.size(), s.undo.size() - s.undo_length);
        std::memcpy(s.undo.data() + s.undo_length, it->disable.data(), n);
        s.undo_length += n;
    }
    s.armed = stack_.empty() ? 0 : 1;
}

}  // namespace zk
