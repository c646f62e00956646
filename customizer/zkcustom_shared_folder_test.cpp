// ZKCUSTOM beside other programs on its folder, and under the limits a shell can set: the
// built program on an 80x25 pseudo-terminal, its screen read back cell by cell, driven by
// scripts as in zkcustom_e2e_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "settings/file_replace.h"
#include "testing/folder_lock_holder.h"
#include "testing/folder_names.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"
#include "testing/screen_script.h"
#include "testing/zkcustom_steps.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::begins;
using harness::Folder;
using harness::joined;
using harness::PtyScreen;
using harness::reads;
using harness::Script;
using harness::shows;
using harness::Step;
using harness::untouched_modes;
using harness::wraps;
using namespace harness::zkcustom;
using namespace std::chrono_literals;

const std::string two_groups = "Hi.Color=WHITE\r\nMenu.Color=BLUE\r\n";
harness::FileText prf(std::string bytes) {
    return {"ZK.PRF", std::move(bytes)};
}

// Asks to delete the group Menu (the second row), up to the answer yes.
const std::vector<Step> ask_to_delete_menu = {
    group_menu,
    down_to(5),
    to("D", "グループ Menu を削除しますか？"),
    down_to(5),
};

// Another program that holds the folder's lock from the start until a step lets it go.
struct OtherProgram {
    std::shared_ptr<std::unique_ptr<FolderLock>> held =
        std::make_shared<std::unique_ptr<FolderLock>>();

    std::function<void(const Folder&)> takes_the_lock() const {
        return [held = held](const Folder& dir) {
            *held = std::make_unique<FolderLock>();
            EXPECT_TRUE((*held)->lock(dir.string(), (dir / "ZK.PRF").string(), LockWait{}));
        };
    }
    std::function<void(const Folder&)> lets_go() const {
        return [held = held](const Folder&) { held->reset(); };
    }
};

const OtherProgram other_program;

// Another user, who can read the folder, holds its lock from the start until a step lets it
// go (where the test cannot change users, another program of the same user).
struct OtherUser {
    std::shared_ptr<std::unique_ptr<harness::FolderLockHolder>> held =
        std::make_shared<std::unique_ptr<harness::FolderLockHolder>>();

    std::function<void(const Folder&)> takes_the_lock() const {
        return [held = held](const Folder& dir) {
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
            *held = std::make_unique<harness::FolderLockHolder>(
                dir, ::geteuid() == 0 ? other_user : ::geteuid());
            EXPECT_TRUE((*held)->held());
        };
    }
    std::function<void(const Folder&)> lets_go() const {
        return [held = held](const Folder&) { held->reset(); };
    }
};

const OtherUser other_user_of_the_folder;

// The screen holds the text (@DIR@ for the folder), as a line that the terminal may have
// wrapped onto the rows below.
std::function<testing::AssertionResult(const PtyScreen&, const Folder&)> holds_wrapped(
    std::string text) {
    return [text = std::move(text)](const PtyScreen& s, const Folder& dir) {
        std::string rows;
        for (int row = 1; row <= s.rows(); ++row)
            rows += s.text_at(1, row, s.columns());
        if (rows.find(harness::in_folder(text, dir)) != std::string::npos)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the screen does not hold \"" << text << "\"";
    };
}

// The user opens Hi and inserts the item Extra; before the save another program writes the
// file.
std::vector<Step> insert_extra_and_save_after(const std::string& theirs) {
    return joined({
        open_hi_to_insert_an_item,
        {
            {.keys = "Extra\r", .rows = {shows(5, " Extra")}},
            {.first = [theirs](const Folder& dir) { write_file(dir / "ZK.PRF", theirs); },
             .keys = escape,
             .rows = {shows(2, "グループ Hi は更新されました，保存しますか？")}},
        },
    });
}

// The save's question before it overwrites another program's change.
const Step asked_to_overwrite = {
    .keys = enter,
    .rows = {shows(2, "グループ Hi は他で変更されました，上書きしますか？"),
             reads(4, " 上書きしない               NO"),
             reads(5, " 上書きして保存する         YES")}};

const std::string changed_by_them = "Hi.Color=RED\r\nMenu.Color=BLUE\r\n";

// Another ZKCUSTOM changes the file from a script while the user has Hi open: it changes
// Hi.Color and adds Hi.Beep.
void script_changes_and_adds(const Folder& dir) {
    ScratchDirectory output("zkcustom_beside");
    const ProgramOutcome r = run_without_terminal(
        ZKCUSTOM_PATH, "ZKCUSTOM",
        {"P", "--folder", dir.string(), "--set", "Hi.Color=RED", "--set", "Hi.Beep=YES"},
        output.path() / "out", output.path() / "err");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Another program takes the folder's lock at once, and lets it go.
testing::AssertionResult folder_lock_free(const PtyScreen&, const Folder& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return testing::AssertionFailure() << dir << ": " << std::strerror(errno);
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int error = errno;
    ::close(fd);
    if (taken)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the folder is locked: " << std::strerror(error);
}

const Script scripts[] = {
    // Reading alone takes no lock: while the menus, the list of a value and the save
    // question wait, another program can take the folder's; only the save holds it.
    {"TheMenusTakeNoLock",
     {"P"},
     {prf(two_groups)},
     {
         {.rows = {shows(2, group_caption)}, .also = folder_lock_free},
         {.keys = enter, .rows = {shows(2, "Hi の項目を選択して下さい")}, .also = folder_lock_free},
         {.keys = enter,
          .rows = {shows(2, "Hi の Color の 表示色 を指定して下さい")},
          .highlight = 11,
          .also = folder_lock_free},
         {.keys = std::string(harness::keys::up), .highlight = 10},
         {.keys = enter,
          .rows = {shows(2, "Hi の項目を選択して下さい")},
          .files = {prf(two_groups)}},
         {.keys = escape,
          .rows = {shows(2, "グループ Hi は更新されました，保存しますか？")},
          .also = folder_lock_free},
         {.keys = enter,
          .rows = {shows(2, group_caption)},
          .files = {prf("Hi.Color=YELLOW\r\nMenu.Color=BLUE\r\n")},
          .also = folder_lock_free},
         {.keys = escape, .exit = 0},
     }},
    // After a second of waiting the notice shows in Japanese below the question.
    {"ASaveWaitsForAnotherProgramOnTheFolderAndSaysSoOnTheScreen",
     {"P"},
     {prf(two_groups)},
     joined({
         ask_to_delete_menu,
         {
             {.keys = enter,
              .rows = {shows(24, "他のプログラムが ZK.PRF を使用中です，終わるまでお待ち下さい")},
              .clock_step = 1s,
              .files = {prf(two_groups)}},
             {.first = other_program.lets_go(),
              .rows = {harness::begins(2, group_caption), reads(5, "")},
              .files = {prf("Hi.Color=WHITE\r\n")}},
             {.keys = escape, .exit = 0},
         },
     }),
     other_program.takes_the_lock()},
    // Another user holds the folder: after 30 seconds (the program's clock moved on) the save
    // gives up and says so, the file as it was.
    {"ASaveGivesUpOnAnotherUsersLockAfterThirtySeconds",
     {"P"},
     {prf(two_groups)},
     joined({
         ask_to_delete_menu,
         {
             {.keys = enter,
              .rows = {shows(24, "他のプログラムが ZK.PRF を使用中です，終わるまでお待ち下さい")},
              .clock_step = 1s},
             {.rows = {shows(2, "ファイルの読み書きに失敗しました"), begins(5, " Can't write ")},
              .clock_step = 31s,
              .files = {prf(two_groups)}},
             {.keys = " ", .rows = {shows(2, group_caption), reads(5, " Menu")}},
             {.first = other_user_of_the_folder.lets_go(),
              .keys = escape,
              .exit = 1,
              .files = {prf(two_groups)},
              .also =
                  holds_wrapped("Can't write @DIR@/ZK.PRF: in use by another program (waited ")},
         },
     }),
     other_user_of_the_folder.takes_the_lock()},
    {"ALineAddedMeanwhileIsKept",
     {"P"},
     {prf(two_groups)},
     joined({
         insert_extra_and_save_after(two_groups + "Hi.Beep=YES\r\n"),
         {
             {.keys = enter,
              .rows = {shows(2, "グループ Hi を保存しました"),
                       reads(5, " 他のプログラムが追加した 1 行も残しました")}},
             to(" ", group_caption),
             {.keys = escape,
              .exit = 0,
              .files = {prf("Hi.Color=WHITE\r\nHi.Extra=?\r\nHi.Beep=YES\r\nMenu.Color=BLUE\r\n")}},
         },
     })},
    {"ALineChangedMeanwhileIsNotOverwrittenOnNo",
     {"P"},
     {prf(two_groups)},
     joined({
         insert_extra_and_save_after(changed_by_them),
         {
             asked_to_overwrite,
             to(enter, group_caption),
             {.keys = escape, .exit = 0, .files = {prf(changed_by_them)}},
         },
     })},
    {"ALineChangedMeanwhileIsOverwrittenOnYes",
     {"P"},
     {prf(two_groups)},
     joined({
         insert_extra_and_save_after(changed_by_them),
         {
             asked_to_overwrite,
             down_to(5),
             to(enter, group_caption),
             {.keys = escape,
              .exit = 0,
              .files = {prf("Hi.Color=WHITE\r\nHi.Extra=?\r\nMenu.Color=BLUE\r\n")}},
         },
     })},
    // Overwriting replaces the line the other program changed; the line it added is kept
    // behind the user's items all the same, and the note says so.
    {"OnYesALineAddedBesideTheChangeIsKept",
     {"P"},
     {prf(two_groups)},
     joined({
         open_hi_to_insert_an_item,
         {
             {.keys = "Extra\r", .rows = {shows(5, " Extra")}},
             {.first = script_changes_and_adds,
              .keys = escape,
              .rows = {shows(2, "グループ Hi は更新されました，保存しますか？")}},
             asked_to_overwrite,
             down_to(5),
             {.keys = enter,
              .rows = {shows(2, "グループ Hi を保存しました"),
                       reads(5, " 他のプログラムが追加した 1 行も残しました")}},
             to(" ", group_caption),
             {.keys = escape,
              .exit = 0,
              .files = {prf("Hi.Color=WHITE\r\nHi.Extra=?\r\nHi.Beep=YES\r\nMenu.Color=BLUE\r\n")}},
         },
     })},
    // An edit that an earlier run kept after a failed save is said below the closing screen,
    // and stays where it is.
    {"AnEditKeptByAnEarlierRunIsSaidBelowTheClosingScreen",
     {"P"},
     {prf(two_groups), {"ZK.PRF.kept-20250103-101500", "Hi.Color=RED\r\n"}},
     {
         group_menu,
         {.keys = escape,
          .exit = 0,
          .rows = {wraps(4,
                         "an edit of @DIR@/ZK.PRF kept after a failed save is in "
                         "@DIR@/ZK.PRF.kept-20250103-101500")},
          .files = {prf(two_groups), {"ZK.PRF.kept-20250103-101500", "Hi.Color=RED\r\n"}}},
     }},
};

class ZkcustomBeside : public ::testing::TestWithParam<Script> {};

TEST_P(ZkcustomBeside, RunAsWritten) {
    harness::ProgramFolder program(ZKCUSTOM_PATH, "zkcustom_beside");
    EXPECT_TRUE(harness::run_script(program, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Scripts, ZkcustomBeside, ::testing::ValuesIn(scripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZkcustomLimits, AFileSizeLimitIsAFailedSaveWithTheTerminalGivenBack) {
    const termios before = untouched_modes();
    harness::ProgramFolder program(ZKCUSTOM_PATH, "zkcustom_beside");
    const Folder& dir = program.path();
    const std::string content = two_groups + "Pad.k=" + std::string(10000, 'p') + "\r\n";
    write_file(dir / "ZK.PRF", content);
    // As a shell with a limit starts it: SIGXFSZ at its default, which would kill.
    PtyScreen s(
        [path = program.program()] {
            ::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::execl(path.c_str(), path.c_str(), "P", nullptr);
            return 127;
        },
        program.options());
    const std::string failure = "Can't write @DIR@/ZK.PRF: " + std::string(std::strerror(EFBIG));
    EXPECT_TRUE(harness::run_steps(
        s,
        joined({
            ask_to_delete_menu,
            {
                {.keys = enter,
                 .rows = {shows(2, "ファイルの読み書きに失敗しました"),
                          begins(5, " Can't write ")}},
                {.keys = " ", .rows = {shows(2, group_caption), reads(5, " Menu")}},
                {.keys = escape, .exit = 1, .rows = {wraps(4, failure)}, .files = {prf(content)}},
            },
        }),
        dir));
    EXPECT_TRUE(harness::same_modes(before, s.terminal_modes()));
    EXPECT_TRUE(holds_only(dir, {fs::path(program.program()).filename().string(), "ZK.PRF"}));
}

}  // namespace
}  // namespace zk
