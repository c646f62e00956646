#include "terminal/terminal_modes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/pty_screen.h"

namespace zk {
namespace {

using harness::PtyScreen;
using harness::untouched_modes;

void put(std::string_view s) {
    (void)!::write(STDOUT_FILENO, s.data(), s.size());
}

int get_byte() {
    unsigned char c = 0;
    return ::read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

// How the program below ends once it has set raw mode and the alternate screen.
enum class Ending { normal, exit_call, sigterm, sighup, ctrl_c, ctrl_backslash, segv, abort_call };

struct EndingCase {
    const char* name;
    Ending ending;
    bool killed;
    int signal_or_code;
    bool early;  // the early end sequence is written
};

int raw_program(Ending ending) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
    if (!modes.enter_raw_mode(true))
        return 99;
    modes.push_sequence("\x1b[?1049h\x1b[?25l", "\x1b[?25h\x1b[?1049l");
    modes.set_early_end_sequence("[early end]");
    put("raw");
    const int key = get_byte();
    if (ending == Ending::exit_call)
        std::exit(3);
    if (ending == Ending::segv)
        std::raise(SIGSEGV);
    if (ending == Ending::abort_call)
        std::abort();
    return key == 'q' ? 0 : 98;
}

class TerminalRestore : public testing::TestWithParam<EndingCase> {};

TEST_P(TerminalRestore, ModesAndScreenAreGivenBack) {
    const termios before = untouched_modes();
    const EndingCase c = GetParam();
    PtyScreen pty([c] { return raw_program(c.ending); });
    ASSERT_TRUE(pty.wait_for_text("raw"));
    EXPECT_TRUE(pty.alternate_screen());
    EXPECT_FALSE(pty.cursor_visible());
    const termios raw = pty.terminal_modes();
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON));
    EXPECT_FALSE(raw.c_iflag & ICRNL);
    EXPECT_TRUE(raw.c_lflag & ISIG);

    switch (c.ending) {
        case Ending::sigterm:
            pty.send_signal(SIGTERM);
            break;
        case Ending::sighup:
            pty.send_signal(SIGHUP);
            break;
        case Ending::ctrl_c:
            pty.send(harness::keys::ctrl_c);
            break;
        case Ending::ctrl_backslash:
            pty.send(harness::keys::ctrl('\\'));
            break;
        default:
            pty.send("q");
            break;
    }
    if (c.killed)
        EXPECT_TRUE(pty.killed_by(c.signal_or_code));
    else
        EXPECT_TRUE(pty.exits_with(c.signal_or_code));
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
    EXPECT_FALSE(pty.alternate_screen());
    EXPECT_TRUE(pty.cursor_visible());
    // Written before the way back, and only when the program did not end in order.
    const std::size_t early = pty.output().find("[early end]");
    EXPECT_EQ(early != std::string::npos, c.early);
    if (early != std::string::npos) {
        EXPECT_LT(early, pty.output().rfind("\x1b[?1049l"));
    }
}

// Ctrl-\ ends the program as Ctrl-C does, without a core dump.
INSTANTIATE_TEST_SUITE_P(
    Endings, TerminalRestore,
    testing::Values(EndingCase{"Normal", Ending::normal, false, 0, false},
                    EndingCase{"ExitCall", Ending::exit_call, false, 3, true},
                    EndingCase{"Sigterm", Ending::sigterm, true, SIGTERM, true},
                    EndingCase{"Sighup", Ending::sighup, true, SIGHUP, true},
                    EndingCase{"CtrlC", Ending::ctrl_c, true, SIGINT, true},
                    EndingCase{"CtrlBackslash", Ending::ctrl_backslash, true, SIGINT, true},
                    EndingCase{"Segv", Ending::segv, true, SIGSEGV, true},
                    EndingCase{"Abort", Ending::abort_call, true, SIGABRT, true}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// A field of /proc/<pid>/status ("State", "SigBlk"), empty when the process is gone.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            std::istringstream rest(line.substr(name.size() + 1));
            std::string value;
            rest >> value;
            return value;
        }
    }
    return {};
}

bool signal_blocked(pid_t pid, int sig) {
    const std::string mask = status_field(pid, "SigBlk");
    return !mask.empty() && ((std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1) != 0;
}

// Waits for a state of the child without reading its output (the harness's waits read it,
// which would unblock a writer).
bool wait_for_process(const std::function<bool()>& state) {
    const auto until = std::chrono::steady_clock::now() + harness::default_timeout;
    while (!state()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TerminalRestoreTwice, SecondSignalWaitsUntilTheFirstRestoreIsDone) {
    const termios before = untouched_modes();
    PtyScreen pty([] {
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        modes.enter_raw_mode(true);
        modes.push_sequence("\x1b[?1049h", "\x1b[?1049l");
        put("raw");
        get_byte();
        // Output until the terminal's buffer is full (a byte at a time, so that not even a
        // few bytes fit): the restore that SIGTERM starts then waits in its write until the
        // test reads again.
        while (true)
            put(".");
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("raw"));
    pty.send("x");
    ASSERT_TRUE(pty.wait_for_output("."));
    const pid_t pid = pty.pid();
    ASSERT_TRUE(wait_for_process([pid] { return status_field(pid, "State") == "S"; }));
    pty.send_signal(SIGTERM);
    ASSERT_TRUE(wait_for_process([pid] { return signal_blocked(pid, SIGTERM); }));
    pty.send_signal(SIGHUP);
    ASSERT_TRUE(pty.wait_for_exit());
    EXPECT_TRUE(pty.exit_status()->signaled) << pty.exit_status()->describe();
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
    EXPECT_FALSE(pty.alternate_screen());
}

// Started with SIGINT ignored (as by nohup or a shell without job control), the program keeps
// ignoring it; SIGTERM still ends it with the terminal given back.
TEST(InheritedIgnoredSignal, StaysIgnoredAndSigtermStillRestores) {
    const termios before = untouched_modes();
    PtyScreen pty([] {
        ::signal(SIGINT, SIG_IGN);
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        if (!modes.enter_raw_mode(true))
            return 99;
        put("raw");
        get_byte();
        put(" alive");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("raw"));
    pty.send_signal(SIGINT);
    pty.send("x");
    ASSERT_TRUE(pty.wait_for_text("raw alive"));
    pty.send_signal(SIGTERM);
    ASSERT_TRUE(pty.killed_by(SIGTERM));
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
}

// SIGTERM only records itself: the program leaves the normal way (the modes given back by
// the destructor) and then ends by the signal.
TEST(SaverPolicy, ControlKeysArriveAsBytesAndSigtermIsARequestToEnd) {
    const termios before = untouched_modes();
    PtyScreen pty([] {
        int caught = 0;
        {
            TerminalModes modes(STDIN_FILENO, STDERR_FILENO, SignalPolicy::saver);
            if (!modes.enter_raw_mode(false))
                return 99;
            put("raw");
            std::raise(SIGINT);  // ignored
            std::raise(SIGTSTP);
            std::string got;
            for (int i = 0; i < 3; ++i)
                got += " " + std::to_string(get_byte());
            put(got + " done");
            // The read is cut short by the signal.
            while ((caught = caught_ending_signal()) == 0)
                get_byte();
            put(" caught " + std::to_string(caught));
        }
        end_by_signal(caught);
    });
    ASSERT_TRUE(pty.wait_for_text("raw"));
    pty.send("\x03\x1c\x1a");  // Ctrl-C, Ctrl-\, Ctrl-Z
    ASSERT_TRUE(pty.wait_for_text("raw 3 28 26 done"));
    pty.send_signal(SIGTERM);
    EXPECT_TRUE(pty.killed_by(SIGTERM));
    EXPECT_TRUE(pty.wait_for_text("done caught 15"));
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
}

// Another program puts the terminal back into line mode; the next look takes raw mode back,
// and a look that finds it in place changes nothing.
TEST(SaverPolicy, RawModeIsTakenBackAfterAChangeFromOutside) {
    PtyScreen pty([] {
        TerminalModes modes(STDIN_FILENO, STDERR_FILENO, SignalPolicy::saver);
        if (!modes.enter_raw_mode(false))
            return 99;
        const bool at_first = modes.take_back_if_changed();
        termios line_mode{};
        ::tcgetattr(STDIN_FILENO, &line_mode);
        line_mode.c_lflag |= ICANON | ECHO | ISIG;
        line_mode.c_iflag |= ICRNL;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &line_mode);
        const bool after_change = modes.take_back_if_changed();
        const bool once_more = modes.take_back_if_changed();
        put("taken " + std::to_string(at_first) + std::to_string(after_change) +
            std::to_string(once_more));
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("taken 010"));
    EXPECT_EQ(pty.terminal_modes().c_lflag & (ICANON | ECHO | ISIG), 0u);
    pty.send("x");
    EXPECT_TRUE(pty.exits_with(0));
}

TEST(CtrlZ, RawModeComesBackAfterTheStop) {
    PtyScreen pty([] {
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        modes.enter_raw_mode(true);
        put("raw");
        const int key = get_byte();
        put(" got " + std::to_string(key));
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("raw"));
    pty.send("\x1a");  // SIGTSTP: the child's group is orphaned, so it goes on at once
    pty.send("x");
    // The key may come while the terminal is briefly back in its own modes, and be echoed
    // there; it is read all the same once raw mode is back.
    ASSERT_TRUE(pty.wait_for_text("got 120"));
    EXPECT_FALSE(pty.terminal_modes().c_lflag & ICANON);
    pty.send("x");
    EXPECT_TRUE(pty.exits_with(0));
}

TEST(UndoStack, PopUndoesTheLastChangeFirst) {
    const termios before = untouched_modes();
    PtyScreen pty([] {
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        modes.enter_raw_mode(true);
        modes.push_sequence("\x1b[?25l", "\x1b[?25h");
        put("hidden");
        get_byte();
        modes.pop();  // the cursor comes back, raw mode stays
        put(modes.is_raw() ? " raw" : " cooked");
        get_byte();
        modes.pop();
        put(modes.is_raw() ? " raw" : " cooked");
        put(modes.pop() ? " popped" : " empty");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("hidden"));
    EXPECT_FALSE(pty.cursor_visible());
    pty.send("x");
    ASSERT_TRUE(pty.wait_for_text("hidden raw"));
    EXPECT_TRUE(pty.cursor_visible());
    pty.send("x");
    ASSERT_TRUE(pty.wait_for_text("hidden raw cooked empty"));
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
    pty.send("x\r");
    EXPECT_TRUE(pty.exits_with(0));
}

TEST(RestoreNow, OwnHandlerRestoresBeforeItsMessage) {
    const termios before = untouched_modes();
    PtyScreen pty([] {
        TerminalModes modes(STDIN_FILENO, STDERR_FILENO, SignalPolicy::saver);
        modes.enter_raw_mode(false);
        modes.push_sequence("\x1b[?1049h", "\x1b[?1049l");
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            restore_terminal_now();
            constexpr char message[] = "Stack Overflow!, Stoped.\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(0);
        };
        ::sigaction(SIGUSR1, &sa, nullptr);
        put("ready");
        get_byte();
        return 1;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.send_signal(SIGUSR1);
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_FALSE(pty.alternate_screen());
    EXPECT_TRUE(pty.wait_for_text("Stack Overflow!, Stoped."));
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
}

TEST(PushedSequences, FullNonBlockingOutputWaitsInsteadOfDropping) {
    // An output left non-blocking by another program, and full: the sequences wait for room.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    while (::write(fds[1], ".", 1) == 1) {
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        {
            TerminalModes modes(fds[1], fds[1]);
            modes.push_sequence("<on>", "<off>");
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The child waits for room (sleeping) or has given up and ended.
    EXPECT_TRUE(wait_for_process([child] {
        const std::string state = status_field(child, "State");
        return state == "S" || state == "Z";
    }));
    std::string got;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(got.ends_with("<on><off>")) << got.substr(got.size() - 20);
}

TEST(RawMode, NoTerminalNoChange) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        TerminalModes modes(fds[0], fds[1]);
        EXPECT_FALSE(modes.enter_raw_mode(true));
        EXPECT_FALSE(modes.is_raw());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace zk
