#include "testing/pty_screen.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace zk::harness {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Uses write() rather than stdio so that the bytes reach the pty before the child blocks or loops;
// text left in a stdio buffer would not show until a flush. The negation counts as a use of the
// result, which quiets unused-result warnings.
void put(std::string_view s) {
    (void)!write(STDOUT_FILENO, s.data(), s.size());
}

// Blocks until a byte arrives; returns it, or -1 at end of input.
int get_byte() {
    // Unsigned, so that byte 0xff comes back as 255 and cannot be mistaken for the -1 of end of
    // input.
    unsigned char c = 0;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

TEST(PtyScreen, ReadsColouredReversedWideTextByCell) {
    PtyScreen pty([] {
        // The cursor goes to row 5, column 10. Two wide characters then fill columns 10-11 and
        // 12-13, so the plain x lands in column 14 and leaves the cursor at 15. SGR 31 and 44 are
        // palette indices 1 and 4.
        put("\x1b[2J\x1b[5;10H\x1b[1;31;44;7m\xe6\x97\xa5\xe6\x9c\xac\x1b[0mx");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text(5, "x"));

    Cell left = pty.cell(10, 5);
    EXPECT_EQ(left.text, "\xe6\x97\xa5");  // 日
    EXPECT_EQ(left.width, 2);
    EXPECT_EQ(left.fg, 1);
    EXPECT_EQ(left.bg, 4);
    EXPECT_TRUE(left.reverse);
    EXPECT_TRUE(left.bold);

    Cell right_half = pty.cell(11, 5);
    EXPECT_EQ(right_half.text, "");
    EXPECT_EQ(right_half.width, 0);

    EXPECT_EQ(pty.cell(12, 5).text, "\xe6\x9c\xac");  // 本
    Cell after = pty.cell(14, 5);
    EXPECT_EQ(after.text, "x");
    EXPECT_EQ(after.fg, -1);
    EXPECT_EQ(after.bg, -1);
    EXPECT_FALSE(after.reverse);
    EXPECT_EQ(pty.cell(1, 5).text, " ");

    EXPECT_EQ(pty.row_text(5), "         \xe6\x97\xa5\xe6\x9c\xacx");
    // The width counts columns, not characters: column 9 is blank, 10-11 hold the first character,
    // and column 12 is the left half of the second, which appears whole although its right half
    // lies outside the range.
    EXPECT_EQ(pty.text_at(9, 5, 4), " \xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(pty.row_text(4), "");
    EXPECT_EQ(pty.cursor(), (Position{15, 5}));
    EXPECT_EQ(pty.columns(), 80);
    EXPECT_EQ(pty.rows(), 25);
    EXPECT_THROW(pty.cell(81, 1), std::out_of_range);
    EXPECT_THAT(pty.output(), HasSubstr("\x1b[5;10H"));
}

// Lines longer than a row, one exactly a row long and one whose wide character does not fit
// at the row's end among them, each wrapped onto the rows below.
TEST(PtyScreen, FindsLinesThatTheTerminalWrapped) {
    const std::string full_row(80, 'r'),
        long_line = std::string(100, 'l') + " end",
        wide = std::string(79, 'w') + "\xe6\x97\xa5\xe6\x9c\xac";  // 日本
    PtyScreen pty([&] {
        put("top\r\n" + long_line + "\r\n" + full_row + "\r\n" + wide + "\r\nlast");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text(7, "last"));
    EXPECT_TRUE(pty.shows_lines(1, {"top", long_line, full_row, wide, "last"}));
    EXPECT_TRUE(pty.shows_line(wide));
    EXPECT_FALSE(pty.shows_lines(2, {long_line.substr(0, 90)}));  // a line is read to its end
    EXPECT_FALSE(pty.shows_lines(1, {"top", full_row}));
    EXPECT_FALSE(pty.shows_line(long_line + "!"));
    const auto below = pty.shows_lines(25, {long_line});
    EXPECT_FALSE(below);
    EXPECT_THAT(below.message(), HasSubstr("row 25 on does not read"));
}

TEST(PtyScreen, KeysReachTheChildAndItsExitCodeComesBack) {
    PtyScreen pty([] {
        char line[64] = {};
        // The terminal turns the Enter's carriage return into a newline, so the read gives "abc\n"
        // and n is 4, which becomes the exit code.
        ssize_t n = read(STDIN_FILENO, line, sizeof line - 1);  // canonical: one line
        put("got:");
        // Drops the newline; the guard keeps a result of 0 or -1 from wrapping to a huge length.
        put(std::string_view(line, n > 0 ? static_cast<size_t>(n) - 1 : 0));
        return static_cast<int>(n);
    });
    pty.send("abc");
    pty.send(keys::enter);
    // The echoed input alone reads "abc", so the "got:" prefix is what proves the child answered.
    EXPECT_TRUE(pty.wait_for_text("got:abc"));
    EXPECT_TRUE(pty.exits_with(4));
    ASSERT_TRUE(pty.exit_status());
    EXPECT_EQ(pty.exit_status()->describe(), "exit 4");
}

TEST(PtyScreen, TimedOutWaitFailsWithTheScreenInItsMessage) {
    PtyScreen pty([] {
        put("hello");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text(1, "hello"));
    // A short timeout, since this wait has to run out in full.
    auto missing = pty.wait_for_text(1, "absent", 100ms);
    EXPECT_FALSE(missing);
    EXPECT_THAT(missing.message(), HasSubstr("timed out"));
    EXPECT_THAT(missing.message(), HasSubstr(" 1|hello"));
    EXPECT_FALSE(pty.wait_until([](const PtyScreen&) { return false; }, 50ms));
    EXPECT_FALSE(pty.exit_status());
}

TEST(PtyScreen, WaitGivesUpAsSoonAsTheChildHasEnded) {
    PtyScreen pty([] {
        put("bye");
        return 3;
    });
    auto missing = pty.wait_for_text("never shown");
    EXPECT_FALSE(missing);
    EXPECT_THAT(missing.message(), HasSubstr("ended (exit 3)"));
    EXPECT_THAT(missing.message(), HasSubstr("bye"));
}

TEST(PtyScreen, ReportsSignalsAndTheWrongStatus) {
    PtyScreen pty([] {
        put("ready");
        for (;;) {
            pause();
        }
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.send_signal(SIGTERM);
    EXPECT_TRUE(pty.killed_by(SIGTERM));
    EXPECT_TRUE(pty.exit_status()->killed_by(SIGTERM));
    auto wrong = pty.exits_with(0);
    EXPECT_FALSE(wrong);
    EXPECT_THAT(wrong.message(), HasSubstr("got signal 15"));
}

TEST(PtyScreen, HangUpEndsTheTerminal) {
    // The child only waits: a read of the terminal could fail and end it before the hang-up
    // signal arrives.
    PtyScreen pty([] {
        put("ready");
        for (;;)
            pause();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.hang_up();
    EXPECT_TRUE(pty.killed_by(SIGHUP));
    EXPECT_EQ(pty.row_text(1), "ready");
}

TEST(PtyScreen, DestructorEndsAChildThatIsStillRunning) {
    pid_t pid = 0;
    {
        PtyScreen pty([] {
            // Ignored before "ready" is written, so a destructor that sent only SIGTERM would
            // leave this child running.
            signal(SIGTERM, SIG_IGN);
            put("ready");
            for (;;) {
                pause();
            }
            return 0;
        });
        ASSERT_TRUE(pty.wait_for_text("ready"));
        pid = pty.pid();
    }
    // Signal 0 only probes for the process. An unreaped child would still be found, so ESRCH shows
    // that it was reaped as well as killed.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(PtyScreen, TerminalModesCanBeComparedBeforeAndAfter) {
    PtyScreen pty([] {
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        put("ready");
        get_byte();  // the Enter below, as canonical input
        termios raw = saved;
        // Without ICANON the single "k" sent later is delivered at once, with no Enter needed.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        put(" raw");
        get_byte();
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        put(" restored");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    // Sampled while the child is held in its first get_byte(), before it changes any mode.
    termios before = pty.terminal_modes();
    EXPECT_TRUE(before.c_lflag & ICANON);
    pty.send("\r");
    ASSERT_TRUE(pty.wait_for_text("raw"));
    termios raw = pty.terminal_modes();
    auto differ = same_modes(before, raw);
    EXPECT_FALSE(differ);
    EXPECT_THAT(differ.message(), HasSubstr("ICANON"));
    EXPECT_FALSE(raw.c_lflag & ECHO);
    pty.send("k");
    ASSERT_TRUE(pty.wait_for_text("restored"));
    EXPECT_TRUE(same_modes(before, pty.terminal_modes()));
}

TEST(PtyScreen, FollowsAlternateScreenCursorVisibilityAndBell) {
    PtyScreen pty([] {
        put("main");
        get_byte();
        // The literal is split after \x07 because a hex escape takes every hex digit that follows,
        // and the "a" of "alt" is one.
        put("\x1b[?1049h\x1b[?25l\x07"
            "alt");
        get_byte();
        // The cursor is shown before the alternate screen is left, so a parent that sees the main
        // screen again has already processed both changes.
        put("\x1b[?25h\x1b[?1049l");
        get_byte();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("main"));
    EXPECT_FALSE(pty.alternate_screen());
    EXPECT_TRUE(pty.cursor_visible());
    pty.send("\r");
    ASSERT_TRUE(pty.wait_for_text("alt"));
    EXPECT_TRUE(pty.alternate_screen());
    EXPECT_FALSE(pty.cursor_visible());
    EXPECT_EQ(pty.bell_count(), 1);
    EXPECT_THAT(pty.row_text(1), ::testing::Not(HasSubstr("main")));
    pty.send("\r");
    ASSERT_TRUE(pty.wait_until([](const PtyScreen& s) { return !s.alternate_screen(); }));
    EXPECT_TRUE(pty.cursor_visible());
    EXPECT_EQ(pty.row_text(1), "main");
}

TEST(PtyScreen, AnswersACursorPositionQueryAsATerminalDoes) {
    PtyScreen pty([] {
        termios raw{};
        tcgetattr(STDIN_FILENO, &raw);
        // The reply ends in R, not a newline, so a canonical read would never return it; echo
        // would also put it on the screen.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        put("\x1b[3;5H\x1b[6n");
        std::string reply;
        for (int c = get_byte(); c >= 0 && c != 'R'; c = get_byte()) {
            // ESC is shown as ^ because a real one would be interpreted by the screen. The reply
            // ESC[3;5R appears as "^[3;5", the R only ending the loop.
            reply += c == 0x1b ? '^' : static_cast<char>(c);
        }
        put("\x1b[1;1H" + reply);
        return 0;
    });
    EXPECT_TRUE(pty.wait_for_text(1, "^[3;5"));
}

TEST(PtyScreen, ResizeReachesTheChild) {
    PtyScreen pty(
        [] {
            put("ready");
            get_byte();
            winsize ws{};
            ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
            std::printf("\r\n%dx%d", ws.ws_col, ws.ws_row);
            return 0;
        },
        Options{.columns = 40, .rows = 10});
    ASSERT_TRUE(pty.wait_for_text("ready"));
    // Resized before the Enter that releases the child, so its size query sees 100x30.
    pty.resize(100, 30);
    pty.send("\r");
    EXPECT_TRUE(pty.wait_for_text(3, "100x30"));  // below the echoed Enter
    EXPECT_EQ(pty.columns(), 100);
    // This cell exists only if the screen model grew too; it was 40x10.
    EXPECT_EQ(pty.cell(100, 30).text, " ");
}

TEST(PtyScreen, SendDoesNotStallWhileTheChildIsBusyWriting) {
    PtyScreen pty([] {
        // Far more than a pty buffers, so the child stays blocked in write() until the parent
        // reads.
        std::string block(200000, '.');
        put(block);
        char line[16];
        (void)!read(STDIN_FILENO, line, sizeof line);
        put("\x1b[2J\x1b[Hdone");
        return 0;
    });
    pty.send(std::string(8000, 'k') + "\r");  // more than the tty input buffer holds
    EXPECT_TRUE(pty.wait_for_text(1, "done"));
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_GE(pty.output().size(), 200000u);
}

TEST(PtyScreen, RunsAProgramWithArgumentsEnvironmentAndDirectory) {
    Options options;
    options.env = {{"ZK_HARNESS_VALUE", "hello"}};
    options.working_directory = "/tmp";
    // No operand follows the -c command string, so $0 is the shell's own argv[0], here "zk-name".
    PtyScreen pty(Program{"/bin/sh",
                          {"-c",
                           "printf '%s|%s|%s|%s' \"$0\" \"$ZK_HARNESS_VALUE\" \"$(pwd)\" "
                           "\"$TERM\"; exit 7"},
                          "zk-name"},
                  options);
    EXPECT_TRUE(pty.wait_for_text(1, "zk-name|hello|/tmp|xterm-256color"));
    EXPECT_TRUE(pty.exits_with(7));
}

TEST(PtyScreen, AProgramThatCannotStartExits127WithItsPathShown) {
    PtyScreen pty(Program{"/nonexistent/zk-program", {}, ""});
    EXPECT_TRUE(pty.exits_with(127));
    // exits_with() has read the output to its end, so the message is already on the screen.
    EXPECT_THAT(pty.screen_text(), HasSubstr("/nonexistent/zk-program"));
}

TEST(PtyScreenKeys, ControlAndMouseHelpers) {
    EXPECT_EQ(keys::ctrl('a'), "\x01");
    // The result is the low five bits of the character: 'J' is 0x4a, giving 0x0a.
    EXPECT_EQ(keys::ctrl('J'), "\x0a");
    EXPECT_EQ(keys::ctrl('['), "\x1b");
    EXPECT_EQ(keys::mouse_sgr(0, 12, 3), "\x1b[<0;12;3M");
    EXPECT_EQ(keys::mouse_sgr(0, 12, 3, false), "\x1b[<0;12;3m");
}

}  // namespace
}  // namespace zk::harness
