// ZKCUSTOM as a user meets it: the built program, copied beside a settings file in a
// temporary directory, on an 80x25 terminal whose screen is read back cell by cell.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "settings/file_open.h"
#include "terminal/encoding.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::PtyScreen;
using harness::untouched_modes;
namespace keys = harness::keys;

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

class Zkcustom : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        fs::copy_file(ZKCUSTOM_PATH, dir_ / "ZKCUSTOM");
    }
    void TearDown() override { screen_.reset(); }

    void write_settings(const std::string& name, const std::string& bytes) {
        write_file(dir_ / name, bytes);
    }
    std::string settings(const std::string& name) {
        return read_settings_file(dir_ / name).value_or("<missing>");
    }

    PtyScreen& start(std::vector<std::string> args = {}) {
        harness::Options options;
        options.env = {{"LC_ALL", "C.UTF-8"}};
        options.unset_env = {"ZK_FOLDER"};
        options.working_directory = dir_;
        screen_.emplace(harness::Program{(dir_ / "ZKCUSTOM").string(), std::move(args), ""},
                        options);
        return *screen_;
    }

    // The name in column 2 of the row stands in reverse video: the selector's highlight.
    ::testing::AssertionResult highlighted(int row) {
        return screen_->wait_until([row](const PtyScreen& s) { return s.cell(2, row).reverse; },
                                   harness::default_timeout,
                                   "highlight on row " + std::to_string(row));
    }

    // Moves the highlight down from row `from` to row `to`, one key at a time.
    void move_down(int from, int to) {
        for (int row = from; row < to; ++row) {
            screen_->send(keys::down);
            ASSERT_TRUE(highlighted(row + 1));
        }
    }

    // Leaves the item menu with Escape, saves with Enter on the question's first answer, and
    // ends the program from the group menu.
    ::testing::AssertionResult save_and_quit() {
        PtyScreen& s = *screen_;
        s.send(keys::escape);
        if (auto asked = s.wait_for_text(2, "保存しますか？"); !asked)
            return asked;
        s.send(keys::enter);
        if (auto back = s.wait_for_text(2, "カスタマイズするグループを選択して下さい"); !back)
            return back;
        s.send(keys::escape);
        return s.exits_with(0);
    }

    ScratchDirectory scratch_{"zkcustom_e2e"};
    fs::path dir_ = scratch_.path();
    std::optional<PtyScreen> screen_;
};

constexpr std::string_view group_caption = "カスタマイズするグループを選択して下さい";

TEST_F(Zkcustom, ChoosingFromAListReplacesOneLineOfTheFile) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    EXPECT_EQ(s.text_at(1, 2, 40), std::string(group_caption));
    EXPECT_EQ(s.row_text(4), " Hi");
    EXPECT_EQ(s.row_text(5), " Menu");
    ASSERT_TRUE(highlighted(4));

    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    EXPECT_EQ(s.text_at(2, 5, 4), "Beep");
    EXPECT_EQ(s.text_at(29, 5, 3), "YES");
    move_down(4, 5);

    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の Beep の 出力の有無 を指定して下さい"));
    EXPECT_EQ(s.text_at(2, 4, 4), "出す");
    EXPECT_EQ(s.text_at(2, 5, 8), "出さない");
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) {
        return sc.row_text(2).starts_with("Hi の項目") && sc.text_at(29, 5, 3) == "NO ";
    }));

    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "グループ Hi は更新されました，保存しますか？"));
    EXPECT_EQ(s.text_at(2, 4, 16), "ZK.PRFに保存する");
    EXPECT_EQ(s.text_at(2, 5, 10), "保存しない");
    ASSERT_TRUE(highlighted(4));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));

    EXPECT_EQ(s.row_text(2), "終了しました");
    std::string path = (dir_ / "ZK.PRF").string();
    EXPECT_EQ(s.text_at(78 - static_cast<int>(path.size()), 3, static_cast<int>(path.size()) + 1),
              path + " ");
    EXPECT_EQ(s.cursor(), (harness::Position{1, 4}));
    std::vector<std::string> expected = prf_lines;
    expected[1] = "Hi.Beep=NO";
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

TEST_F(Zkcustom, DeletingAGroupAsksFirstAndThenRemovesItFromTheFileAtOnce) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"p"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    move_down(4, 5);

    s.send("d");
    ASSERT_TRUE(s.wait_for_text(2, "グループ Menu を削除しますか？"));
    EXPECT_EQ(s.text_at(2, 4, 10), "削除しない");
    ASSERT_TRUE(highlighted(4));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    EXPECT_EQ(s.row_text(5), " Menu");
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));

    s.send("D");
    ASSERT_TRUE(s.wait_for_text(2, "グループ Menu を削除しますか？"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) {
        return sc.row_text(2).starts_with(group_caption) && sc.row_text(5).empty();
    }));
    EXPECT_EQ(settings("ZK.PRF"), settings_file({prf_lines[0], prf_lines[1], prf_lines[2]}));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
}

TEST_F(Zkcustom, AnInsertedGroupReachesTheFileWhenOpenedAndSaved) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send("i");
    ASSERT_TRUE(s.wait_for_text(2, "挿入するグループ名を指定して下さい？"));
    EXPECT_EQ(s.row_text(4), " 挿入を取り消す場合は CRキー のみを押して下さい");
    EXPECT_EQ(s.row_text(5), " 以下に挿入する文字列を指定して下さい");
    EXPECT_EQ(s.row_text(7), " >");
    s.send("Neu\r");
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) { return sc.row_text(5) == " Neu"; }));
    EXPECT_EQ(s.row_text(6), " Menu");
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));

    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Neu の項目を選択して下さい"));
    EXPECT_EQ(s.row_text(4), " Color                      WHITE");
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "グループ Neu は更新されました，保存しますか？"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    std::vector<std::string> expected = prf_lines;
    expected.push_back("Neu.Color=WHITE");
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

TEST_F(Zkcustom, AnInsertedItemIsSavedWithTheValueQuestionMark) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send("I");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の挿入する項目名を指定して下さい？"));
    s.send("Extra\r");
    ASSERT_TRUE(s.wait_until(
        [](const PtyScreen& sc) { return sc.row_text(5) == " Extra                      ?"; }));
    ASSERT_TRUE(save_and_quit());
    std::vector<std::string> expected = prf_lines;
    expected.insert(expected.begin() + 1, "Hi.Extra=?");
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

TEST_F(Zkcustom, RenamingShowsTheKeyScreenAndSavesTheNewKey) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    move_down(4, 5);
    s.send("r");
    ASSERT_TRUE(s.wait_for_text(2, "Menu の Title の新名を指定して下さい"));
    EXPECT_EQ(s.row_text(4), " 現在: Title");
    EXPECT_EQ(s.row_text(5), " 変更: Title");
    EXPECT_EQ(s.row_text(7), " 変更の文字列でよい場合は CRキー のみを押して下さい");
    EXPECT_EQ(s.row_text(10), " 置換において文字列の一部に / を含める場合 \\/ で指定して下さい");
    EXPECT_EQ(s.row_text(11), " 変更する場合は以下に新しい文字列を指定して下さい");
    EXPECT_EQ(s.row_text(13), "      >");
    s.send("/T/Sub/\r");
    ASSERT_TRUE(s.wait_for_text(5, "変更: Subitle"));
    EXPECT_EQ(s.row_text(4), " 現在: Title");
    s.send("\r");
    ASSERT_TRUE(
        s.wait_until([](const PtyScreen& sc) { return sc.row_text(5).starts_with(" Subitle"); }));
    ASSERT_TRUE(save_and_quit());
    std::vector<std::string> expected = prf_lines;
    expected[4] = "Menu.Subitle=表計算";
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

// Both ways of declining the save question drop the edits: "保存しない" and Escape.
class Declining : public Zkcustom,
                  public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Declining, TheSaveQuestionLeavesTheFileAsItWas) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send("D");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の Color を削除しますか？"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(
        s.wait_until([](const PtyScreen& sc) { return sc.row_text(4).starts_with(" Beep"); }));
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "保存しますか？"));
    ASSERT_TRUE(highlighted(4));
    for (const std::string& key : GetParam()) {
        s.send(key);
        if (key == keys::down) {
            ASSERT_TRUE(highlighted(5));
        }
    }
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    EXPECT_EQ(s.text_at(2, 4, 5), "Color");  // read anew from the file
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));
}

INSTANTIATE_TEST_SUITE_P(Answers, Declining,
                         ::testing::Values(std::vector<std::string>{std::string(keys::down),
                                                                    std::string(keys::enter)},
                                           std::vector<std::string>{std::string(keys::escape)}));

TEST_F(Zkcustom, MenuFilesEditEveryItemAsText) {
    write_settings("ZK.MNU", settings_file({"Menu.Color=BLUE"}));
    PtyScreen& s = start({"menu"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の Color の 文字列 を指定して下さい"));
    EXPECT_EQ(s.row_text(4), " 現在: BLUE");
    EXPECT_EQ(s.row_text(7), " 変更: BLUE");
    EXPECT_EQ(s.row_text(10), " 変更の文字列でよい場合は CRキー のみを押して下さい");
    EXPECT_EQ(s.row_text(14), " 変更する場合は以下に新しい文字列を指定して下さい");
    EXPECT_EQ(s.row_text(16), "      >");
    EXPECT_EQ(s.cursor(), (harness::Position{8, 16}));
    s.send("/BL/表/\r");
    ASSERT_TRUE(s.wait_for_text(7, "変更: 表UE"));
    s.send("\r");
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(4, "ZK.MNUに保存する"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(settings("ZK.MNU"), settings_file({"Menu.Color=表UE"}));
}

// The line is edited as it is shown: Backspace takes a whole double-byte character.
TEST_F(Zkcustom, BackspaceOverJapaneseGivesTheKeyThatWasShown) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send("I");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の挿入する項目名を指定して下さい？"));
    s.send("日本語");
    ASSERT_TRUE(s.wait_for_text(7, ">日本語"));
    s.send(std::string(keys::backspace) + std::string(keys::backspace) + "X");
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) { return sc.row_text(7) == " >日X"; }));
    EXPECT_EQ(s.cursor(), (harness::Position{6, 7}));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_until(
        [](const PtyScreen& sc) { return sc.row_text(5) == " 日X                        ?"; }));
    ASSERT_TRUE(save_and_quit());
    std::vector<std::string> expected = prf_lines;
    expected.insert(expected.begin() + 1, "Hi.日X=?");
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

// Home, End and Left move in the typed line; Up fetches the working copy to mend it in
// place; a character that Shift-JIS lacks is refused as it is typed, with a bell and a note.
TEST_F(Zkcustom, TheTypedLineIsEditedInPlace) {
    write_settings("ZK.DEF", settings_file({"Menu.Title=abc"}));
    PtyScreen& s = start();
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の Title の 文字列 を指定して下さい"));
    EXPECT_EQ(s.cursor(), (harness::Position{8, 16}));

    s.send("x😀");
    ASSERT_TRUE(s.wait_for_text(18, "「😀」は Shift-JIS にない文字のため入力できません"));
    EXPECT_EQ(s.bell_count(), 1);
    s.send("ab" + std::string(keys::left) + "c" + std::string(keys::home) + "<" +
           std::string(keys::end) + ">" + std::string(keys::tab));
    ASSERT_TRUE(s.wait_for_text(16, "      ><xacb>"));
    EXPECT_EQ(s.cursor(), (harness::Position{14, 16}));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(7, "変更: <xacb>"));
    EXPECT_EQ(s.row_text(16), "      >");
    EXPECT_EQ(s.row_text(18), "");

    s.send(keys::up);
    ASSERT_TRUE(s.wait_for_text(16, "      ><xacb>"));
    s.send(std::string(keys::home) + std::string(keys::del) + std::string(keys::end) +
           std::string(keys::backspace) + "\r");
    ASSERT_TRUE(s.wait_for_text(7, "変更: xacb"));
    s.send("\r");
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    ASSERT_TRUE(save_and_quit());
    EXPECT_EQ(settings("ZK.DEF"), settings_file({"Menu.Title=xacb"}));
}

TEST_F(Zkcustom, AnOpenedGroupStartsOnItsFirstItemAndTheMenuComesBackOnIt) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    move_down(4, 5);
    for (int opening = 0; opening < 2; ++opening) {
        s.send(keys::enter);
        ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
        ASSERT_TRUE(highlighted(4));
        EXPECT_FALSE(s.cell(2, 5).reverse);
        move_down(4, 5);
        s.send("R");  // a rename left as it was: the menu comes back on the item
        ASSERT_TRUE(s.wait_for_text(2, "Menu の Title の新名を指定して下さい"));
        s.send("\r");
        ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
        ASSERT_TRUE(highlighted(5));
        s.send(keys::escape);  // nothing changed: no question
        ASSERT_TRUE(s.wait_for_text(2, group_caption));
        ASSERT_TRUE(highlighted(5));
        EXPECT_FALSE(s.cell(2, 4).reverse);
    }
}

// A later edit that changes nothing (a rename left as it was, the same choice again) does
// not take back an earlier change: the save question is still asked.
TEST_F(Zkcustom, AnEditThatChangesNothingKeepsAnEarlierChange) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の Beep の 出力の有無 を指定して下さい"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) {
        return sc.row_text(2).starts_with("Hi の項目") && sc.text_at(29, 5, 3) == "NO ";
    }));

    s.send("R");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の Beep の新名を指定して下さい"));
    s.send("\r");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の Beep の 出力の有無 を指定して下さい"));
    ASSERT_TRUE(highlighted(5));  // on the value it has: 出さない
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));

    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "グループ Hi は更新されました，保存しますか？"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    std::vector<std::string> expected = prf_lines;
    expected[1] = "Hi.Beep=NO";
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

// Ctrl-C and Ctrl-\ end the program in a menu and at a line prompt, with the terminal's modes
// given back, the file untouched and the cursor below the screen: the terminal scrolled the
// banner away to make room for the shell's prompt.
TEST_F(Zkcustom, CtrlCEndsTheProgramWithTheTerminalGivenBack) {
    const termios before = untouched_modes();
    write_settings("ZK.PRF", settings_file(prf_lines));
    struct Case {
        std::string keys;  // to reach the place where the key is typed
        std::string caption;
        std::string typed;  // typed there before it
        std::string key;
    };
    for (const Case& c :
         {Case{"", std::string(group_caption), "", std::string(keys::ctrl_c)},
          Case{"i", "挿入するグループ名を指定して下さい？", "Neu", std::string(keys::ctrl_c)},
          Case{"", std::string(group_caption), "", keys::ctrl('\\')},
          Case{"i", "挿入するグループ名を指定して下さい？", "Neu", keys::ctrl('\\')}}) {
        PtyScreen& s = start({"P"});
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
    }
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));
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
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    move_down(4, 5);
    const std::string menu = screen_rows(s);
    const auto redraw_with = [&](const std::function<void()>& ask, const std::string& shown,
                                 harness::Position cursor) {
        scribble(s);
        ask();
        EXPECT_TRUE(s.wait_until([&](const PtyScreen& sc) { return screen_rows(sc) == shown; }));
        EXPECT_EQ(s.cursor(), cursor);
    };
    redraw_with([&] { s.send(keys::ctrl('l')); }, menu, {1, 5});
    ASSERT_TRUE(highlighted(5));
    redraw_with([&] { s.resize(100, 30); }, menu, {1, 5});
    redraw_with([&] { s.send_signal(SIGCONT); }, menu, {1, 5});
    s.resize(80, 25);

    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Menu の Title の 文字列 を指定して下さい"));
    s.send("ab");
    ASSERT_TRUE(s.wait_for_text(16, "      >ab"));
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

TEST_F(Zkcustom, AMissingFileIsReportedBelowTheClosingScreen) {
    PtyScreen& s = start({"x"});
    ASSERT_TRUE(s.exits_with(1));
    EXPECT_EQ(s.row_text(2), "終了しました");
    EXPECT_EQ(s.row_text(4),
              "Can't open " + (dir_ / "ZK.DEF").string() + ": " + std::strerror(ENOENT));
}

// A save that fails keeps the edits: the question comes again, and once the cause is
// mended the group is saved. The failure stays below the closing screen.
TEST_F(Zkcustom, AFailedSaveAsksAgainAndKeepsTheEdits) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    fs::permissions(dir_ / "ZK.PRF", fs::perms::owner_read | fs::perms::group_read);
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send("R");
    ASSERT_TRUE(s.wait_for_text(2, "の新名を指定して下さい"));
    s.send("Colour\r");
    ASSERT_TRUE(s.wait_for_text(5, "変更: Colour"));
    s.send("\r");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "保存しますか？"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "ファイルの読み書きに失敗しました"));
    ASSERT_TRUE(s.wait_for_text(5, "Can't write " + (dir_ / "ZK.PRF").string()));
    s.send(" ");
    ASSERT_TRUE(s.wait_for_text(2, "グループ Hi は更新されました，保存しますか？"));
    ASSERT_TRUE(highlighted(4));
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));

    fs::permissions(dir_ / "ZK.PRF", fs::perms::owner_write, fs::perm_options::add);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(1));
    EXPECT_EQ(s.row_text(2), "終了しました");
    EXPECT_TRUE(s.row_text(4).starts_with("Can't write " + (dir_ / "ZK.PRF").string()));
    std::vector<std::string> expected = prf_lines;
    expected[0] = "Hi.Colour=WHITE";
    EXPECT_EQ(settings("ZK.PRF"), settings_file(expected));
}

// Declining the question that comes again drops the edits, as a first "no" does.
TEST_F(Zkcustom, AFailedSaveCanStillBeDeclined) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    fs::permissions(dir_ / "ZK.PRF", fs::perms::owner_read);
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send("D");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の Color を削除しますか？"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(
        s.wait_until([](const PtyScreen& sc) { return sc.row_text(4).starts_with(" Beep"); }));
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "保存しますか？"));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(5, "Can't write " + (dir_ / "ZK.PRF").string()));
    s.send(" ");
    ASSERT_TRUE(s.wait_for_text(2, "保存しますか？"));
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    fs::permissions(dir_ / "ZK.PRF", fs::perms::owner_write, fs::perm_options::add);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    EXPECT_EQ(s.text_at(2, 4, 5), "Color");  // read anew from the file
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(1));
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));
}

TEST_F(Zkcustom, AGroupThatCouldNotBeDeletedStaysInTheMenu) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    fs::permissions(dir_ / "ZK.PRF", fs::perms::owner_read);
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    move_down(4, 5);
    s.send("D");
    ASSERT_TRUE(s.wait_for_text(2, "グループ Menu を削除しますか？"));
    move_down(4, 5);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(5, "Can't write " + (dir_ / "ZK.PRF").string()));
    s.send(" ");
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    EXPECT_EQ(s.row_text(5), " Menu");
    ASSERT_TRUE(highlighted(5));
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));
}

TEST_F(Zkcustom, EndOfInputInAMenuEndsTheProgram) {
    write_settings("ZK.PRF", settings_file(prf_lines));
    PtyScreen& s = start({"P"});
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.hang_up();
    ASSERT_TRUE(s.wait_for_exit());
    EXPECT_EQ(settings("ZK.PRF"), settings_file(prf_lines));
}

TEST_F(Zkcustom, AProgramPathTooShortIsAUsageError) {
    fs::rename(dir_ / "ZKCUSTOM", dir_ / "ZK");
    harness::Options options;
    options.working_directory = dir_;
    PtyScreen s(harness::Program{(dir_ / "ZK").string(), {}, ""}, options);
    ASSERT_TRUE(s.exits_with(2));
    EXPECT_TRUE(s.screen_text().find("too short") != std::string::npos) << s.dump();
}

}  // namespace
}  // namespace zk
