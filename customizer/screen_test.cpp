#include "customizer/screen.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "terminal/console.h"
#include "terminal/encoding.h"
#include "terminal/terminal_modes.h"
#include "testing/memory_screen.h"
#include "testing/pty_screen.h"

namespace zk {
namespace {

using harness::MemoryScreen;
using harness::PtyScreen;
namespace keys = harness::keys;

// The screen for the settings path on a console in memory (UTF-8); the body draws, then the
// screen waits for a key.
template <typename Body>
MemoryScreen draw_on_screen(Body body, std::string settings_path = "ZK.DEF") {
    return MemoryScreen([body, settings_path](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        Screen screen(console, settings_path);
        body(screen);
        console.flush();
        screen.read_key();
        return 0;
    });
}

// The same as the customizer sets it up, for the locale: in a child on the pty, raw mode with
// signals, a console on 0 and 1 with the locale's character set.
template <typename Body>
PtyScreen draw_on_pty(Body body, std::string settings_path, harness::Options options) {
    return PtyScreen(
        [body, settings_path] {
            TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
            if (!modes.enter_raw_mode(true))
                return 99;
            Console console(ConsoleOptions{}, TerminalEncoding::from_locale());
            Screen screen(console, settings_path);
            body(screen);
            console.flush();
            screen.read_key();
            return 0;
        },
        options);
}

std::string dashes(int n) {
    return std::string(static_cast<std::size_t>(n), '-');
}

TEST(BannerAndRule, ReachColumn79) {
    // The text before the dashes takes 22 columns with its closing blank, and 22 + 57 = 79.
    EXPECT_EQ(banner_line, "--- ZKCUSTOM/FM 1.00d " + dashes(57) + "\n");
    EXPECT_EQ(rule_line, dashes(79));
}

struct HeaderCase {
    const char* name;
    std::string path;
    // 77 minus the shown path's width in columns: a path of 15 columns has its blank in column 62
    // and itself fills 63 to 77.
    int blank_column;   // the blank before the path
    std::string shown;  // the path as row 3 shows it
};

class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, FramesThePathWithItsLastCharacterInColumn77) {
    const HeaderCase c = GetParam();
    MemoryScreen display =
        draw_on_screen([](Screen& screen) { screen.draw_header(sjis("グループの選択")); }, c.path);
    ASSERT_TRUE(display.wait_for_text(3, c.shown));
    EXPECT_EQ(display.row_text(1), banner_line.substr(0, 79));
    EXPECT_EQ(display.row_text(2), "グループの選択");
    EXPECT_EQ(display.row_text(3), dashes(c.blank_column - 1) + " " + c.shown + " -");
    EXPECT_EQ(display.cell(c.blank_column, 3).text, " ");
    EXPECT_EQ(display.cell(78, 3).text, " ");
    EXPECT_EQ(display.cell(79, 3).text, "-");
    EXPECT_EQ(display.row_text(4), "");  // nothing wrapped onto the next row
}

// 1 + 64 + 11 = 76 columns, the widest path shown whole. The next one has 100, so its first 24
// characters are dropped.
const std::string path_76 = "/" + std::string(64, 'd') + "/dir/ZK.PRF";
const std::string path_100 = "/" + std::string(88, 'd') + "/dir/ZK.PRF";

INSTANTIATE_TEST_SUITE_P(
    Paths, Header,
    testing::Values(HeaderCase{"Path15", "C:\\TOOLS\\ZK.DEF", 62, "C:\\TOOLS\\ZK.DEF"},
                    HeaderCase{"Path76", path_76, 1, path_76},
                    HeaderCase{"PathTooWideShowsItsTail", path_100, 1, path_100.substr(24)},
                    // 19 columns in 23 bytes: measured in columns, not bytes.
                    HeaderCase{"WidePath", "/home/ユーザ/ZK.PRF", 58, "/home/ユーザ/ZK.PRF"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A caption wider than the row would wrap onto row 3 and push the rule down: it is cut
// within 79 columns at a character boundary.
TEST(HeaderCaption, WiderThanTheRowIsCutAtACharacter) {
    std::string wide = "x";
    for (int i = 0; i < 40; ++i)
        wide += "あ";
    MemoryScreen display =
        draw_on_screen([wide](Screen& screen) { screen.draw_header(sjis(wide)); }, "/zk/ZK.DEF");
    ASSERT_TRUE(display.wait_for_text(3, "/zk/ZK.DEF"));
    EXPECT_EQ(display.row_text(2), wide.substr(0, 1 + 39 * 3));
    EXPECT_EQ(display.row_text(3), dashes(66) + " /zk/ZK.DEF -");
    EXPECT_EQ(display.row_text(4), "");
}

class CaptionLocale : public testing::TestWithParam<const char*> {};

TEST_P(CaptionLocale, JapaneseCaptionAtItsColumns) {
    harness::Options options;
    options.env = {{"LC_ALL", GetParam()}};
    PtyScreen pty = draw_on_pty(
        [](Screen& screen) {
            screen.draw_header(sjis("終了しました"));
            screen.move_cursor(14, 2);
            screen.write_bytes("|");
        },
        "ZK.PRF", options);
    ASSERT_TRUE(pty.wait_for_text(2, "|"));
    EXPECT_EQ(pty.row_text(2), "終了しました |");
    EXPECT_EQ(pty.cell(1, 2).text, "終");
    EXPECT_EQ(pty.cell(11, 2).text, "た");
    EXPECT_EQ(pty.cell(11, 2).width, 2);
}

INSTANTIATE_TEST_SUITE_P(Locales, CaptionLocale, testing::Values("C", "C.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so "C.UTF-8" cannot be used as it stands.
                             return std::string(info.index == 0 ? "C" : "Utf8");
                         });

TEST(ClearScreen, HeaderStartsAtTheTopWhereverTheCursorWas) {
    MemoryScreen display = draw_on_screen([](Screen& screen) {
        screen.draw_header(sjis("一回目"));
        screen.move_cursor(40, 20);
        screen.write_bytes("old text");
        screen.draw_header(sjis("二回目"));
    });
    ASSERT_TRUE(display.wait_for_text(2, "二回目"));
    EXPECT_EQ(display.row_text(1), banner_line.substr(0, 79));
    EXPECT_EQ(display.row_text(20), "");
}

TEST(MoveCursor, RowFirstAndAttributesReset) {
    MemoryScreen display = draw_on_screen([](Screen& screen) {
        screen.move_cursor_reverse(5, 10);
        screen.write_bytes("abc");
        screen.move_cursor(1, 11);
        screen.write_bytes("x");
    });
    ASSERT_TRUE(display.wait_for_text(11, "x"));
    EXPECT_NE(display.output().find("\x1b[10;5H\x1b[0m\x1b[7mabc\x1b[11;1H\x1b[0mx"),
              std::string::npos);
    EXPECT_TRUE(display.cell(5, 10).reverse);
    EXPECT_EQ(display.cell(5, 10).text, "a");
    EXPECT_FALSE(display.cell(1, 11).reverse);
}

// Shows every command as two hex digits, until "Q".
void show_commands(Screen& screen) {
    screen.write_bytes("commands:");
    while (true) {
        const std::uint8_t command = screen.read_command();
        if (command == 'Q' || screen.console().input_ended())
            break;
        char text[4];
        std::snprintf(text, sizeof text, " %02X", command);
        screen.write_bytes(text);
        screen.console().flush();
    }
}

struct CommandCase {
    std::string_view key;
    // Two digits per command, or empty for a key that must produce nothing.
    const char* command;
};

TEST(ReadCommand, KeysBecomeCommands) {
    MemoryScreen display = draw_on_screen(show_commands);
    ASSERT_TRUE(display.wait_for_text("commands:"));
    const CommandCase cases[] = {
        {keys::up, "42"},
        {keys::down, "46"},
        {keys::left, "42"},
        {keys::right, "46"},
        {keys::page_up, "50"},
        {keys::page_down, "4E"},
        {keys::shift_up, "50"},
        {keys::ctrl_down, "4E"},
        {keys::ctrl_up, "50"},
        {keys::up_ss3, "42"},
        {keys::down_ss3, "46"},
        {keys::ctrl_j, "46"},
        {keys::ctrl_k, "42"},
        {keys::enter, "0D"},
        {"d", "44"},
        {"b", "42"},
        {"i", "49"},
        {"r", "52"},
        {keys::home, ""},
        {keys::end, ""},
        {"\x7f", "7F"},
        {"\x82\xa0", "82 A0"},
    };
    std::string keys_sent;
    std::string expected = "commands:";
    for (const CommandCase& c : cases) {
        keys_sent += c.key;
        if (*c.command)
            expected += std::string(" ") + c.command;
    }
    display.send(keys_sent);
    ASSERT_TRUE(display.wait_for_text(1, expected));
    EXPECT_EQ(display.row_text(1), expected);
}

TEST(ReadCommand, EscapeAloneIsReturnedEscapeWithBytesBehindItIsDropped) {
    MemoryScreen display = draw_on_screen(show_commands);
    ASSERT_TRUE(display.wait_for_text("commands:"));
    display.send(keys::escape);
    ASSERT_TRUE(display.wait_for_text(1, "commands: 1B"));
    // An unknown key, and ESC typed ahead with other keys: all dropped, the wait goes on.
    display.send(std::string(keys::f5) +
                 "\x1b"
                 "dd"
                 "\x1b["
                 "\x1bOx");
    // A key sent right behind them may be read with them and dropped too: send until one
    // gets through. Nothing but "R" may show.
    bool through = false;
    for (int i = 0; i < 20 && !through; ++i) {
        display.send("r");
        through = display.wait_for_text(1, "commands: 1B 52", std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(through);
    std::string row = display.row_text(1);
    row.erase(0, std::string("commands: 1B").size());
    for (std::size_t at = 0; at < row.size(); at += 3)
        EXPECT_EQ(row.substr(at, 3), " 52") << row;
    display.send("qx");  // "q" ends the loop, "x" the wait behind it
    EXPECT_TRUE(display.exits_with(0));
}

}  // namespace
}  // namespace zk
