// One kind's merge on real files while others work on them: the report is the moment between
// the read of the user's file and its replacement, where the tests swap a link, replace the
// file or start ZKCUSTOM's save of a group.
#include "setup/merge_standard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "settings/list_file.h"
#include "testing/folder_names.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the report, and runs `meddle` once, when the report first tells of something new
// (between the read of the user's file and its replacement).
class MeddlingReport : public Report {
  public:
    void print(std::string_view text) override {
        out += text;
        if (meddle && text.find(" : new : ") != std::string_view::npos)
            std::exchange(meddle, nullptr)();
    }
    void complain(std::string_view text) override { errors += text; }

    std::function<void()> meddle;
    std::string out;
    std::string errors;
};

class MergeStandard : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        write_file(standard, "A.x=9\r\nA.w=4\r\n");
    }

    ScratchDirectory scratch{"merge_standard"};
    fs::path dir = scratch.path();
    std::string user = (dir / "ZK.DEF").string();
    std::string standard = (dir / "ZK_DEF.STD").string();
    MeddlingReport report;
};

TEST_F(MergeStandard, ALinkSwappedDuringTheMergeDoesNotRedirectIt) {
    write_file(dir / "mine", "A.x=1\r\n");
    write_file(dir / "victim", "keep\r\n");
    fs::create_symlink("mine", user);
    report.meddle = [&] {
        fs::remove(user);
        fs::create_symlink("victim", user);
    };
    EXPECT_TRUE(merge_standard(standard, user, report));
    EXPECT_EQ(file_bytes(dir / "mine"), "A.x=1\r\nA.w=4\r\n");
    EXPECT_EQ(file_bytes(dir / "victim"), "keep\r\n");
    EXPECT_NE(report.out.find(user + " : updated\n"), std::string::npos);
}

TEST_F(MergeStandard, AFileReplacedDuringTheMergeIsLeftAsTheOtherProgramMadeIt) {
    write_file(user, "A.x=1\r\n");
    report.meddle = [&] {
        write_file(dir / "theirs", "B.y=2\r\n");
        fs::rename(dir / "theirs", user);
    };
    EXPECT_FALSE(merge_standard(standard, user, report));
    EXPECT_EQ(file_bytes(user), "B.y=2\r\n");
    EXPECT_EQ(report.out.find("updated"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("Can't write " + user + "\n"), std::string::npos) << report.out;
    EXPECT_EQ(report.errors, "ZKSETUP: Can't write " + user +
                                 ": changed by another program meanwhile; the file is left as the "
                                 "other program made it\n");
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF", "ZK_DEF.STD"}));
}

TEST_F(MergeStandard, AndASaveOfAGroupOnTheSameFileKeepBothEdits) {
    write_file(user, "A.x=1\r\nB.y=2\r\n");
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool saved = false;
    bool done = false;
    std::thread save;
    // ZKCUSTOM saves group B while the merge is between its read and its rename: the save
    // waits for the folder's lock, or (without one) is over before the rename.
    report.meddle = [&] {
        save = std::thread([&] {
            LockWait wait;
            wait.announce_after = 0ms;
            wait.announce = [&](const std::string&) {
                std::lock_guard lock(mutex);
                waiting = true;
                changed.notify_all();
            };
            ListNode item{nullptr, nullptr, "y", "3", std::nullopt};
            const bool ok = save_group(user, "B", &item, wait).has_value();
            std::lock_guard lock(mutex);
            saved = ok;
            done = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting || done; });
    };
    EXPECT_TRUE(merge_standard(standard, user, report));
    save.join();
    EXPECT_TRUE(saved);
    EXPECT_EQ(file_bytes(user), "A.x=1\r\nA.w=4\r\nB.y=3\r\n");
}

// The standard file is read mapped; a release update made as cp makes it (the file emptied,
// then written in place) while the merge holds it is a file that could not be read: nothing
// torn is written, the user's file is left as it was, and the report stops where the change
// was seen instead of running on through what went away.
struct ReleaseUpdate {
    const char* name;
    void (*update)(const std::string& standard, const std::string& lines);
    const char* reason;
};

void PrintTo(const ReleaseUpdate& u, std::ostream* os) {
    *os << u.name;
}

class StandardFileUpdated : public MergeStandard,
                            public ::testing::WithParamInterface<ReleaseUpdate> {};

TEST_P(StandardFileUpdated, DuringTheMergeIsAFailedRead) {
    write_file(user, "A.x=1\r\n");
    // Many groups new to the user: a report of many pieces.
    std::string lines;
    for (int i = 0; lines.size() < (std::size_t{4} << 20); ++i)
        lines += "H" + std::to_string(i) + ".Title=V1_" + std::to_string(i) + "\r\n";
    write_file(standard, "A.w=4\r\n" + lines);
    report.meddle = [&] { GetParam().update(standard, lines); };
    EXPECT_FALSE(merge_standard(standard, user, report));
    EXPECT_EQ(file_bytes(user), "A.x=1\r\n");
    EXPECT_TRUE(report.out.ends_with("Can't open " + standard + "\n")) << report.out.size();
    // The report goes out a piece of 1 MiB at a time: it stops behind the piece the change
    // came after, far before what the whole file would give.
    EXPECT_LT(report.out.size(), lines.size() / 2) << "the report ran on";
    EXPECT_EQ(report.errors, "ZKSETUP: " + standard + ": " + GetParam().reason + "\n");
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF", "ZK_DEF.STD"}));
}

INSTANTIATE_TEST_SUITE_P(
    Updates, StandardFileUpdated,
    ::testing::Values(ReleaseUpdate{"CutShort",
                                    [](const std::string& standard, const std::string&) {
                                        fs::resize_file(standard, 16);
                                    },
                                    "cut short while it was read"},
                      ReleaseUpdate{"WrittenAnewLarger",
                                    [](const std::string& standard, const std::string& lines) {
                                        write_file(standard, "A.w=5\r\n" + lines + lines);
                                    },
                                    "changed while it was read"},
                      ReleaseUpdate{"WrittenAnewAsLarge",
                                    [](const std::string& standard, const std::string& lines) {
                                        std::string v2 = "A.w=4\r\n" + lines;
                                        for (std::size_t at = v2.find("V1_");
                                             at != std::string::npos; at = v2.find("V1_", at))
                                            v2[at + 1] = '2';
                                        write_file(standard, v2);
                                    },
                                    "changed while it was read"}),
    [](const auto& info) { return std::string(info.param.name); });

// ZKCUSTOM opens group A, another program writes the file, then ZKCUSTOM saves A with the
// items x=1 and k=v as the user left them.
struct OpenGroupCase {
    const char* name;
    std::string file;                               // when the group is opened
    std::function<void(MergeStandard&)> meanwhile;  // another program's work
    OtherChanges other_changes;
    bool changed_by_another;
    std::size_t kept_lines;
    std::string result;
};

void PrintTo(const OpenGroupCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenGroup : public MergeStandard, public ::testing::WithParamInterface<OpenGroupCase> {};

TEST_P(OpenGroup, KeepsWhatAnotherProgramAddedAndAsksAboutTheRest) {
    const OpenGroupCase& c = GetParam();
    write_file(user, c.file);
    auto opened = load_items(user, "A");
    ASSERT_TRUE(opened);
    c.meanwhile(*this);
    const std::string theirs = file_bytes(user);
    NodeList items;
    items.insert_behind(items.insert_behind(nullptr, "x", "1"), "k", "v");
    auto saved = save_group(user, "A", items.first(), opened->lines_as_read, c.other_changes);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->changed_by_another, c.changed_by_another);
    EXPECT_EQ(saved->kept_lines, c.kept_lines);
    EXPECT_EQ(file_bytes(user), c.changed_by_another ? theirs : c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenGroup,
    ::testing::Values(
        OpenGroupCase{"NothingMeanwhile", "A.x=1\r\nB.y=2\r\n", [](MergeStandard&) {},
                      OtherChanges::ask, false, 0, "A.x=1\r\nA.k=v\r\nB.y=2\r\n"},
        // The standard file holds A.x=9 and A.w=4: the merge adds A.w=4.
        OpenGroupCase{
            "ZksetupAddedALine", "A.x=1\r\nB.y=2\r\n",
            [](MergeStandard& t) { ASSERT_TRUE(merge_standard(t.standard, t.user, t.report)); },
            OtherChanges::ask, false, 1, "A.x=1\r\nA.k=v\r\nA.w=4\r\nB.y=2\r\n"},
        OpenGroupCase{"ASecondZkcustomAddedAnItem", "A.x=1\r\nB.y=2\r\n",
                      [](MergeStandard& t) {
                          auto items = load_items(t.user, "A");
                          items->items.insert_behind(items->items.first(), "n", "2");
                          ASSERT_TRUE(save_group(t.user, "A", items->items.first(),
                                                 items->lines_as_read, OtherChanges::ask));
                      },
                      OtherChanges::ask, false, 1, "A.x=1\r\nA.k=v\r\nA.n=2\r\nB.y=2\r\n"},
        OpenGroupCase{
            "TheGroupMadeMeanwhile", "B.y=2\r\n",
            [](MergeStandard& t) { ASSERT_TRUE(merge_standard(t.standard, t.user, t.report)); },
            OtherChanges::ask, false, 2, "B.y=2\r\nA.x=1\r\nA.k=v\r\nA.x=9\r\nA.w=4\r\n"},
        OpenGroupCase{"ALineChangedIsAsked", "A.x=1\r\nB.y=2\r\n",
                      [](MergeStandard& t) { write_file(t.user, "A.x=5\r\nB.y=2\r\n"); },
                      OtherChanges::ask, true, 0, ""},
        OpenGroupCase{"ALineRemovedIsAsked", "A.x=1\r\nA.z=3\r\nB.y=2\r\n",
                      [](MergeStandard& t) { write_file(t.user, "A.x=1\r\nB.y=2\r\n"); },
                      OtherChanges::ask, true, 0, ""},
        // Overwriting replaces what the other program changed or removed; the items it
        // added stay behind the user's (a "." key by its value).
        OpenGroupCase{"ALineChangedIsOverwrittenWhenTheUserSaysSo", "A.x=1\r\nB.y=2\r\n",
                      [](MergeStandard& t) { write_file(t.user, "A.x=5\r\nA.q=7\r\nB.y=2\r\n"); },
                      OtherChanges::overwrite, false, 1, "A.x=1\r\nA.k=v\r\nA.q=7\r\nB.y=2\r\n"},
        OpenGroupCase{"ADotItemOfANewValueIsKeptOnOverwrite", "A.x=1\r\nA..i=a\r\nB.y=2\r\n",
                      [](MergeStandard& t) { write_file(t.user, "A.x=1\r\nA..i=b\r\nB.y=2\r\n"); },
                      OtherChanges::overwrite, false, 1, "A.x=1\r\nA.k=v\r\nA..i=b\r\nB.y=2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MergeStandard, WaitsForAnotherProgramSaysSoAndGivesUpAfterTheLimit) {
    write_file(user, "A.x=1\r\n");
    FolderLock held;
    ASSERT_TRUE(held.lock(dir.string(), user, LockWait{}));
    EXPECT_FALSE(merge_standard(standard, user, report, LockWait{50ms, 200ms, {}, {}}));
    EXPECT_EQ(report.out, user + " : waiting for another program\nCan't write " + user + "\n");
    EXPECT_EQ(report.errors, "ZKSETUP: Can't write " + user +
                                 ": in use by another program (waited 1 s); the file is left as "
                                 "it was\n");
    EXPECT_EQ(file_bytes(user), "A.x=1\r\n");
}

}  // namespace
}  // namespace zk
