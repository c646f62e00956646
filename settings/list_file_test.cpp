#include "settings/list_file.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/group_layout.h"
#include "testing/file_call_hook.h"
#include "testing/folder_names.h"
#include "testing/scratch_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

namespace zk {
namespace {

namespace fs = std::filesystem;

using Items = std::vector<std::pair<std::string, std::string>>;

// The list's (name, value) pairs, checking the back links on the way.
Items pairs_of(const ListNode* first) {
    Items items;
    const ListNode* previous = nullptr;
    for (const ListNode* node = first; node; node = node->next.get()) {
        EXPECT_EQ(node->previous, previous) << "back link of " << node->name;
        items.emplace_back(node->name, node->value.value_or("<none>"));
        previous = node;
    }
    return items;
}

// Builds a list in the order of the pairs. Each new node becomes the anchor for the next one; with
// a null anchor an item goes to the front, so without updating the anchor the list would come out
// reversed.
NodeList make_list(const Items& items) {
    NodeList list;
    ListNode* last = nullptr;
    for (const auto& [key, value] : items)
        last = list.insert_behind(last, key, value);
    return list;
}

class ListFile : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running. With an empty directory the paths
    // below would be relative, and the tests would write into the working directory.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    // Loads the group's items into item_list.
    Items load(std::string_view group, bool default_item_made = false) {
        auto loaded = load_items(path, group);
        EXPECT_TRUE(loaded) << loaded;
        if (!loaded)
            return {};
        // A group without lines still loads one item, Color=WHITE, and the flag tells it from an
        // item that was really in the file. Tests that expect it pass true.
        EXPECT_EQ(loaded->default_item_made, default_item_made);
        // The list moves into the fixture so that its nodes outlive this call: tests edit them and
        // pass item_list.first() to save_group. A later load replaces them.
        item_list = std::move(loaded->items);
        return pairs_of(item_list.first());
    }

    // Saves the group with the given items and returns the file's new content.
    std::string save(std::string_view group, const Items* items) {
        NodeList list = items ? make_list(*items) : NodeList();
        // What the folder held, but for the user's own leftovers, which a save removes.
        auto before = names_in(dir);
        std::erase_if(before,
                      [](const std::string& name) { return is_temporary_of(name, "ZK.PRF"); });
        auto saved = save_group(path, group, list.first());
        EXPECT_TRUE(saved) << saved;
        EXPECT_TRUE(holds_only(dir, before));
        return file_bytes(path);
    }

    // The message of a save that must fail.
    std::string failed_save(std::string_view group, const ListNode* items) {
        auto saved = save_group(path, group, items);
        EXPECT_FALSE(saved);
        // An unexpected success gives an empty message, so the caller's comparison fails as well.
        return saved ? "" : saved.error().message();
    }

    NodeList item_list;

    // Members are initialized in the order they are declared: the directory has to exist before
    // dir, path and temporary are derived from it.
    ScratchDirectory scratch{"list_file_test"};
    fs::path dir = scratch.path();
    std::string path = (dir / "ZK.PRF").string();
    std::string temporary = (dir / "ZK.$$$").string();
};

// Group A stands on both sides of B, so a save that gathers A's lines at the first of them can be
// told from one that leaves them where they were.
const std::string three_lines = "A.x=1\r\nB.y=2\r\nA.z=3\r\n";

TEST_F(ListFile, LoadsGroupsOncePerNameInOrderOfFirstLines) {
    // B comes back once although it has two lines, and "hi" and "Hi" are two groups because names
    // are compared with case.
    write_file(path, three_lines + "hi.k=1\r\nHi.k=2\r\nB.w=9\r\n");
    auto groups = load_groups(path);
    ASSERT_TRUE(groups);
    EXPECT_EQ(pairs_of(groups->first()),
              (Items{{"A", "<none>"}, {"B", "<none>"}, {"hi", "<none>"}, {"Hi", "<none>"}}));
}

TEST_F(ListFile, AnEmptyLineIsNoGroup) {
    // A leading dot belongs to the name: ".x.y=1" is item y of group ".x", not an item of a group
    // with an empty name.
    write_file(path, "A.x=1\r\n\r\n.x.y=1\r\n");
    auto groups = load_groups(path);
    ASSERT_TRUE(groups);
    EXPECT_EQ(pairs_of(groups->first()), (Items{{"A", "<none>"}, {".x", "<none>"}}));
}

TEST_F(ListFile, LoadsTheItemsOfOneGroupOrTheDefaultItem) {
    write_file(path, three_lines);
    EXPECT_EQ(load("A"), (Items{{"x", "1"}, {"z", "3"}}));
    EXPECT_EQ(load("C", true), (Items{{"Color", "WHITE"}}));
}

TEST_F(ListFile, ReadsCrLfAndCtrlZAndALastLineWithoutLf) {
    // Reading stops at the 1Ah byte: c gets "3" and the line for d is not seen. The second line
    // ends with LF alone and still loads like the others.
    write_file(path, "G.a=1\r\nG.b=2\nG.c=3\x1aG.d=4\r\n");
    EXPECT_EQ(load("G"), (Items{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    write_file(path, "G.a=1\r\nG.b=2");
    EXPECT_EQ(load("G"), (Items{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ListFile, AMissingFileIsReportedAndGivesNoLists) {
    auto groups = load_groups(path);
    ASSERT_FALSE(groups);
    auto items = load_items(path, "A");
    ASSERT_FALSE(items);
    NodeList list = make_list({{"k", "v"}});
    auto saved = save_group(path, "A", list.first());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(fs::exists(path));
    // All three functions report the same text, and the failed save must not have created the
    // file.
    const std::string message = "Can't open " + path + ": " + std::strerror(ENOENT);
    EXPECT_EQ((std::vector<std::string>{groups.error().message(), items.error().message(),
                                        saved.error().message()}),
              (std::vector<std::string>{message, message, message}));
}

struct SaveCase {
    const char* name;
    std::string group;
    // No value means that a null list is passed, an empty Items that a list without nodes is; both
    // must remove the group's lines.
    std::optional<Items> items;
    std::string expected;
};

// ListFile is already a gtest Test, so the parameter comes from WithParamInterface; TestWithParam
// would add a second Test base.
class SaveGroup : public ListFile, public ::testing::WithParamInterface<SaveCase> {};

// In "ItemsInPlace" the lines x, z and w all go where A.x stood, and B.y, once between A's lines,
// follows them. A group that has no line yet goes to the end of the file.
TEST_P(SaveGroup, ReplacesTheGroupsLinesAtItsFirstLine) {
    const SaveCase& c = GetParam();
    write_file(path, three_lines);
    EXPECT_EQ(save(c.group, c.items ? &*c.items : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveGroup,
    ::testing::Values(SaveCase{"ItemsInPlace", "A", Items{{"x", "1"}, {"z", "3"}, {"w", "4"}},
                               "A.x=1\r\nA.z=3\r\nA.w=4\r\nB.y=2\r\n"},
                      SaveCase{"RemoveGroup", "A", std::nullopt, "B.y=2\r\n"},
                      SaveCase{"RemoveAbsentGroup", "C", std::nullopt, three_lines},
                      SaveCase{"NewGroupAtEnd", "C", Items{{"k", "v"}}, three_lines + "C.k=v\r\n"},
                      SaveCase{"GroupWithoutItems", "B", Items{}, "A.x=1\r\nA.z=3\r\n"}),
    [](const auto& info) { return info.param.name; });

struct PfkeySplitCase {
    std::string value;
    std::vector<std::string> parts;
};

class PfkeySplit : public ListFile, public ::testing::WithParamInterface<PfkeySplitCase> {};

// In these cases the cut falls at the fifth space, which is dropped on loading and put back on
// saving. " a b c d e f" therefore gives " a b c d" with four words, since its leading space
// counts, and "a b c d e " gives a second, empty item. Without that empty item the trailing space
// would be lost on the way back.
TEST_P(PfkeySplit, HoldsAtMostFiveWordsPerItemAndSavesBackAsOneLine) {
    const PfkeySplitCase& c = GetParam();
    const std::string file = "G.a=1\r\nG.PFKey=" + c.value + "\r\nG.b=2\r\n";
    write_file(path, file);
    Items expected{{"a", "1"}};
    for (const auto& part : c.parts)
        expected.emplace_back("PFKey", part);
    expected.emplace_back("b", "2");
    EXPECT_EQ(load("G"), expected);
    ASSERT_TRUE(save_group(path, "G", item_list.first()));
    EXPECT_EQ(file_bytes(path), file);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PfkeySplit,
    ::testing::Values(PfkeySplitCase{"a b c d e f g h i j", {"a b c d e", "f g h i j"}},
                      PfkeySplitCase{"a b c d e f g h i j k l", {"a b c d e", "f g h i j", "k l"}},
                      PfkeySplitCase{"a b c d e", {"a b c d e"}},
                      PfkeySplitCase{"a b c d e ", {"a b c d e", ""}},
                      PfkeySplitCase{" a b c d e f", {" a b c d", "e f"}},
                      PfkeySplitCase{"a  b", {"a  b"}}, PfkeySplitCase{"", {""}}));

struct PfkeyJoinCase {
    const char* name;
    std::string group;
    Items items;
    std::string expected;
};

class PfkeyJoin : public ListFile, public ::testing::WithParamInterface<PfkeyJoinCase> {};

TEST_P(PfkeyJoin, WritesConsecutivePfkeyItemsAsOneLine) {
    const PfkeyJoinCase& c = GetParam();
    // The file has to exist, if only empty, because saving to a missing file is an error.
    write_file(path, "");
    EXPECT_EQ(save(c.group, &c.items), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PfkeyJoin,
    ::testing::Values(PfkeyJoinCase{"TwoItems",
                                    "G",
                                    {{"PFKey", "a b c d e"}, {"PFKey", "f g h i j"}},
                                    "G.PFKey=a b c d e f g h i j\r\n"},
                      PfkeyJoinCase{"Single", "G", {{"PFKey", "a b"}}, "G.PFKey=a b\r\n"},
                      PfkeyJoinCase{"OtherKeyBetween",
                                    "G",
                                    {{"PFKey", "a"}, {"k", "v"}, {"PFKey", "b"}, {"z", "1"}},
                                    "G.PFKey=a\r\nG.k=v\r\nG.PFKey=b\r\nG.z=1\r\n"},
                      PfkeyJoinCase{"PlainInHi",
                                    "Hi",
                                    {{"PFKey", "a b"}, {"PFKey", "c"}},
                                    "Hi.PFKey=a b\r\nHi.PFKey=c\r\n"},
                      PfkeyJoinCase{"CaseMatters",
                                    "G",
                                    {{"pfkey", "a"}, {"pfkey", "b"}},
                                    "G.pfkey=a\r\nG.pfkey=b\r\n"}),
    [](const auto& info) { return info.param.name; });

// The line of X keeps the two PFKey lines apart in the file but not in the loaded list, where "a
// b" and "c" are neighbours. So they are written as one line, at the place of the first.
TEST_F(ListFile, SeparatePfkeyLinesOfAGroupAreJoinedOnSave) {
    write_file(path, "G.PFKey=a b\r\nX.k=1\r\nG.PFKey=c\r\n");
    load("G");
    ASSERT_TRUE(save_group(path, "G", item_list.first()));
    EXPECT_EQ(file_bytes(path), "G.PFKey=a b c\r\nX.k=1\r\n");
}

TEST_F(ListFile, PfkeyInHiAndPfkeyInOtherCaseStayWhole) {
    write_file(path, "Hi.PFKey=a b c d e f g\r\nG.pfkey=a b c d e f g\r\n");
    EXPECT_EQ(load("Hi"), (Items{{"PFKey", "a b c d e f g"}}));
    EXPECT_EQ(load("G"), (Items{{"pfkey", "a b c d e f g"}}));
    // Loading "G" replaced the fixture's list, so Hi's items are loaded again; otherwise G's item
    // would be saved under Hi.
    load("Hi");
    ASSERT_TRUE(save_group(path, "Hi", item_list.first()));
    EXPECT_EQ(file_bytes(path), "Hi.PFKey=a b c d e f g\r\nG.pfkey=a b c d e f g\r\n");
}

TEST_F(ListFile, CopiesOtherGroupsLinesWholeWithCrLf) {
    const std::string long_line = "B.long=" + std::string(100000, 'x') + "\x81\x40";
    // The long line ends with LF alone and is written with CR LF, while its text, including bytes
    // above 7Fh, is copied unchanged. The last line ends in the byte 5Ch, a backslash, which must
    // not be treated as an escape.
    write_file(path, "A.x=1\r\n" + long_line + "\nB.short=\x95\x5c\r\n");
    Items items{{"x", "2"}};
    EXPECT_EQ(save("A", &items), "A.x=2\r\n" + long_line + "\r\nB.short=\x95\x5c\r\n");
}

TEST_F(ListFile, ALastLineWithoutLfIsEndedOnlyWhenTheListFollowsIt) {
    Items items{{"k", "v"}};
    // B is the copied last line with nothing behind it, so it stays without a line end.
    write_file(path, "A.x=1\r\nB.y=2");
    EXPECT_EQ(save("A", &items), "A.k=v\r\nB.y=2");
    // Here the new group follows B's line, which must be ended first or "B.y=2A.k=v" would become
    // one line.
    write_file(path, "B.y=2");
    EXPECT_EQ(save("A", &items), "B.y=2\r\nA.k=v\r\n");
    // The unended line belongs to the group itself; it is replaced, and the line written for it
    // has its end.
    write_file(path, "B.y=2\r\nA.x=1");
    EXPECT_EQ(save("A", &items), "B.y=2\r\nA.k=v\r\n");
}

TEST_F(ListFile, ALineWithoutEqualsIsKeptUntilItsItemIsEdited) {
    write_file(path, "G.bare\r\nG.PFKey\r\nG.k=v\r\n");
    EXPECT_EQ(load("G"), (Items{{"bare", ""}, {"PFKey", ""}, {"k", "v"}}));
    // The loaded nodes themselves are saved, not a list rebuilt from pairs: a pair ("bare", "")
    // can't tell "G.bare" from "G.bare=".
    ASSERT_TRUE(save_group(path, "G", item_list.first()));
    EXPECT_EQ(file_bytes(path), "G.bare\r\nG.PFKey\r\nG.k=v\r\n");
    // Changing the value or just the name makes an item lose its form as read. The renamed one is
    // written as "G.P2=", with an equals sign although its value is still empty; the untouched k
    // line stays.
    item_list.first()->value = "1";
    item_list.first()->next->name = "P2";
    ASSERT_TRUE(save_group(path, "G", item_list.first()));
    EXPECT_EQ(file_bytes(path), "G.bare=1\r\nG.P2=\r\nG.k=v\r\n");
}

TEST_F(ListFile, AReadOnlyFileIsNotReplaced) {
    write_file(path, three_lines);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
    NodeList list = make_list({{"k", "v"}});
    EXPECT_EQ(failed_save("A", list.first()), "Can't write " + path + ": read-only file");
    EXPECT_EQ(file_bytes(path), three_lines);
    EXPECT_TRUE(holds_only(dir, {"ZK.PRF"}));
}

TEST_F(ListFile, AFullDiskLeavesTheFileAsItWas) {
    const std::string content = three_lines + "B.pad=" + std::string(5000, 'p') + "\r\n";
    write_file(path, content);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ListNode item{nullptr, nullptr, "k", "v", std::nullopt};
        auto saved = save_group(path, "A", &item);
        bool reported = !saved && saved.error().message() ==
                                      "Can't write " + path + ": " + std::strerror(EFBIG);
        ::_exit(reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file_bytes(path), content);
    EXPECT_TRUE(holds_only(dir, {"ZK.PRF"}));
}

TEST_F(ListFile, AnUnwritableDirectoryIsReportedForTheTemporaryFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory";
    write_file(path, three_lines);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string message = failed_save("A", nullptr);
    EXPECT_TRUE(message.starts_with("Can't open " + dir.string() + "/")) << message;
    EXPECT_TRUE(message.ends_with(": cannot create a file in its folder: " +
                                  std::string(std::strerror(EACCES))))
        << message;
    EXPECT_EQ(directory_contents(dir),
              (std::map<std::string, std::string>{{"ZK.PRF", three_lines}}));
}

// Saves the group with one item k=v in a child that runs as the user nobody; returns whether
// the save succeeded and the messages it reported. Needs root to change users.
std::pair<bool, std::string> save_as_nobody(const std::string& path, std::string_view group) {
    // The child's memory is separate from the parent's, so the message travels through a pipe and
    // the exit status carries the outcome: 0 saved, 1 save failed, 2 the user could not be
    // changed.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {false, "no pipe"};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The groups and the group id go first, because after setuid the process no longer has the
        // right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ListNode item{nullptr, nullptr, "k", "v", std::nullopt};
        const auto saved = save_group(path, group, &item);
        const std::string messages = saved ? "" : saved.error().message() + "\n";
        (void)!::write(pipe_fds[1], messages.data(), messages.size());
        ::_exit(saved ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string messages;
    char buffer[256];
    // Reads until the end of the pipe, which comes once no writing end is open; that is why the
    // parent closed its own before. Reading before waitpid also keeps a child from blocking on a
    // full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        messages.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become nobody";
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, messages};
}

TEST_F(ListFile, AFileThatTheUserMayNotWriteIsNotReplaced) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to save as another user";
    // Owned by root, writable by its owner only, in a directory that everybody may write.
    write_file(path, three_lines);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    fs::permissions(dir, fs::perms::all);
    EXPECT_EQ(save_as_nobody(path, "A"),
              std::make_pair(false, "Can't write " + path + ": read-only file\n"));
    EXPECT_EQ(file_bytes(path), three_lines);
    EXPECT_TRUE(holds_only(dir, {"ZK.PRF"}));
}

TEST_F(ListFile, AnotherUsersFileInAStickyFolderIsRefusedBeforeAnythingIsWritten) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to save as another user";
    // Writable by everybody, but in a sticky directory only its owner (root) may replace it.
    write_file(path, three_lines);
    fs::permissions(path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec));
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(save_as_nobody(path, "A"),
              std::make_pair(false, "Can't write " + path + ": " + std::strerror(EPERM) +
                                        ": in a sticky folder only the file's owner may "
                                        "replace it\n"));
    EXPECT_EQ(file_bytes(path), three_lines);
    EXPECT_TRUE(holds_only(dir, {"ZK.PRF"}));
}

// A save whose exchange fails keeps the edited file for the user under a name that no run
// removes; the message names it, and the next save says that it is there.
TEST_F(ListFile, AFailedExchangeKeepsTheEditUnderANameNoRunRemoves) {
    write_file(path, three_lines);
    ListNode item{nullptr, nullptr, "k", "v", std::nullopt};
    std::string kept;
    {
        harness::FileCallHook hook(harness::fail_call(harness::Call::exchange, EIO));
        auto saved = save_group(path, "A", &item);
        ASSERT_FALSE(saved);
        const std::string start = "Can't write " + path + ": " + std::strerror(EIO) +
                                  "; the new content is kept in " + path + ".kept-";
        ASSERT_EQ(saved.error().message().substr(0, start.size()), start);
        kept = saved.error().message().substr(start.size() - path.size() - 6);
    }
    EXPECT_EQ(file_bytes(path), three_lines);
    EXPECT_EQ(file_bytes(kept), "A.k=v\r\nB.y=2\r\n");
    EXPECT_TRUE(holds_only(dir, {"ZK.PRF", fs::path(kept).filename()}));

    std::vector<std::string> notes;
    LockWait wait;
    wait.note = [&](const std::string& note) { notes.push_back(note); };
    EXPECT_TRUE(save_group(path, "B", &item, wait));
    EXPECT_EQ(notes, std::vector<std::string>{"an edit of " + path +
                                              " kept after a failed save is in " + kept});
    EXPECT_EQ(file_bytes(kept), "A.k=v\r\nB.y=2\r\n");
}

TEST_F(ListFile, KeepsPermissionBitsAndNeverFollowsAStaleTemporaryLink) {
    write_file(path, three_lines);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path victim = dir / "victim";
    write_file(victim, "keep");
    // Opening the temporary name for writing would follow this link and overwrite the victim. If
    // the link were left behind, the check in save() would notice it, since fs::exists follows
    // links and the victim exists.
    fs::create_symlink(victim, temporary);
    EXPECT_EQ(save("B", nullptr), "A.x=1\r\nA.z=3\r\n");
    EXPECT_EQ(file_bytes(victim), "keep");
    // The settings file is replaced by a newly created one, which gets these bits only if they are
    // carried over.
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ListFile, ASymlinkedSettingsFileIsReplacedAtItsTarget) {
    fs::create_directory(dir / "real");
    const fs::path target = dir / "real" / "ZK.PRF";
    write_file(target, three_lines);
    fs::create_symlink(target, path);
    Items items{{"k", "v"}};
    EXPECT_EQ(save("C", &items), three_lines + "C.k=v\r\n");
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(file_bytes(target), three_lines + "C.k=v\r\n");
    EXPECT_TRUE(holds_only(dir / "real", {"ZK.PRF"}));
}

TEST_F(ListFile, TheTemporaryFileStandsInTheFolderOfALinksShortTarget) {
    // ZK.PRF -> sub/cfg/d: the temporary file is sub/cfg/$$$; sub/cf$$$ is somebody's file.
    fs::create_directories(dir / "sub" / "cfg");
    write_file(dir / "sub" / "cfg" / "d", three_lines);
    write_file(dir / "sub" / "cf$$$", "not the program's");
    // Putting "$$$" in place of the last three characters of the whole path would turn "sub/cfg/d"
    // into "sub/cf$$$" and hit the other file. The replacement must stay within the file's name,
    // here the single letter d.
    fs::create_symlink("sub/cfg/d", path);
    Items items{{"k", "v"}};
    EXPECT_EQ(save("C", &items), three_lines + "C.k=v\r\n");
    // Comparing whole directories also catches stray files under other names; the subfolder
    // appears with empty content.
    EXPECT_EQ(directory_contents(dir / "sub"),
              (std::map<std::string, std::string>{{"cf$$$", "not the program's"}, {"cfg", ""}}));
    EXPECT_EQ(directory_contents(dir / "sub" / "cfg"),
              (std::map<std::string, std::string>{{"d", three_lines + "C.k=v\r\n"}}));
}

TEST_F(ListFile, AFileOfManyPiecesReadsAndSavesAsItsLinesSay) {
    // More than the pieces the file is read in, with lines of every kind among them: CR LF,
    // LF alone, a CR inside a group's name, lines longer than a piece.
    std::string text, expected_other;
    Items expected_groups;
    for (int g = 0; g < 30000; ++g) {
        const std::string name = "G" + std::to_string(g);
        std::string line = name + ".k=" + std::to_string(g);
        // Of the 31 multiples of 997 below 30000, four (0, 8973, 17946 and 26919) are also
        // multiples of 9 and get 3,000,000 characters; the other 27 get 300,000. That makes about
        // 20 million bytes of padding.
        if (g % 997 == 0)
            line += std::string(g % 9 == 0 ? 3000000 : 300000, 'x');
        text += line + (g % 101 == 0 ? "\n" : "\r\n");
        expected_groups.emplace_back(name, "<none>");
        if (name != "G15000")
            expected_other += line + "\r\n";
        else
            expected_other += "G15000.k=new\r\n";
    }
    // On saving, this second line of G15000 is dropped in favour of the new item at the group's
    // first line, so nothing is added to expected_other for it.
    text += "G\r15000.j=2\r\n";  // the group G15000 once its CR is gone
    // The literal is split after \x1a because the A of "After" is a hex digit and would be taken
    // into the escape. The group After lies behind the 1Ah byte and must not be listed.
    write_file(path, text + "Z.z=1\x1a" + "After.x=1\r\n");
    auto groups = load_groups(path);
    ASSERT_TRUE(groups);
    expected_groups.emplace_back("Z", "<none>");
    EXPECT_EQ(pairs_of(groups->first()), expected_groups);
    write_file(path, text);
    EXPECT_EQ(load("G15000"), (Items{{"k", "15000"}, {"j", "2"}}));
    Items items{{"k", "new"}};
    EXPECT_EQ(save("G15000", &items), expected_other);
}

// Opened and saved through the layout of the first read, a group reads and writes as a
// whole read does: the file's lines of every kind around it, the group scattered, at the
// start or the end or missing, a last line without LF, a 1Ah byte; a file written meanwhile
// is read whole again.
TEST_F(ListFile, TheLayoutOpensAndSavesAGroupAsAWholeReadDoes) {
    const std::vector<std::string> files = {
        "A.x=1\r\nB.y=2\r\nA.z=3\r\n",
        "A.x=1\r\nA\r\n\r\nA.z=3\r\nB.y=2",
        "B.y=2\r\nA.PFKey=a b c d e f g\r\nA.k\r\nC.c=1\r\nA.q=2\x1a"
        "A.lost=1\r\n",
        "B.y=2\r\n.x.y=1\r\nAB.n=1\r\nA.=0\r\n",
        "A.x=1\nB.y=2\r\nA\rz=3\r\n",  // lines that a save tidies: line by line
        "",
        "B.y=2",
    };
    // The two neighbouring PFKey items must come out as one line, also when the save goes through
    // the layout.
    const Items some{{"x", "9"}, {"PFKey", "a b"}, {"PFKey", "c"}, {"n", "?"}};
    for (const std::string& text : files) {
        for (const char* group : {"A", "B", "C", "Z", ".x"}) {
            for (const Items* items : {&some, static_cast<const Items*>(nullptr)}) {
                SCOPED_TRACE(::testing::PrintToString(text) + " group " + group);
                write_file(path, text);
                // The expected content and items come from the functions that work on the text in
                // memory, without a layout. The list made here lives until the call returns, so
                // its first node stays valid for it.
                const std::string expected =
                    content_with_group(text, group, items ? make_list(*items).first() : nullptr);
                const NodeList expected_items = items_from_text(text, group);
                // A fresh layout for each combination: load_groups fills it, then load_items and
                // save_group are handed the same one.
                GroupLayout layout;
                ASSERT_TRUE(load_groups(path, &layout));
                auto loaded = load_items(path, group, &layout);
                ASSERT_TRUE(loaded);
                // items_from_text gives an empty list for a group without lines, where load_items
                // supplies the default item.
                const Items wanted = expected_items.empty() ? Items{{"Color", "WHITE"}}
                                                            : pairs_of(expected_items.first());
                EXPECT_EQ(pairs_of(loaded->items.first()), wanted);
                NodeList list = items ? make_list(*items) : NodeList();
                auto saved = save_group(path, group, list.first(), loaded->lines_as_read,
                                        OtherChanges::ask, {}, &layout);
                ASSERT_TRUE(saved) << saved.error();
                EXPECT_FALSE(saved->changed_by_another);
                EXPECT_EQ(file_bytes(path), expected);
            }
        }
    }
    // Written meanwhile, the file is read whole again: another program's line is kept.
    write_file(path, three_lines);
    GroupLayout layout;
    ASSERT_TRUE(load_groups(path, &layout));
    auto loaded = load_items(path, "A", &layout);
    ASSERT_TRUE(loaded);
    // The new first line moves the old content by seven bytes, so positions remembered from the
    // first read would no longer match.
    write_file(path, "C.c=1\r\n" + three_lines + "A.w=4\r\n");
    EXPECT_EQ(pairs_of(load_items(path, "A", &layout)->items.first()),
              (Items{{"x", "1"}, {"z", "3"}, {"w", "4"}}));
    // The group was loaded with x and z; z is missing here and is therefore deleted. A.w was not
    // among the lines as read, so it counts as another program's and is kept: one kept line.
    NodeList list = make_list({{"x", "1"}});
    auto saved =
        save_group(path, "A", list.first(), loaded->lines_as_read, OtherChanges::ask, {}, &layout);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->kept_lines, 1u);
    EXPECT_EQ(file_bytes(path), "C.c=1\r\nA.x=1\r\nA.w=4\r\nB.y=2\r\n");
}

TEST(ListNodes, InsertAndUnlinkKeepBothLinks) {
    NodeList list;
    ListNode* b = list.insert_behind(nullptr, "b");
    list.insert_behind(nullptr, "a");  // new front
    ListNode* d = list.insert_behind(b, "d", "4");
    list.insert_behind(b, "c");
    EXPECT_EQ(pairs_of(list.first()),
              (Items{{"a", "<none>"}, {"b", "<none>"}, {"c", "<none>"}, {"d", "4"}}));
    EXPECT_EQ(list_length(list.first()), 4);
    EXPECT_EQ(d->next, nullptr);
    EXPECT_EQ(d->previous->previous->previous, list.first());

    EXPECT_EQ(list.unlink(d)->name, "c");  // the last: its previous takes its place
    // For a node that isn't the last, unlink returns its successor, so removing a gives b. Below,
    // removing the last node c gives b again, and removing the sole remaining node gives null.
    EXPECT_EQ(list.unlink(list.first())->name, "b");
    EXPECT_EQ(pairs_of(list.first()), (Items{{"b", "<none>"}, {"c", "<none>"}}));
    EXPECT_EQ(list.unlink(list.first()->next.get())->name, "b");
    EXPECT_EQ(list.unlink(list.first()), nullptr);
    EXPECT_TRUE(list.empty());
}

TEST(ListNodes, ALongListIsFreedWithoutADeepRecursion) {
    NodeList list;
    ListNode* last = nullptr;
    // Each node owns the next one, so plain member destruction would nest one call per node, a
    // million deep, and could exhaust the stack.
    for (int i = 0; i < 1000000; ++i)
        last = list.insert_behind(last, "n");
    // Assigning an empty list frees the long one at this point.
    list = NodeList();
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace zk
