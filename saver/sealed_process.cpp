#include "saver/sealed_process.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "saver/command_line.h"
#include "saver/secret_guard.h"
#include "terminal/controlling_terminal.h"
#include "terminal/escape_sequences.h"
#include "terminal/terminal_capabilities.h"
#include "terminal/terminal_modes.h"
#include "terminal/write_all.h"

namespace zk {

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

volatile sig_atomic_t sealed_child = 0;

// In the parent: what would end the saver ends the lock, which then ends the parent.
void pass_on_signal(int sig) {
    const int saved_errno = errno;
    if (sealed_child > 0)
        ::kill(static_cast<pid_t>(sealed_child), sig);
    errno = saved_errno;
}

void set_action(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(sig, &action, nullptr);
}

// Every signal blocked, for the fork: neither process may take one before its handlers are
// its own.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &old_);
    }
    ~AllSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t old_;
};

// The terminal as the parent found it, for a child that was killed before it could give it
// back.
struct TerminalAsFound {
    ControllingTerminal terminal;
    std::optional<termios> modes;
    TerminalCapabilities capabilities = terminal_capabilities(std::getenv("TERM"));

    TerminalAsFound() {
        termios found{};
        if (terminal.fd() >= 0 && ::tcgetattr(terminal.fd(), &found) == 0)
            modes = found;
    }

    // Only while the terminal is the saver's: a shell that has it back keeps its own modes.
    void give_back() const {
        const int fd = terminal.fd();
        if (fd < 0 || ::tcgetpgrp(fd) != ::getpgrp())
            return;
        if (modes)
            ::tcsetattr(fd, TCSADRAIN, &*modes);
        write_all(fd, std::string(normal_attributes) + std::string(mouse_tracking_off) +
                          capabilities.cursor_shown + capabilities.alternate_screen_off);
    }

    void let_go_of_exclusive_use() const {
        if (terminal.fd() >= 0)
            ::ioctl(terminal.fd(), TIOCNXCL);
    }
};

bool refuse_if_traced() {
    const pid_t tracer = tracer_of_self();
    if (tracer == 0)
        return false;
    std::fprintf(stderr,
                 "saver: process %d traces the saver and could read what is typed; not "
                 "locked.\n",
                 static_cast<int>(tracer));
    return true;
}

ExitStatus wait_as_parent(pid_t child, const TerminalAsFound& terminal) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("saver: waiting for the lock");
            return ExitStatus::failed;
        }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        terminal.give_back();
    terminal.let_go_of_exclusive_use();
    if (WIFSIGNALED(status))
        end_by_signal(WTERMSIG(status));
    return static_cast<ExitStatus>(WEXITSTATUS(status));
}

}  // namespace

pid_t tracer_of_self() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0)
            return static_cast<pid_t>(std::atoi(line.c_str() + 10));
    }
    return 0;
}

ExitStatus run_sealed(const std::function<ExitStatus()>& lock, int argc, char** argv) {
    const SecretGuard guard;  // undumpable from here on, and so is the child from its birth
    if (refuse_if_traced())
        return ExitStatus::failed;
    const TerminalAsFound terminal;
    const std::vector<int> ending = saver_ending_signal_numbers();
    pid_t child = -1;
    {
        AllSignalsBlocked blocked;
        child = ::fork();
        if (child == 0) {
            // The child's signals are its own (catch_ending_signals, the terminal's modes)
            // before they come through.
            catch_ending_signals();
        } else if (child > 0) {
            sealed_child = child;
            for (const int sig : ending)
                set_action(sig, pass_on_signal, SA_RESTART);
            for (const int sig : crash_signals)
                set_action(sig, pass_on_signal, SA_RESTART | SA_RESETHAND);
            for (const int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
                set_action(sig, SIG_IGN, 0);
        }
    }
    if (child < 0) {
        std::perror("saver: cannot start the lock");
        return ExitStatus::failed;
    }
    if (child == 0)
        return refuse_if_traced() ? ExitStatus::failed : lock();
    hide_passwords(argc, argv);
    return wait_as_parent(child, terminal);
}

}  // namespace zk
