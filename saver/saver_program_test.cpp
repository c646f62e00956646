// The built saver on a pseudo-terminal, its screen read back cell by cell.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "terminal/harness/pty_screen.h"

namespace zk {
namespace {

using harness::PtyScreen;
namespace keys = harness::keys;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string first_star = "\x1b[13;40H\x1b[37m*\x1b[0m";

std::unique_ptr<PtyScreen> start_saver(std::vector<std::string> args,
                                       harness::Options options = {}) {
    return std::make_unique<PtyScreen>(harness::Program{SAVER_PATH, std::move(args), "saver"},
                                       options);
}

// The modes of a pty that nobody has changed.
termios untouched_modes() {
    PtyScreen pty([] { return 0; });
    EXPECT_TRUE(pty.exits_with(0));
    return pty.terminal_modes();
}

bool shows_white_star(const PtyScreen& pty) {
    for (int row = 1; row < pty.rows() - 1; ++row) {
        for (int col = 1; col <= pty.columns(); ++col) {
            auto cell = pty.cell(col, row);
            if (cell.text == "*" && cell.fg == 7) {
                return true;
            }
        }
    }
    return false;
}

bool shows_glyph(const PtyScreen& pty, std::string_view glyph) {
    for (int row = 1; row <= pty.rows(); ++row) {
        if (pty.row_text(row).find(glyph) != std::string::npos) {
            return true;
        }
    }
    return false;
}

testing::AssertionResult started(PtyScreen& pty) {
    auto drawn = pty.wait_for_output(first_star);
    if (!drawn) {
        return drawn;
    }
    return pty.wait_until(shows_white_star, harness::default_timeout, "the white star");
}

testing::AssertionResult restored(const PtyScreen& pty, const termios& before) {
    if (pty.alternate_screen()) {
        return testing::AssertionFailure() << "still on the alternate screen";
    }
    if (!pty.cursor_visible()) {
        return testing::AssertionFailure() << "cursor still hidden";
    }
    return harness::same_modes(before, pty.terminal_modes());
}

[[maybe_unused]] long virtual_peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmPeak:", 0) == 0)
            return std::stol(line.substr(7));
    }
    return -1;
}

// The task stacks take several MiB of address space; when they cannot be had, nothing is
// animated and the saver says so instead of ending as if all went well.
TEST(SaverProgram, NoRoomForTheTaskStacksIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
    long peak_kib = 0;
    {
        auto pty = start_saver({});
        ASSERT_TRUE(started(*pty));
        peak_kib = virtual_peak_kib(pty->pid());
        pty->send("q");
        ASSERT_TRUE(pty->exits_with(0));
    }
    ASSERT_GT(peak_kib, 0);
    // Everything but about half of the 8 MiB block of stacks.
    const rlim_t limit = static_cast<rlim_t>(peak_kib - 4096) * 1024;
    PtyScreen pty([limit] {
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        char* argv[] = {const_cast<char*>("saver"), nullptr};
        ::execv(SAVER_PATH, argv);
        return 127;
    });
    EXPECT_TRUE(pty.exits_with(1));
    EXPECT_TRUE(pty.wait_for_text("no room for the task stacks"));
    EXPECT_FALSE(pty.alternate_screen());
#endif
}

TEST(SaverProgram, StarOnTheAlternateScreenUntilAKey) {
    termios before = untouched_modes();
    auto pty = start_saver({});
    ASSERT_TRUE(started(*pty));
    EXPECT_TRUE(pty->alternate_screen());
    EXPECT_FALSE(pty->cursor_visible());
    // The wanderers' first glyph is the CP932 byte A5h, "･" on a UTF-8 terminal.
    EXPECT_TRUE(pty->wait_until([](const PtyScreen& p) { return shows_glyph(p, "\uff65"); }));
    pty->send("q");
    ASSERT_TRUE(pty->exits_with(0));
    EXPECT_TRUE(restored(*pty, before));
}

TEST(SaverProgram, AnArrowKeyEndsItToo) {
    auto pty = start_saver({"-m"});  // the mouse option keeps the keys working
    ASSERT_TRUE(started(*pty));
    pty->send(keys::up);
    EXPECT_TRUE(pty->exits_with(0));
}

TEST(SaverProgram, WrongPasswordBeepsAndRightOneInSmallLettersEnds) {
    auto pty = start_saver({"-k", "Secret"});
    ASSERT_TRUE(started(*pty));
    pty->send("sec");
    ASSERT_TRUE(pty->wait_for_text(24, "Password>***_"));
    pty->send("x\r");
    ASSERT_TRUE(pty->wait_until([](const PtyScreen& p) { return p.bell_count() == 1; }));
    ASSERT_TRUE(pty->wait_for_text(24, "Password>_"));
    EXPECT_EQ(pty->text_at(1, 24, 33), "Password>_" + std::string(23, ' '));
    pty->send("secret\r");
    EXPECT_TRUE(pty->exits_with(0));
}

TEST(SaverProgram, LockIgnoresSignalKeysArrowsAndLongPastes) {
    termios before = untouched_modes();
    auto pty = start_saver({"-kab"});
    ASSERT_TRUE(started(*pty));
    pty->send("a");
    ASSERT_TRUE(pty->wait_for_text(24, "Password>*_"));
    // Ctrl-C, Ctrl-\, Ctrl-Z, an arrow and a function key: not one of them is kept.
    pty->send(std::string(keys::ctrl_c) + "\x1c\x1a" + std::string(keys::left) +
              std::string(keys::f5) + "b");
    ASSERT_TRUE(pty->wait_for_text(24, "Password>**_"));
    pty->send_signal(SIGINT);
    pty->send_signal(SIGQUIT);
    pty->send_signal(SIGTSTP);
    pty->send(std::string(keys::backspace) + std::string(keys::backspace));
    ASSERT_TRUE(pty->wait_for_text(24, "Password>_"));
    pty->send(std::string(10000, 'z'));
    ASSERT_TRUE(pty->wait_for_text(24, "Password>" + std::string(16, '*') + "_"));
    EXPECT_FALSE(pty->exit_status().has_value());
    pty->send("\r");
    ASSERT_TRUE(pty->wait_until([](const PtyScreen& p) { return p.bell_count() >= 1; }));
    pty->send("AB\r");
    ASSERT_TRUE(pty->exits_with(0));
    EXPECT_TRUE(restored(*pty, before));
}

TEST(SaverProgram, PasswordLeavesTheProcessList) {
    auto pty = start_saver({"-k", "hidden-word"});
    ASSERT_TRUE(started(*pty));
    std::ifstream cmdline("/proc/" + std::to_string(pty->pid()) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_THAT(text, HasSubstr("-k"));
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
    pty->send("hidden-word\r");
    EXPECT_TRUE(pty->exits_with(0));
}

TEST(SaverProgram, MouseMovementEndsItWithTheMouseOption) {
    termios before = untouched_modes();
    auto pty = start_saver({"-m"});
    ASSERT_TRUE(started(*pty));
    ASSERT_TRUE(pty->wait_for_output("\x1b[?1003h\x1b[?1006h"));
    pty->send(keys::mouse_sgr(35, 10, 5));
    ASSERT_TRUE(pty->exits_with(0));
    EXPECT_THAT(pty->output(), HasSubstr("\x1b[?1006l\x1b[?1003l"));
    EXPECT_TRUE(restored(*pty, before));
}

TEST(SaverProgram, MouseMovementUnderLockShowsThePrompt) {
    auto pty = start_saver({"-m", "-kpw"});
    ASSERT_TRUE(started(*pty));
    pty->send(keys::mouse_sgr(35, 10, 5));
    ASSERT_TRUE(pty->wait_for_text(24, "Password>_"));
    pty->send(keys::mouse_sgr(35, 11, 5));
    pty->send("pw\r");
    EXPECT_TRUE(pty->exits_with(0));
}

TEST(SaverProgram, TermAndHangUpEndItWithTheTerminalRestored) {
    termios before = untouched_modes();
    {
        auto pty = start_saver({"-kpw"});
        ASSERT_TRUE(started(*pty));
        pty->send_signal(SIGTERM);
        ASSERT_TRUE(pty->killed_by(SIGTERM));
        EXPECT_TRUE(restored(*pty, before));
    }
    {
        auto pty = start_saver({"-kpw"});
        ASSERT_TRUE(started(*pty));
        pty->hang_up();
        EXPECT_TRUE(pty->wait_for_exit());
    }
}

TEST(SaverProgram, ALoneFinalKeyOptionAsksForThePasswordTwice) {
    auto pty = start_saver({"-k"});
    ASSERT_TRUE(pty->wait_for_text("Password:"));
    pty->send("one\r");
    ASSERT_TRUE(pty->wait_for_text("Again:"));
    pty->send("two\r");
    ASSERT_TRUE(pty->wait_for_text("The two passwords differ; try again."));
    EXPECT_THAT(pty->screen_text(), Not(HasSubstr("one")));
    pty->send("Tiger\r");
    ASSERT_TRUE(pty->wait_until(
        [](const PtyScreen& p) { return p.row_text(5).find("Again:") != std::string::npos; }));
    pty->send("Tiger\r");
    ASSERT_TRUE(started(*pty));
    pty->send("q");
    ASSERT_TRUE(pty->wait_for_text(24, "Password>*_"));
    pty->send(
        "\b"
        "tiger\r");
    EXPECT_TRUE(pty->exits_with(0));
}

TEST(SaverProgram, AnEmptyAnswerRunsWithoutLockAndCtrlCGivesUp) {
    {
        auto pty = start_saver({"-k"});
        ASSERT_TRUE(pty->wait_for_text("Password:"));
        pty->send("\r");
        ASSERT_TRUE(started(*pty));
        pty->send("q");
        EXPECT_TRUE(pty->exits_with(0));
    }
    {
        termios before = untouched_modes();
        auto pty = start_saver({"-k"});
        ASSERT_TRUE(pty->wait_for_text("Password:"));
        pty->send(keys::ctrl_c);
        ASSERT_TRUE(pty->exits_with(1));
        EXPECT_THAT(pty->screen_text(), HasSubstr("no password given; not started."));
        EXPECT_TRUE(restored(*pty, before));
    }
}

}  // namespace
}  // namespace zk
