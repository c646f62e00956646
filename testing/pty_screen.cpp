#include "testing/pty_screen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace zk::harness {

namespace {

using Clock = std::chrono::steady_clock;

// How long a child that has been reaped may still deliver output through a descendant
// that keeps the pty open, before wait_for_exit stops reading.
constexpr std::chrono::milliseconds exit_drain_idle{300};
// Longest single poll inside a wait, so that a child ending is noticed without output.
constexpr int wait_step_ms = 20;

// The child's side of both forms: a clean signal state, the requested environment and
// working directory. Runs between fork and exec / the function.
void reset_signals() {
    // A blocked or ignored signal stays so across fork and exec, so without this the child would
    // inherit whatever the test runner had set. SIGKILL and SIGSTOP are left out because their
    // action cannot be changed.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            signal(sig, SIG_DFL);
        }
    }
}

void child_fail(const char* what) {
    // The text for errno is fetched before the writes, which may change errno. The message goes to
    // the child's stderr, which is the pty, so it shows up on the modelled screen; _exit keeps the
    // forked copy from running the parent's exit handlers or flushing its buffers.
    const char* err = std::strerror(errno);
    (void)!write(STDERR_FILENO, what, std::strlen(what));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, err, std::strlen(err));
    (void)!write(STDERR_FILENO, "\r\n", 2);
    _exit(127);
}

// The environment for the child, built before fork so that the exec path needs no
// allocation in the child.
std::vector<std::string> child_environment(const Options& options) {
    // An inherited entry is dropped when the options unset or replace its variable. TERM is
    // dropped in either case, so that the outer terminal's value cannot reach the child.
    auto overridden = [&](std::string_view entry) {
        auto name = entry.substr(0, entry.find('='));
        for (const auto& u : options.unset_env) {
            if (name == u) {
                return true;
            }
        }
        for (const auto& [k, v] : options.env) {
            if (name == k) {
                return true;
            }
        }
        return name == "TERM";
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (!overridden(*e)) {
            env.emplace_back(*e);
        }
    }
    bool term_given = false;
    for (const auto& [k, v] : options.env) {
        env.push_back(k + "=" + v);
        term_given = term_given || k == "TERM";
    }
    bool term_unset = false;
    for (const auto& u : options.unset_env) {
        term_unset = term_unset || u == "TERM";
    }
    // A TERM in options.env wins even if it is also listed in unset_env; the default is added only
    // when neither names it.
    if (!term_given && !term_unset) {
        env.emplace_back("TERM=xterm-256color");
    }
    return env;
}

// The pointers lead into the strings themselves, so `strings` must stay alive and unchanged until
// execve has used them. The closing null is how execve finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::string ExitStatus::describe() const {
    if (exited) {
        return "exit " + std::to_string(code);
    }
    if (signaled) {
        const char* name = strsignal(signal);
        return "signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
    }
    return "not ended";
}

struct PtyScreen::Impl {
    PtyScreen& screen;
    Options options;
    int master = -1;
    pid_t pid = -1;

    std::string replies;  // the terminal model's answers, not yet written to the child
    bool output_ended = false;
    // Moved forward by new output and by the reaping of the child; wait_for_exit measures its idle
    // time from here.
    Clock::time_point last_activity = Clock::now();
    std::optional<ExitStatus> status;

    Impl(PtyScreen& s, Options o) : screen(s), options(std::move(o)) {}

    ~Impl() {
        if (pid > 0 && !status) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        if (master >= 0) {
            close(master);
        }
    }

    void start(const std::function<void()>& in_child) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(screen.rows());
        ws.ws_col = static_cast<unsigned short>(screen.columns());
        std::fflush(nullptr);
        std::cout.flush();
        std::cerr.flush();
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0) {
            throw std::runtime_error(std::string("PtyScreen: forkpty failed: ") +
                                     std::strerror(errno));
        }
        if (pid == 0) {
            reset_signals();
            in_child();
            _exit(127);
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }

    void feed(const char* bytes, size_t n) {
        screen.feed(std::string_view(bytes, n));
        if (options.answer_queries) {
            replies += screen.take_replies();
        } else {
            screen.take_replies();
        }
        last_activity = Clock::now();
    }

    // Reads what is waiting, for at most timeout_ms when nothing is.
    void read_output(int timeout_ms) {
        if (master < 0 || output_ended) {
            return;
        }
        pollfd p{master, POLLIN, 0};
        // A time-out and an interrupted poll are treated alike: nothing is read, and the waiting
        // callers come round again.
        int r = poll(&p, 1, timeout_ms);
        if (r <= 0) {
            return;
        }
        char buf[65536];
        for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                feed(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            // EIO (every slave closed) or end of file: no more output can come.
            output_ended = true;
            break;
        }
        // Replies go out only after the read loop, when the model has taken in all that was
        // waiting.
        write_replies();
    }

    void write_replies() {
        while (!replies.empty() && master >= 0 && !output_ended) {
            ssize_t n = write(master, replies.data(), replies.size());
            if (n > 0) {
                // A short write removes only the part that was accepted, so the rest keeps its
                // order for the next attempt.
                replies.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // full or gone: try again on the next read
            }
        }
    }

    void reap() {
        // The status is taken once: after a successful waitpid the pid is no longer ours to wait
        // for or signal. WNOHANG makes this return at once while the child runs.
        if (pid <= 0 || status) {
            return;
        }
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            ExitStatus s;
            if (WIFEXITED(st)) {
                s.exited = true;
                s.code = WEXITSTATUS(st);
            } else if (WIFSIGNALED(st)) {
                s.signaled = true;
                s.signal = WTERMSIG(st);
            }
            status = s;
            // The idle time starts anew at the reaping, so a child that was silent for long before
            // it ended still gets the full drain period.
            last_activity = Clock::now();
        }
    }

    void pump(int timeout_ms) {
        read_output(timeout_ms);
        reap();
    }
};

PtyScreen::PtyScreen(ChildFunction fn, Options options)
    : ScreenModel(options.columns, options.rows, options.utf8),
      impl_(std::make_unique<Impl>(*this, std::move(options))) {
    const Options& o = impl_->options;
    impl_->start([&] {
        for (const auto& u : o.unset_env) {
            unsetenv(u.c_str());
        }
        bool term_given = false;
        for (const auto& [k, v] : o.env) {
            setenv(k.c_str(), v.c_str(), 1);
            term_given = term_given || k == "TERM";
        }
        bool term_unset = false;
        for (const auto& u : o.unset_env) {
            term_unset = term_unset || u == "TERM";
        }
        if (!term_given && !term_unset) {
            setenv("TERM", "xterm-256color", 1);
        }
        if (!o.working_directory.empty() && chdir(o.working_directory.c_str()) != 0) {
            child_fail(o.working_directory.c_str());
        }
        int code = 125;
        try {
            code = fn();
        } catch (const std::exception& e) {
            std::cerr << "uncaught exception: " << e.what() << "\r\n";
        } catch (...) {
            std::cerr << "uncaught exception\r\n";
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(code & 0xff);
    });
}

PtyScreen::PtyScreen(Program program, Options options)
    : ScreenModel(options.columns, options.rows, options.utf8),
      impl_(std::make_unique<Impl>(*this, std::move(options))) {
    std::vector<std::string> argv_strings;
    argv_strings.push_back(program.argv0.empty() ? program.path : program.argv0);
    for (auto& a : program.args) {
        argv_strings.push_back(a);
    }
    std::vector<std::string> env_strings = child_environment(impl_->options);
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<char*> envp = pointers_to(env_strings);
    const std::string& cwd = impl_->options.working_directory;
    const char* path = program.path.c_str();
    impl_->start([&] {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            child_fail(cwd.c_str());
        }
        execve(path, argv.data(), envp.data());
        child_fail(path);
    });
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it. A child still
// running is killed by Impl's destructor.
PtyScreen::~PtyScreen() = default;

pid_t PtyScreen::pid() const {
    return impl_->pid;
}

// Returns once the bytes are in the pty's input queue, which does not mean that the child has read
// them. If the terminal goes away first, the rest is dropped without an error.
void PtyScreen::send(std::string_view bytes) {
    Impl& m = *impl_;
    while (!bytes.empty() && m.master >= 0 && !m.output_ended) {
        ssize_t n = write(m.master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return;  // the terminal is gone; the child cannot read it any more
        }
        // The child is not reading: keep its output flowing until it does.
        pollfd p{m.master, POLLIN | POLLOUT, 0};
        // Reading matters here: a child blocked on writing to a full pty would not get round to
        // its input, and both sides would wait for each other.
        if (poll(&p, 1, wait_step_ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            m.read_output(0);
        }
        m.reap();
        if (m.status && m.output_ended) {
            return;
        }
    }
}

void PtyScreen::send_signal(int sig) {
    // Sent to the child alone, not to its group, and not after reaping, when the number may belong
    // to another process.
    if (impl_->pid > 0 && !impl_->status) {
        kill(impl_->pid, sig);
    }
}

void PtyScreen::resize(int columns, int rows) {
    Impl& m = *impl_;
    resize_model(columns, rows);
    if (m.master >= 0) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(columns);
        ioctl(m.master, TIOCSWINSZ, &ws);
    }
}

void PtyScreen::hang_up() {
    Impl& m = *impl_;
    // Output already waiting is taken first, as closing the master would lose it. The close hangs
    // up the child's terminal; later waits then depend on the exit status alone.
    m.read_output(0);
    if (m.master >= 0) {
        close(m.master);
        m.master = -1;
    }
    m.output_ended = true;
}

void PtyScreen::pump() {
    impl_->pump(0);
}

// Reads for the whole duration even when the child is quiet, and stops early only when output has
// ended and the child is reaped.
void PtyScreen::drain_for(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (impl_->output_ended) {
            impl_->reap();
            if (impl_->status) {
                break;
            }
            // A plain sleep: once output has ended read_output returns at once, and the loop would
            // otherwise spin until the child can be reaped.
            poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 5)));
        } else {
            impl_->pump(static_cast<int>(std::min<long long>(left.count(), wait_step_ms)));
        }
    }
    impl_->pump(0);
}

// The condition is tested after a pump and before either failure, so a time-out of 0 still tests
// it once, and a child that ended after fulfilling it counts as success.
testing::AssertionResult PtyScreen::wait_until(const std::function<bool(const PtyScreen&)>& pred,
                                               std::chrono::milliseconds timeout,
                                               std::string_view what) {
    Impl& m = *impl_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        m.pump(0);
        if (pred(*this)) {
            return testing::AssertionSuccess();
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Both are needed: a reaped child may have left output unread, and one that closed its
        // terminal may still be running. With both, nothing more can change the answer.
        if (m.output_ended && m.status) {
            return testing::AssertionFailure()
                   << "the child ended (" << m.status->describe() << ") before " << what << "\n"
                   << dump();
        }
        if (left.count() <= 0) {
            return testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << what << "\n"
                   << dump();
        }
        int step = static_cast<int>(std::min<long long>(left.count(), wait_step_ms));
        if (m.output_ended) {
            poll(nullptr, 0, std::min(step, 5));
        } else {
            m.read_output(step);
        }
    }
}

testing::AssertionResult PtyScreen::wait_for_text(int row, std::string_view text,
                                                  std::chrono::milliseconds timeout) {
    return wait_until([&](const PtyScreen& s) { return s.shows(row, text); }, timeout,
                      "\"" + std::string(text) + "\" on row " + std::to_string(row));
}

testing::AssertionResult PtyScreen::wait_for_text(std::string_view text,
                                                  std::chrono::milliseconds timeout) {
    return wait_until([&](const PtyScreen& s) { return s.shows(text); }, timeout,
                      "\"" + std::string(text) + "\" on the screen");
}

testing::AssertionResult PtyScreen::wait_for_output(std::string_view bytes,
                                                    std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const PtyScreen& s) { return s.output().find(bytes) != std::string::npos; }, timeout,
        "bytes in the output");
}

testing::AssertionResult PtyScreen::wait_for_exit(std::chrono::milliseconds timeout) {
    Impl& m = *impl_;
    return wait_until(
        [&m](const PtyScreen&) {
            // Usually the end of output follows the child's. If a descendant keeps the pty open,
            // 300 ms without activity are enough: with the last bytes at 1000 ms, the wait
            // succeeds from 1300 ms on.
            return m.status &&
                   (m.output_ended || Clock::now() - m.last_activity >= exit_drain_idle);
        },
        timeout, "the child to end");
}

testing::AssertionResult PtyScreen::exits_with(int code, std::chrono::milliseconds timeout) {
    auto ended = wait_for_exit(timeout);
    if (!ended) {
        return ended;
    }
    // wait_for_exit succeeds only with a status present, so it can be read here without a test.
    if (impl_->status->exited_with(code)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "expected exit " << code << ", got " << impl_->status->describe() << "\n"
           << dump();
}

testing::AssertionResult PtyScreen::killed_by(int sig, std::chrono::milliseconds timeout) {
    auto ended = wait_for_exit(timeout);
    if (!ended) {
        return ended;
    }
    if (impl_->status->killed_by(sig)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "expected signal " << sig << ", got " << impl_->status->describe() << "\n"
           << dump();
}

std::optional<ExitStatus> PtyScreen::exit_status() const {
    return impl_->status;
}

std::string PtyScreen::dump() const {
    const Impl& m = *impl_;
    return dump_with("child " + (m.status ? m.status->describe() : std::string("running")) +
                     (m.output_ended ? ", output ended" : ""));
}

std::string PtyScreen::terminal_path() const {
    char name[128] = {};
    if (impl_->master < 0 || ptsname_r(impl_->master, name, sizeof name) != 0) {
        return "";
    }
    return name;
}

// Asked through the master, which on Linux reports the modes of the child's side, so this still
// works after the child has ended; after hang_up it throws.
termios PtyScreen::terminal_modes() const {
    termios t{};
    if (impl_->master < 0 || tcgetattr(impl_->master, &t) != 0) {
        throw std::runtime_error(std::string("PtyScreen: cannot read the terminal modes: ") +
                                 (impl_->master < 0 ? "hung up" : std::strerror(errno)));
    }
    return t;
}

namespace {

struct FlagName {
    tcflag_t bit;
    const char* name;
};

constexpr FlagName iflags[] = {{IGNBRK, "IGNBRK"},   {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"},
                               {PARMRK, "PARMRK"},   {INPCK, "INPCK"},   {ISTRIP, "ISTRIP"},
                               {INLCR, "INLCR"},     {IGNCR, "IGNCR"},   {ICRNL, "ICRNL"},
                               {IXON, "IXON"},       {IXANY, "IXANY"},   {IXOFF, "IXOFF"},
                               {IMAXBEL, "IMAXBEL"}, {IUTF8, "IUTF8"}};
constexpr FlagName oflags[] = {
    {OPOST, "OPOST"}, {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"}, {ONOCR, "ONOCR"}, {ONLRET, "ONLRET"}};
constexpr FlagName cflags[] = {{CS8, "CS8"},       {CSTOPB, "CSTOPB"}, {CREAD, "CREAD"},
                               {PARENB, "PARENB"}, {HUPCL, "HUPCL"},   {CLOCAL, "CLOCAL"}};
constexpr FlagName lflags[] = {{ISIG, "ISIG"},     {ICANON, "ICANON"}, {ECHO, "ECHO"},
                               {ECHOE, "ECHOE"},   {ECHOK, "ECHOK"},   {ECHONL, "ECHONL"},
                               {NOFLSH, "NOFLSH"}, {TOSTOP, "TOSTOP"}, {ECHOCTL, "ECHOCTL"},
                               {ECHOKE, "ECHOKE"}, {IEXTEN, "IEXTEN"}};

// Appends the value in octal and then the names of the flags set in it. Bits missing from the
// table show only in the number.
template <std::size_t N>
void name_flags(std::string& s, const char* label, tcflag_t value, const FlagName (&names)[N]) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%s=%#o", label, static_cast<unsigned>(value));
    s += hex;
    for (const auto& f : names) {
        // All bits of the entry must be set, since CS8 is two bits wide: a test for non-zero would
        // also name CS8 when CS7 is set.
        if ((value & f.bit) == f.bit) {
            s += ' ';
            s += f.name;
        }
    }
    s += "; ";
}

}  // namespace

std::string describe_modes(const termios& t) {
    std::string s;
    name_flags(s, "iflag", t.c_iflag, iflags);
    name_flags(s, "oflag", t.c_oflag, oflags);
    name_flags(s, "cflag", t.c_cflag, cflags);
    name_flags(s, "lflag", t.c_lflag, lflags);
    s += "cc=";
    for (int i = 0; i < NCCS; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%s%u", i ? "," : "", static_cast<unsigned>(t.c_cc[i]));
        s += b;
    }
    return s;
}

// Runs a child that does nothing and reads the modes it leaves, which gives tests the state of a
// fresh pty to compare with.
termios untouched_modes() {
    PtyScreen idle([] { return 0; });
    EXPECT_TRUE(idle.exits_with(0));
    return idle.terminal_modes();
}

// Compares the four flag words and the control characters; line speeds are not compared.
testing::AssertionResult same_modes(const termios& expected, const termios& actual) {
    bool same = expected.c_iflag == actual.c_iflag && expected.c_oflag == actual.c_oflag &&
                expected.c_cflag == actual.c_cflag && expected.c_lflag == actual.c_lflag &&
                std::memcmp(expected.c_cc, actual.c_cc, sizeof expected.c_cc) == 0;
    if (same) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "terminal modes differ\n  expected: " << describe_modes(expected)
           << "\n  actual:   " << describe_modes(actual);
}

}  // namespace zk::harness
