// ZKCUSTOM beside other programs on its folder, and under the limits a shell can set: the
// built program on an 80x25 pseudo-terminal, its screen read back cell by cell.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "settings/file_open.h"
#include "settings/file_replace.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::PtyScreen;
using harness::untouched_modes;
namespace keys = harness::keys;

constexpr std::string_view group_caption = "カスタマイズするグループを選択して下さい";
const std::string two_groups = "Hi.Color=WHITE\r\nMenu.Color=BLUE\r\n";

class ZkcustomBeside : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
    }

    harness::Options options() const {
        harness::Options o;
        o.env = {{"LC_ALL", "C.UTF-8"}};
        o.working_directory = dir;
        return o;
    }

    // Asks to delete the group Menu (the second row) and answers yes.
    static ::testing::AssertionResult delete_menu(PtyScreen& s) {
        if (auto shown = s.wait_for_text(2, group_caption); !shown)
            return shown;
        s.send(keys::down);
        if (auto moved = s.wait_until([](const PtyScreen& sc) { return sc.cell(2, 5).reverse; });
            !moved)
            return moved;
        s.send("D");
        if (auto asked = s.wait_for_text(2, "グループ Menu を削除しますか？"); !asked)
            return asked;
        s.send(keys::down);
        if (auto moved = s.wait_until([](const PtyScreen& sc) { return sc.cell(2, 5).reverse; });
            !moved)
            return moved;
        s.send(keys::enter);
        return ::testing::AssertionSuccess();
    }

    ScratchDirectory scratch{"zkcustom_beside"};
    fs::path dir = scratch.path();
};

TEST_F(ZkcustomBeside, ASaveWaitsForAnotherProgramOnTheFolderAndSaysSoOnTheScreen) {
    write_file(dir / "ZK.PRF", two_groups);
    auto held = std::make_unique<FolderLock>();
    ASSERT_TRUE(held->lock(dir.string(), (dir / "ZK.PRF").string(), LockWait{}));
    PtyScreen s(harness::Program{(dir / "ZKCUSTOM").string(), {"P"}, ""}, options());
    ASSERT_TRUE(delete_menu(s));
    // After a second of waiting, in Japanese below the question.
    ASSERT_TRUE(
        s.wait_for_text(24, "他のプログラムが ZK.PRF を使用中です，終わるまでお待ち下さい"));
    EXPECT_EQ(read_settings_file(dir / "ZK.PRF").value_or("<missing>"), two_groups);
    held.reset();
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) {
        return sc.row_text(2).starts_with(group_caption) && sc.row_text(5).empty();
    }));
    EXPECT_EQ(read_settings_file(dir / "ZK.PRF").value_or("<missing>"), "Hi.Color=WHITE\r\n");
    s.send(keys::escape);
    EXPECT_TRUE(s.exits_with(0));
}

TEST_F(ZkcustomBeside, AFileSizeLimitIsAFailedSaveWithTheTerminalGivenBack) {
    const termios before = untouched_modes();
    const std::string content = two_groups + "Pad.k=" + std::string(10000, 'p') + "\r\n";
    write_file(dir / "ZK.PRF", content);
    const std::string program = (dir / "ZKCUSTOM").string();
    // As a shell with a limit starts it: SIGXFSZ at its default, which would kill.
    PtyScreen s(
        [program] {
            ::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::execl(program.c_str(), program.c_str(), "P", nullptr);
            return 127;
        },
        options());
    ASSERT_TRUE(delete_menu(s));
    ASSERT_TRUE(s.wait_for_text(2, "ファイルの読み書きに失敗しました"));
    const std::string failure =
        "Can't write " + (dir / "ZK.PRF").string() + ": " + std::strerror(EFBIG);
    EXPECT_TRUE(s.wait_for_text(5, failure));
    s.send(" ");
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    EXPECT_EQ(s.row_text(5), " Menu");
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(1));
    EXPECT_EQ(s.row_text(4), failure);
    EXPECT_TRUE(harness::same_modes(before, s.terminal_modes()));
    EXPECT_EQ(read_settings_file(dir / "ZK.PRF").value_or("<missing>"), content);
    EXPECT_FALSE(fs::exists(dir / "ZK.$$$"));
}

// The user opens Hi and inserts the item Extra; before the save another program writes the
// file.
struct OpenGroupScript {
    const char* name;
    std::string theirs;  // the file as the other program leaves it
    bool asked;          // whether the save asks before it overwrites
    bool overwrite;      // the answer to that question
    std::string note;    // row 5 of the screen shown after the save, when there is one
    std::string result;
};

void PrintTo(const OpenGroupScript& c, std::ostream* os) {
    *os << c.name;
}

class ZkcustomOpenGroup : public ZkcustomBeside,
                          public ::testing::WithParamInterface<OpenGroupScript> {};

TEST_P(ZkcustomOpenGroup, KeepsLinesAddedMeanwhileAndAsksBeforeItOverwrites) {
    const OpenGroupScript& c = GetParam();
    write_file(dir / "ZK.PRF", two_groups);
    PtyScreen s(harness::Program{(dir / "ZKCUSTOM").string(), {"P"}, ""}, options());
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(2, "Hi の項目を選択して下さい"));
    s.send("I");
    ASSERT_TRUE(s.wait_for_text(2, "Hi の挿入する項目名を指定して下さい？"));
    s.send("Extra\r");
    ASSERT_TRUE(s.wait_for_text(5, " Extra"));
    write_file(dir / "ZK.PRF", c.theirs);
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, "グループ Hi は更新されました，保存しますか？"));
    s.send(keys::enter);
    if (c.asked) {
        ASSERT_TRUE(s.wait_for_text(2, "グループ Hi は他で変更されました，上書きしますか？"));
        EXPECT_EQ(s.row_text(4), " 上書きしない               NO");
        EXPECT_EQ(s.row_text(5), " 上書きして保存する         YES");
        if (c.overwrite) {
            s.send(keys::down);
            ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) { return sc.cell(2, 5).reverse; }));
        }
        s.send(keys::enter);
    }
    if (!c.note.empty()) {
        ASSERT_TRUE(s.wait_for_text(2, "グループ Hi を保存しました"));
        EXPECT_EQ(s.row_text(5), c.note);
        s.send(" ");
    }
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    EXPECT_TRUE(s.exits_with(0));
    EXPECT_EQ(read_settings_file(dir / "ZK.PRF").value_or("<missing>"), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ZkcustomOpenGroup,
    ::testing::Values(
        OpenGroupScript{"ALineAddedIsKept", two_groups + "Hi.Beep=YES\r\n", false, false,
                        " 他のプログラムが追加した 1 行も残しました",
                        "Hi.Color=WHITE\r\nHi.Extra=?\r\nHi.Beep=YES\r\nMenu.Color=BLUE\r\n"},
        OpenGroupScript{"AChangedLineIsNotOverwrittenOnNo", "Hi.Color=RED\r\nMenu.Color=BLUE\r\n",
                        true, false, "", "Hi.Color=RED\r\nMenu.Color=BLUE\r\n"},
        OpenGroupScript{"AChangedLineIsOverwrittenOnYes", "Hi.Color=RED\r\nMenu.Color=BLUE\r\n",
                        true, true, "", "Hi.Color=WHITE\r\nHi.Extra=?\r\nMenu.Color=BLUE\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk
