// ZKCUSTOM as a user meets it: the built program, copied beside a settings file in a
// temporary directory, on an 80x25 terminal whose screen is read back cell by cell. Most of
// it is one table of scripts: keys typed, the screens they lead to and the file afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "terminal/encoding.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"
#include "testing/screen_script.h"
#include "testing/zkcustom_steps.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::begins;
using harness::FileText;
using harness::Folder;
using harness::joined;
using harness::PtyScreen;
using harness::reads;
using harness::Script;
using harness::shows;
using harness::Step;
using harness::untouched_modes;
using harness::wraps;
namespace keys = harness::keys;
using namespace harness::zkcustom;

// CP932 with CR LF, as the files are on disk.
std::string settings_file(const std::vector<std::string>& utf8_lines) {
    std::string bytes;
    for (const std::string& line : utf8_lines) {
        bytes += sjis(line) + "\r\n";
    }
    return bytes;
}

const std::vector<std::string> prf_lines = {
    "Hi.Color=WHITE", "Hi.Beep=YES", "Hi.Mouse=YES", "Menu.Color=BLUE", "Menu.Title=表計算",
};

// prf_lines with one line changed, inserted or removed.
std::vector<std::string> prf_with(std::size_t at, const std::string& line) {
    std::vector<std::string> lines = prf_lines;
    lines[at] = line;
    return lines;
}
std::vector<std::string> prf_inserting(std::size_t at, const std::string& line) {
    std::vector<std::string> lines = prf_lines;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    return lines;
}

FileText prf(const std::vector<std::string>& lines = prf_lines) {
    return {"ZK.PRF", settings_file(lines)};
}

// A row of an item menu: the key from column 2, the value from column 29.
std::string item_row(const std::string& key, const std::string& value) {
    return " " + key + std::string(27 - key.size(), ' ') + value;
}

// Leaves the item menu with Escape, saves with Enter on the question's first answer, and
// ends the program from the group menu.
const std::vector<Step> save_and_quit = {
    to(escape, "保存しますか？"),
    to(enter, group_caption),
    {.keys = escape, .exit = 0},
};

// The header of the closing screen names the file, ending two columns before the last one.
testing::AssertionResult names_the_file(const PtyScreen& s, const Folder& dir) {
    const std::string path = header_path((dir / "ZK.PRF").string());
    const int width = static_cast<int>(path.size()) + 1;
    if (s.text_at(78 - static_cast<int>(path.size()), 3, width) == path + " ")
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "row 3 does not end with " << path;
}

void read_only(const Folder& dir) {
    fs::permissions(dir / "ZK.PRF", fs::perms::owner_read | fs::perms::group_read);
}
void owner_read_only(const Folder& dir) {
    fs::permissions(dir / "ZK.PRF", fs::perms::owner_read);
}
void writable_again(const Folder& dir) {
    fs::permissions(dir / "ZK.PRF", fs::perms::owner_write, fs::perm_options::add);
}

// The group Hi opened, its first item Color deleted (asked first), and the save question
// asked on leaving it, its first answer highlighted.
const std::vector<Step> delete_color_and_leave = {
    group_menu,
    to(enter, "Hi の項目を選択して下さい"),
    to("D", "Hi の Color を削除しますか？"),
    down_to(5),
    {.keys = enter, .rows = {begins(4, " Beep")}},
    {.keys = escape, .rows = {shows(2, "保存しますか？")}, .highlight = 4},
};

// After an answer that drops the edits: the group comes again from the file, as it was.
const std::vector<Step> read_anew_and_quit = {
    {.keys = enter, .rows = {shows(2, "Hi の項目を選択して下さい"), begins(4, " Color")}},
    to(escape, group_caption),
    {.keys = escape, .exit = 0, .files = {prf()}},
};

// A rename of Menu's second item Title left as it was brings the item menu back on the item,
// and Escape (nothing changed: no question) the group menu on the group.
const std::vector<Step> open_menu_and_rename_nothing = {
    {.keys = enter, .rows = {shows(2, "Menu の項目を選択して下さい")}, .highlight = 4},
    down_to(5),
    to("R", "Menu の Title の新名を指定して下さい"),
    {.keys = "\r", .rows = {shows(2, "Menu の項目を選択して下さい")}, .highlight = 5},
    {.keys = escape, .rows = {shows(2, group_caption)}, .highlight = 5},
};

// A click of the left button on a row, and the wheel turned once, as SGR reports.
std::string click(int row) {
    return keys::mouse_sgr(0, 10, row) + keys::mouse_sgr(0, 10, row, false);
}
const std::string wheel_up = keys::mouse_sgr(64, 10, 12);
const std::string wheel_down = keys::mouse_sgr(65, 10, 12);

// The mouse is reported while a menu waits, and only then.
testing::AssertionResult mouse_on(const PtyScreen& s, const Folder&) {
    if (s.mouse_reporting())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the mouse is not reported";
}
testing::AssertionResult mouse_off(const PtyScreen& s, const Folder&) {
    if (!s.mouse_reporting())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the mouse is still reported";
}

const Script scripts[] = {
    // In the menus a click moves the highlight, a click on the highlighted row chooses as
    // Enter does, and the wheel moves as Up and Down do; the text screens and the shell
    // after the end get no mouse reports.
    {"TheMouseMovesAndChoosesInTheMenus",
     {"P"},
     {prf()},
     {
         {.rows = {shows(2, group_caption)}, .highlight = 4, .also = mouse_on},
         {.keys = click(5), .highlight = 5},
         {.keys = click(5), .rows = {shows(2, "Menu の項目を選択して下さい")}, .highlight = 4},
         // Below the list, and with the right button on the highlighted row: nothing.
         {.keys = click(12) + keys::mouse_sgr(2, 10, 4) + wheel_down,
          .rows = {shows(2, "Menu の項目を選択して下さい")},
          .highlight = 5},
         {.keys = click(5),
          .rows = {shows(2, "Menu の Title の 文字列 を指定して下さい")},
          .also = mouse_off},
         {.keys = "\r",
          .rows = {shows(2, "Menu の項目を選択して下さい")},
          .highlight = 5,
          .also = mouse_on},
         {.keys = escape, .rows = {shows(2, group_caption)}, .highlight = 5},
         {.keys = wheel_up, .highlight = 4},
         {.keys = click(4), .rows = {shows(2, "Hi の項目を選択して下さい")}, .highlight = 4},
         {.keys = wheel_down, .highlight = 5},
         {.keys = click(5),
          .rows = {shows(2, "Hi の Beep の 出力の有無 を指定して下さい")},
          .highlight = 4},
         {.keys = wheel_down + wheel_down, .highlight = 5},
         {.keys = wheel_up + click(5), .highlight = 5},
         {.keys = click(5), .rows = {reads(5, item_row("Beep", "NO"))}, .highlight = 5},
         {.keys = escape,
          .rows = {shows(2, "グループ Hi は更新されました，保存しますか？")},
          .highlight = 4},
         {.keys = click(5) + click(4), .highlight = 4},
         to(click(4), group_caption),
         {.keys = escape, .exit = 0, .files = {prf(prf_with(1, "Hi.Beep=NO"))}, .also = mouse_off},
     }},
    {"ChoosingFromAListReplacesOneLineOfTheFile",
     {"P"},
     {prf()},
     {
         {.rows = {begins(2, group_caption), reads(4, " Hi"), reads(5, " Menu")}, .highlight = 4},
         {.keys = enter,
          .rows = {shows(2, "Hi の項目を選択して下さい"), reads(5, item_row("Beep", "YES"))}},
         down_to(5),
         {.keys = enter,
          .rows = {shows(2, "Hi の Beep の 出力の有無 を指定して下さい"), begins(4, " 出す"),
                   begins(5, " 出さない")}},
         down_to(5),
         {.keys = enter, .rows = {begins(2, "Hi の項目"), reads(5, item_row("Beep", "NO"))}},
         {.keys = escape,
          .rows = {shows(2, "グループ Hi は更新されました，保存しますか？"),
                   begins(4, " ZK.PRFに保存する"), begins(5, " 保存しない")},
          .highlight = 4},
         to(enter, group_caption),
         {.keys = escape,
          .exit = 0,
          .rows = {reads(2, "終了しました")},
          .cursor = harness::Position{1, 4},
          .files = {prf(prf_with(1, "Hi.Beep=NO"))},
          .also = names_the_file},
     }},
    {"DeletingAGroupAsksFirstAndThenRemovesItFromTheFileAtOnce",
     {"p"},
     {prf()},
     {
         group_menu,
         down_to(5),
         {.keys = "d",
          .rows = {shows(2, "グループ Menu を削除しますか？"), begins(4, " 削除しない")},
          .highlight = 4},
         {.keys = enter, .rows = {shows(2, group_caption), reads(5, " Menu")}, .files = {prf()}},
         to("D", "グループ Menu を削除しますか？"),
         down_to(5),
         {.keys = enter,
          .rows = {begins(2, group_caption), reads(5, "")},
          .files = {prf({prf_lines[0], prf_lines[1], prf_lines[2]})}},
         {.keys = escape, .exit = 0},
     }},
    {"AnInsertedGroupReachesTheFileWhenOpenedAndSaved",
     {"P"},
     {prf()},
     {
         group_menu,
         {.keys = "i",
          .rows = {shows(2, "挿入するグループ名を指定して下さい？"),
                   reads(4, " 挿入を取り消す場合は CRキー のみを押して下さい"),
                   reads(5, " 以下に挿入する文字列を指定して下さい"), reads(7, " >")}},
         {.keys = "Neu\r", .rows = {reads(5, " Neu"), reads(6, " Menu")}, .files = {prf()}},
         down_to(5),
         {.keys = enter,
          .rows = {shows(2, "Neu の項目を選択して下さい"), reads(4, item_row("Color", "WHITE"))}},
         to(escape, "グループ Neu は更新されました，保存しますか？"),
         to(enter, group_caption),
         {.keys = escape, .exit = 0, .files = {prf(prf_inserting(5, "Neu.Color=WHITE"))}},
     }},
    {"AnInsertedItemIsSavedWithTheValueQuestionMark",
     {"P"},
     {prf()},
     joined({
         open_hi_to_insert_an_item,
         {
             {.keys = "Extra\r", .rows = {reads(5, item_row("Extra", "?"))}},
         },
         save_and_quit,
         {{.files = {prf(prf_inserting(1, "Hi.Extra=?"))}}},
     })},
    {"RenamingShowsTheKeyScreenAndSavesTheNewKey",
     {"P"},
     {prf()},
     joined({
         {
             group_menu,
             down_to(5),
             to(enter, "Menu の項目を選択して下さい"),
             down_to(5),
             {.keys = "r",
              .rows = {shows(2, "Menu の Title の新名を指定して下さい"), reads(4, " 現在: Title"),
                       reads(5, " 変更: Title"),
                       reads(7, " 変更の文字列でよい場合は CRキー のみを押して下さい"),
                       reads(10, " 置換において文字列の一部に / を含める場合 \\/ で指定して下さい"),
                       reads(11, " 変更する場合は以下に新しい文字列を指定して下さい"),
                       reads(13, "      >")}},
             {.keys = "/T/Sub/\r", .rows = {shows(5, "変更: Subitle"), reads(4, " 現在: Title")}},
             {.keys = "\r", .rows = {begins(5, " Subitle")}},
         },
         save_and_quit,
         {{.files = {prf(prf_with(4, "Menu.Subitle=表計算"))}}},
     })},
    // Both ways of declining the save question drop the edits: "保存しない" and Escape.
    {"DecliningWithTheSecondAnswerLeavesTheFileAsItWas",
     {"P"},
     {prf()},
     joined({delete_color_and_leave, {down_to(5), to(enter, group_caption)}, read_anew_and_quit})},
    {"DecliningWithEscapeLeavesTheFileAsItWas",
     {"P"},
     {prf()},
     joined({delete_color_and_leave, {to(escape, group_caption)}, read_anew_and_quit})},
    {"MenuFilesEditEveryItemAsText",
     {"menu"},
     {{"ZK.MNU", settings_file({"Menu.Color=BLUE"})}},
     {
         group_menu,
         to(enter, "Menu の項目を選択して下さい"),
         {.keys = enter,
          .rows = {shows(2, "Menu の Color の 文字列 を指定して下さい"), reads(4, " 現在: BLUE"),
                   reads(7, " 変更: BLUE"),
                   reads(10, " 変更の文字列でよい場合は CRキー のみを押して下さい"),
                   reads(14, " 変更する場合は以下に新しい文字列を指定して下さい"),
                   reads(16, "      >")},
          .cursor = harness::Position{8, 16}},
         {.keys = "/BL/表/\r", .rows = {shows(7, "変更: 表UE")}},
         to("\r", "Menu の項目を選択して下さい"),
         {.keys = escape, .rows = {shows(4, "ZK.MNUに保存する")}},
         to(enter, group_caption),
         {.keys = escape, .exit = 0, .files = {{"ZK.MNU", settings_file({"Menu.Color=表UE"})}}},
     }},
    // The line is edited as it is shown: Backspace takes a whole double-byte character.
    {"BackspaceOverJapaneseGivesTheKeyThatWasShown",
     {"P"},
     {prf()},
     joined({
         open_hi_to_insert_an_item,
         {
             {.keys = "日本語", .rows = {shows(7, ">日本語")}},
             {.keys = std::string(keys::backspace) + std::string(keys::backspace) + "X",
              .rows = {reads(7, " >日X")},
              .cursor = harness::Position{6, 7}},
             {.keys = enter, .rows = {reads(5, " 日X                        ?")}},
         },
         save_and_quit,
         {{.files = {prf(prf_inserting(1, "Hi.日X=?"))}}},
     })},
    // Home, End and Left move in the typed line; Up fetches the working copy to mend it in
    // place; a character that Shift-JIS lacks is refused as it is typed, with a bell and a
    // note.
    {"TheTypedLineIsEditedInPlace",
     {},
     {{"ZK.DEF", settings_file({"Menu.Title=abc"})}},
     joined({
         {
             group_menu,
             to(enter, "Menu の項目を選択して下さい"),
             {.keys = enter,
              .rows = {shows(2, "Menu の Title の 文字列 を指定して下さい")},
              .cursor = harness::Position{8, 16}},
             {.keys = "x😀",
              .rows = {shows(18, "「😀」は Shift-JIS にない文字のため入力できません")},
              .bells = 1},
             {.keys = "ab" + std::string(keys::left) + "c" + std::string(keys::home) + "<" +
                      std::string(keys::end) + ">" + std::string(keys::tab),
              .rows = {shows(16, "      ><xacb>")},
              .cursor = harness::Position{14, 16}},
             {.keys = enter,
              .rows = {shows(7, "変更: <xacb>"), reads(16, "      >"), reads(18, "")}},
             {.keys = std::string(keys::up), .rows = {shows(16, "      ><xacb>")}},
             {.keys = std::string(keys::home) + std::string(keys::del) + std::string(keys::end) +
                      std::string(keys::backspace) + "\r",
              .rows = {shows(7, "変更: xacb")}},
             to("\r", "Menu の項目を選択して下さい"),
         },
         save_and_quit,
         {{.files = {{"ZK.DEF", settings_file({"Menu.Title=xacb"})}}}},
     })},
    // A terminal's answers (OSC, DCS and APC strings, a cursor position report, device
    // attributes) and mouse reports still on their way (X10, SGR) that come while a line is
    // typed are no keys: the value stored is what was typed around them.
    {"TerminalAnswersAndMouseReportsNeverReachTheLine",
     {},
     {{"ZK.DEF", settings_file({"Menu.Title=abc"})}},
     joined({
         {
             group_menu,
             to(enter, "Menu の項目を選択して下さい"),
             to(enter, "Menu の Title の 文字列 を指定して下さい"),
             {.keys = "ab", .rows = {shows(16, ">ab")}},
             {.keys = "\x1b]11;rgb:0000/0000/0000\x07"
                      "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"
                      "\x1bP1$r0m\x1b\\"
                      "\x1b_Gi=1;OK\x1b\\"
                      "\x1b[16;9R"
                      "\x1b[?64;1;2c"
                      "\x1b[M !!\x1b[M#!!" +
                      click(16) + wheel_up + "cd",
              .rows = {reads(16, "      >abcd")},
              .cursor = harness::Position{12, 16}},
             {.keys = enter, .rows = {shows(7, "変更: abcd")}},
             to("\r", "Menu の項目を選択して下さい"),
         },
         save_and_quit,
         {{.files = {{"ZK.DEF", settings_file({"Menu.Title=abcd"})}}}},
     })},
    // A default xterm sends Alt-D as "ä", Alt-B as "â" and Alt-Backspace as "ÿ": in a menu
    // they do nothing (no "D"), in a line they edit by word; "°", which Shift-JIS has, is typed.
    {"XtermsEightBitAltKeys",
     {},
     {{"ZK.DEF", settings_file({"Menu.Title=abc"})}},
     {
         {.keys = "ä", .rows = {shows(2, group_caption)}},
         {.keys = enter, .rows = {shows(2, "Menu の項目を選択して下さい")}},
         to(enter, "Menu の Title の 文字列 を指定して下さい"),
         {.keys = "one two", .rows = {shows(16, ">one two")}},
         {.keys = "âX", .rows = {reads(16, "      >one Xtwo")}},
         {.keys = "ÿ°", .rows = {reads(16, "      >one ° two")}, .bells = 0},
     }},
    {"AnOpenedGroupStartsOnItsFirstItemAndTheMenuComesBackOnIt",
     {"P"},
     {prf()},
     joined(
         {{group_menu, down_to(5)}, open_menu_and_rename_nothing, open_menu_and_rename_nothing})},
    // A later edit that changes nothing (a rename left as it was, the same choice again) does
    // not take back an earlier change: the save question is still asked.
    {"AnEditThatChangesNothingKeepsAnEarlierChange",
     {"P"},
     {prf()},
     {
         group_menu,
         to(enter, "Hi の項目を選択して下さい"),
         down_to(5),
         to(enter, "Hi の Beep の 出力の有無 を指定して下さい"),
         down_to(5),
         {.keys = enter, .rows = {begins(2, "Hi の項目"), reads(5, item_row("Beep", "NO"))}},
         to("R", "Hi の Beep の新名を指定して下さい"),
         to("\r", "Hi の項目を選択して下さい"),
         // On the value it has: 出さない.
         {.keys = enter,
          .rows = {shows(2, "Hi の Beep の 出力の有無 を指定して下さい")},
          .highlight = 5},
         to(enter, "Hi の項目を選択して下さい"),
         to(escape, "グループ Hi は更新されました，保存しますか？"),
         to(enter, group_caption),
         {.keys = escape, .exit = 0, .files = {prf(prf_with(1, "Hi.Beep=NO"))}},
     }},
    {"AMissingFileIsReportedBelowTheClosingScreen",
     {"x"},
     {},
     {{.exit = 1,
       .rows = {reads(2, "終了しました"),
                wraps(4, "Can't open @DIR@/ZK.DEF: " + std::string(std::strerror(ENOENT)))}}}},
    // A save that fails keeps the edits: the question comes again, and once the cause is
    // mended the group is saved. The failure stays below the closing screen.
    {"AFailedSaveAsksAgainAndKeepsTheEdits",
     {"P"},
     {prf()},
     {
         group_menu,
         to(enter, "Hi の項目を選択して下さい"),
         to("R", "の新名を指定して下さい"),
         {.keys = "Colour\r", .rows = {shows(5, "変更: Colour")}},
         to("\r", "Hi の項目を選択して下さい"),
         to(escape, "保存しますか？"),
         {.keys = enter,
          .rows = {shows(2, "ファイルの読み書きに失敗しました"), begins(5, " Can't write ")},
          .also = failure_shows("Can't write @DIR@/ZK.PRF: read-only file")},
         {.keys = " ",
          .rows = {shows(2, "グループ Hi は更新されました，保存しますか？")},
          .highlight = 4,
          .files = {prf()}},
         {.first = writable_again, .keys = enter, .rows = {shows(2, group_caption)}},
         {.keys = escape,
          .exit = 1,
          .rows = {reads(2, "終了しました"), wraps(4, "Can't write @DIR@/ZK.PRF: read-only file")},
          .files = {prf(prf_with(0, "Hi.Colour=WHITE"))}},
     },
     read_only},
    // Declining the question that comes again drops the edits, as a first "no" does.
    {"AFailedSaveCanStillBeDeclined",
     {"P"},
     {prf()},
     joined({
         delete_color_and_leave,
         {
             {.keys = enter, .rows = {begins(5, " Can't write ")}},
             to(" ", "保存しますか？"),
             to(escape, group_caption),
             {.first = writable_again,
              .keys = enter,
              .rows = {shows(2, "Hi の項目を選択して下さい"), begins(4, " Color")}},
             to(escape, group_caption),
             {.keys = escape, .exit = 1, .files = {prf()}},
         },
     }),
     owner_read_only},
    {"AGroupThatCouldNotBeDeletedStaysInTheMenu",
     {"P"},
     {prf()},
     {
         group_menu,
         down_to(5),
         to("D", "グループ Menu を削除しますか？"),
         down_to(5),
         {.keys = enter, .rows = {begins(5, " Can't write ")}},
         {.keys = " ",
          .rows = {shows(2, group_caption), reads(5, " Menu")},
          .highlight = 5,
          .files = {prf()}},
     },
     owner_read_only},
};

class ZkcustomScripts : public ::testing::TestWithParam<Script> {};

TEST_P(ZkcustomScripts, RunAsWritten) {
    harness::ProgramFolder program(ZKCUSTOM_PATH, "zkcustom_e2e");
    EXPECT_TRUE(harness::run_script(program, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Zkcustom, ZkcustomScripts, ::testing::ValuesIn(scripts),
                         [](const auto& info) { return std::string(info.param.name); });

class Zkcustom : public ::testing::Test {
  protected:
    harness::ProgramFolder program_{ZKCUSTOM_PATH, "zkcustom_e2e"};
    fs::path dir_ = program_.path();
};

// Ctrl-C and Ctrl-\ end the program in a menu and at a line prompt, with the terminal's modes
// given back, the file untouched and the cursor below the screen: the terminal scrolled the
// banner away to make room for the shell's prompt.
TEST_F(Zkcustom, CtrlCEndsTheProgramWithTheTerminalGivenBack) {
    const termios before = untouched_modes();
    write_file(dir_ / "ZK.PRF", settings_file(prf_lines));
    struct Case {
        std::string keys;  // to reach the place where the key is typed
        std::string caption;
        std::string typed;  // typed there before it
        std::string key;
    };
    for (const Case& c :
         {Case{"", group_caption, "", std::string(keys::ctrl_c)},
          Case{"i", "挿入するグループ名を指定して下さい？", "Neu", std::string(keys::ctrl_c)},
          Case{"", group_caption, "", keys::ctrl('\\')},
          Case{"i", "挿入するグループ名を指定して下さい？", "Neu", keys::ctrl('\\')}}) {
        PtyScreen& s = program_.start({"P"});
        ASSERT_TRUE(s.wait_for_text(2, group_caption));
        s.send(c.keys);
        ASSERT_TRUE(s.wait_for_text(2, c.caption));
        s.send(c.typed);
        if (!c.typed.empty()) {
            ASSERT_TRUE(s.wait_for_text(7, ">" + c.typed));
        }
        s.send(c.key);
        EXPECT_TRUE(s.killed_by(SIGINT)) << c.caption;
        EXPECT_TRUE(harness::same_modes(before, s.terminal_modes())) << c.caption;
        EXPECT_EQ(s.cursor(), (harness::Position{1, 25})) << s.dump();
        EXPECT_EQ(s.row_text(25), "");
        EXPECT_TRUE(s.row_text(1).starts_with(c.caption)) << s.dump();
        EXPECT_FALSE(s.mouse_reporting()) << c.caption;
    }
    EXPECT_EQ(file_bytes(dir_ / "ZK.PRF"), settings_file(prf_lines));
}

// What another program writes on the terminal (a background job, the shell's "Stopped"),
// and the modes it leaves behind.
void scribble(PtyScreen& s, std::string_view modes = "") {
    const std::string terminal = "/proc/" + std::to_string(s.pid()) + "/fd/1";
    const int fd = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0) << terminal;
    const std::string noise =
        "\x1b[2J\x1b[3;5H[1]+  Stopped  ZKCUSTOM\x1b[12;1H$ fg" + std::string(modes);
    ASSERT_EQ(::write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    ::close(fd);
    ASSERT_TRUE(s.wait_for_text(3, "Stopped"));
}

// Rows 1 to 25, the customizer's screen on a terminal of any size; the rows below it empty.
std::string screen_rows(const PtyScreen& s) {
    std::string text;
    for (int row = 1; row <= s.rows(); ++row) {
        const std::string line = s.row_text(row);
        if (row > 25 && !line.empty())
            return "<row " + std::to_string(row) + " is not empty>";
        if (row <= 25)
            text += line + "\n";
    }
    return text;
}

// Ctrl-L, a new window size and a return from a stop each draw the screen anew, in a menu
// and on a text screen with a line half typed; the layout stays 80 x 25 at the top left.
// Ctrl-L also undoes the modes another program left.
TEST_F(Zkcustom, TheScreenIsDrawnAnewAfterSomethingWroteOverIt) {
    write_file(dir_ / "ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = program_.start({"P"});
    ASSERT_TRUE(harness::run_steps(s, {group_menu, down_to(5)}, dir_));
    const std::string menu = screen_rows(s);
    const auto redraw_with = [&](const std::function<void()>& ask, const std::string& shown,
                                 harness::Position cursor) {
        scribble(s);
        ask();
        EXPECT_TRUE(s.wait_until([&](const PtyScreen& sc) { return screen_rows(sc) == shown; }));
        EXPECT_EQ(s.cursor(), cursor);
    };
    redraw_with([&] { s.send(keys::ctrl('l')); }, menu, {1, 5});
    ASSERT_TRUE(harness::run_steps(s, {{.highlight = 5}}, dir_));
    redraw_with([&] { s.resize(100, 30); }, menu, {1, 5});
    redraw_with([&] { s.send_signal(SIGCONT); }, menu, {1, 5});
    s.resize(80, 25);

    ASSERT_TRUE(harness::run_steps(s,
                                   {to(enter, "Menu の項目を選択して下さい"),
                                    down_to(5),
                                    to(enter, "Menu の Title の 文字列 を指定して下さい"),
                                    {.keys = "ab", .rows = {shows(16, "      >ab")}}},
                                   dir_));
    const std::string text_screen = screen_rows(s);
    redraw_with([&] { s.send(keys::ctrl('l')); }, text_screen, {10, 16});
    redraw_with([&] { s.send_signal(SIGCONT); }, text_screen, {10, 16});
    redraw_with([&] { s.resize(90, 40); }, text_screen, {10, 16});
    // Ctrl-L first puts right what the other program left: a scroll region, origin mode,
    // insert mode, a hidden cursor and colours.
    redraw_with(
        [&] {
            scribble(s, "\x1b[5;15r\x1b[?6h\x1b[4h\x1b[?25l\x1b[1;31m");
            s.send(keys::ctrl('l'));
        },
        text_screen, {10, 16});
    EXPECT_TRUE(s.cursor_visible());
    EXPECT_EQ(s.cell(1, 1).fg, -1);
    EXPECT_FALSE(s.cell(1, 1).bold);
    // Typed in front of the line, the row is written over, not pushed aside.
    s.send(std::string(keys::home) + "x");
    ASSERT_TRUE(s.wait_for_text(16, "      >xab"));
    EXPECT_EQ(s.row_text(16), "      >xab");
    s.send(std::string(keys::end) + "c\r");  // the line goes on where it was
    ASSERT_TRUE(s.wait_for_text(7, "変更: xabc"));
}

// As a shell with job control runs a program: in a process group of its own, given the
// terminal. When the job stops, the shell takes the terminal back and says "[stopped PID]";
// a line typed to it then gives the job the terminal again and continues it, as fg does. The
// job says "[job PID]" before it starts; the shell's status is the job's.
int job_control_shell(const std::string& path, const std::vector<std::string>& args) {
    const auto say = [](const std::string& text) {
        return ::write(STDOUT_FILENO, text.data(), text.size()) ==
               static_cast<ssize_t>(text.size());
    };
    std::signal(SIGTTOU, SIG_IGN);  // to hand the terminal on while not in the foreground
    const pid_t job = ::fork();
    if (job < 0)
        return 126;
    if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        std::signal(SIGTTOU, SIG_DFL);
        std::vector<char*> argv = {const_cast<char*>(path.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (say("[job " + std::to_string(::getpid()) + "]\n"))
            ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(STDIN_FILENO, job);
    for (;;) {
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) != job)
            return 126;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (!WIFSTOPPED(status))
            return 128 + WTERMSIG(status);
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        if (!say("[stopped " + std::to_string(job) + "]\n"))
            return 126;
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        ::tcsetpgrp(STDIN_FILENO, job);
        ::kill(-job, SIGCONT);
    }
}

// The state letter of /proc/PID/stat (R, S, T ...); '?' when there is no such process.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Ctrl-Z, and SIGTSTP sent to the job's group, stop the program for the shell: stopped for
// real, the terminal in its own modes, no mouse reports, the cursor below the screen; on fg
// its modes come back and the screen the shell wrote over is drawn anew, in a menu and with
// a line half typed.
TEST_F(Zkcustom, CtrlZStopsItForTheShellAndFgBringsItBack) {
    write_file(dir_ / "ZK.PRF", settings_file(prf_lines));
    PtyScreen s([path = program_.program()] { return job_control_shell(path, {"P"}); },
                program_.options());
    ASSERT_TRUE(harness::run_steps(s, {group_menu, down_to(5)}, dir_));
    const std::size_t announced = s.output().find("[job ");
    ASSERT_NE(announced, std::string::npos);
    const pid_t job = std::stoi(s.output().substr(announced + 5));
    const termios raw = s.terminal_modes();
    const auto stop_and_go_on = [&](const std::function<void()>& stop, bool mouse) {
        const std::string shown = screen_rows(s);
        const harness::Position cursor = s.cursor();
        const std::size_t from = s.output().size();
        const std::string stopped = "[stopped " + std::to_string(job) + "]";
        stop();
        ASSERT_TRUE(s.wait_until(
            [&](const PtyScreen& sc) {
                return sc.output_since(from).find(stopped) != std::string::npos;
            },
            harness::default_timeout, stopped));
        EXPECT_EQ(process_state(job), 'T');
        // The shell's line went below the screen, which scrolled up to make room.
        EXPECT_EQ(s.row_text(24), stopped) << s.dump();
        EXPECT_TRUE(harness::same_modes(untouched_modes(), s.terminal_modes()));
        EXPECT_FALSE(s.mouse_reporting());
        EXPECT_TRUE(s.cursor_visible());
        s.send("fg\r");
        EXPECT_TRUE(s.wait_until([&](const PtyScreen& sc) { return screen_rows(sc) == shown; }));
        EXPECT_EQ(s.cursor(), cursor);
        EXPECT_TRUE(harness::same_modes(raw, s.terminal_modes()));
        EXPECT_EQ(s.mouse_reporting(), mouse);
        EXPECT_NE(process_state(job), 'T');
    };
    stop_and_go_on([&] { s.send(keys::ctrl('z')); }, true);
    ASSERT_TRUE(harness::run_steps(s, {{.highlight = 5}}, dir_));

    ASSERT_TRUE(harness::run_steps(s,
                                   {to(enter, "Menu の項目を選択して下さい"),
                                    down_to(5),
                                    to(enter, "Menu の Title の 文字列 を指定して下さい"),
                                    {.keys = "ab", .rows = {shows(16, "      >ab")}}},
                                   dir_));
    stop_and_go_on([&] { ASSERT_EQ(::kill(-job, SIGTSTP), 0); }, false);
    EXPECT_TRUE(harness::run_steps(s,
                                   {{.keys = "c\r", .rows = {shows(7, "変更: abc")}},
                                    to("\r", "Menu の項目を選択して下さい"),
                                    to(escape, "保存しますか？"),
                                    to(escape, group_caption),
                                    {.keys = escape, .exit = 0, .files = {prf()}}},
                                   dir_));
}

TEST_F(Zkcustom, EndOfInputInAMenuEndsTheProgram) {
    write_file(dir_ / "ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = program_.start({"P"});
    ASSERT_TRUE(harness::run_steps(s, {group_menu, to(enter, "Hi の項目を選択して下さい")}, dir_));
    s.hang_up();
    ASSERT_TRUE(s.wait_for_exit());
    EXPECT_EQ(file_bytes(dir_ / "ZK.PRF"), settings_file(prf_lines));
}

TEST_F(Zkcustom, AProgramPathTooShortIsAUsageError) {
    fs::rename(dir_ / "ZKCUSTOM", dir_ / "ZK");
    harness::Options options;
    options.working_directory = dir_;
    PtyScreen s(harness::Program{(dir_ / "ZK").string(), {}, ""}, options);
    ASSERT_TRUE(s.exits_with(2));
    EXPECT_TRUE(s.shows_lines(1, {"ZKCUSTOM: the program path " + (dir_ / "ZK").string() +
                                  " is too short to name its settings file"}));
}

}  // namespace
}  // namespace zk
