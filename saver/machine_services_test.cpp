/*
 * Exercises the mouse, the size query and the guards on pseudo-terminals: small programs run in
 * child processes and are judged by what they write and how they exit. They report as text on row
 * 1, through descriptor 2 where a console is used, because the guards turn standard output away.
 * In the mouse tests the parent waits for that text before it types on, which keeps both sides in
 * step.
 */
#include "saver/machine_services.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/pty_screen.h"

namespace zk {
namespace {

using harness::PtyScreen;
namespace keys = harness::keys;

// In the child: the mouse started as the main flow starts it; every "p" polls and shows
// the moved bit ("M" or "-") on row 1, "q" ends.
int poll_on_request() {
    Console console = saver_console(0, 2);
    Guards guards(0, 2);
    // Made after the guards, whose undo stack takes its terminal changes; on return the
    // destructors run in reverse, so tracking ends first.
    MouseTracking mouse(console, guards, terminal_capabilities(std::getenv("TERM")));
    console.write_bytes("\x1b[2J\x1b[1;1H");
    for (;;) {
        std::uint8_t key = console.read_key();
        if (key == 'q' || console.input_ended()) {
            return 0;
        }
        if (key == 'p') {
            mouse.mouse_poll();
            console.write_bytes(mouse.moved() ? "M" : "-");
            console.flush();
        }
    }
}

TEST(MousePoll, MovedBitFollowsCellsAndPressRecords) {
    PtyScreen pty(poll_on_request);
    // The guards come before the tracking, so once these sequences appear the terminal is already
    // raw and the reports below arrive as bytes at once.
    ASSERT_TRUE(pty.wait_for_output("\x1b[?1003h\x1b[?1006h"));
    const std::string release_left = keys::mouse_sgr(0, 0, 0, false);
    auto click = [](int col, int row) {
        return keys::mouse_sgr(0, col, row) + keys::mouse_sgr(0, col, row, false);
    };
    std::string expected;
    // Reports and "p" go out in one send, so the reports stand ahead of the poll in the input. The
    // whole row so far is awaited: after the third poll it is "--M".
    auto poll = [&](const std::string& reports, char moved) {
        pty.send(reports + "p");
        expected += moved;
        ASSERT_TRUE(pty.wait_for_text(1, expected));
    };
    poll("", '-');                                // at rest
    poll(click(3, 3), '-');                       // a first click shows where it stood
    poll(keys::mouse_sgr(35, 10, 5), 'M');        // a motion report
    poll("", '-');                                // two polls at rest
    poll(click(10, 5), '-');                      // a click without movement
    // The last recorded cell is 10,5, so the press alone counts as movement, without a motion
    // report.
    poll(click(20, 7), 'M');                      // a click at another place
    poll(keys::mouse_sgr(2, 20, 7), '-');         // the right button pressed in place
    poll(keys::mouse_sgr(34, 21, 7), 'M');        // dragged with it
    poll(keys::mouse_sgr(2, 21, 7, false), '-');  // released
    poll(keys::mouse_sgr(64, 21, 7), '-');        // the wheel
    pty.send("q");
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_EQ(pty.row_text(1), expected);
}

TEST(MousePoll, NoMouseOnATerminalThatReportsNone) {
    harness::Options options;
    options.env = {{"TERM", "vt100"}};
    PtyScreen pty(
        [] {
            Console console = saver_console(0, 2);
            Guards guards(0, 2);
            MouseTracking mouse(console, guards, terminal_capabilities(std::getenv("TERM")));
            console.write_bytes(mouse.present() ? "present" : "absent");
            console.flush();
            console.read_key();
            return 0;
        },
        options);
    ASSERT_TRUE(pty.wait_for_text(1, "absent"));
    // Looks at the raw output, since a tracking request leaves no trace in the screen's text.
    EXPECT_THAT(pty.output(), ::testing::Not(::testing::HasSubstr("\x1b[?1003h")));
    pty.send("q");
    EXPECT_TRUE(pty.exits_with(0));
}

struct SizeCase {
    int columns;
    int rows;
    int screen_cols;
    int screen_rows;
};

TEST(QueryScreenSize, ColumnsAndRowsOfTheTerminal) {
    // 300 x 60 meets both limits: 300 columns become 255, and 60 - 1 = 59 lines become 29. With 30
    // rows, 30 - 1 is exactly 29.
    const SizeCase cases[] = {
        {80, 25, 80, 24}, {132, 30, 132, 29}, {300, 60, 255, 29}, {40, 10, 40, 9}};
    for (const SizeCase& c : cases) {
        harness::Options options;
        options.columns = c.columns;
        options.rows = c.rows;
        PtyScreen pty(
            [] {
                Console console = saver_console(0, 2);
                const ScreenSize size = query_screen_size(0, 2);
                std::string text =
                    std::to_string(size.cols) + "x" + std::to_string(size.rows) + "\r\n";
                console.write_bytes(text);
                return 0;
            },
            options);
        ASSERT_TRUE(pty.exits_with(0));
        EXPECT_EQ(pty.row_text(1),
                  std::to_string(c.screen_cols) + "x" + std::to_string(c.screen_rows));
    }
}

TEST(Guards, StandardOutputIsSilencedUntilTheGuardsGo) {
    PtyScreen pty([] {
        {
            // The inner block ends the guards' life before the second write; a leak of the first
            // would make the row "hidden shown".
            Guards guards(0, 2);
            (void)!write(STDOUT_FILENO, "hidden ", 7);
            raise(SIGINT);  // ignored while the guards are in place
        }
        (void)!write(STDOUT_FILENO, "shown", 5);
        return 0;
    });
    ASSERT_TRUE(pty.exits_with(0));
    EXPECT_EQ(pty.row_text(1), "shown");
}

}  // namespace
}  // namespace zk
