// Settings files in a folder that other users can write, and programs that work on one folder
// at the same time: links are followed only when they belong to the user or to root, the file
// read is the file replaced, the group of a shared file stays, and the folder's lock keeps
// two saves from mixing their files.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "settings/file_replace.h"
#include "settings/item_edits.h"
#include "settings/line_reader.h"
#include "settings/list_file.h"
#include "testing/extended_attributes.h"
#include "testing/file_call_hook.h"
#include "testing/folder_names.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests put "Can't open " and the path before this and compare the whole message, so the path
// named must be the one that was asked for, even when a later link of a chain is refused.
const std::string refused_link = ": a symbolic link that belongs to another user";

// Uses lstat, so a link is described itself and not what it points to. A failure is recorded
// without ending the test, and the caller then gets a zeroed struct.
struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class SharedFolder : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. With an empty dir, dir / "ZK.DEF"
    // would be a relative path and the tests would write into the current folder.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    // A link at `name` to `target`, belonging to `owner`.
    void link_as(uid_t owner, const std::string& target, const fs::path& name) {
        fs::create_symlink(target, name);
        // lchown changes the link itself; chown would change the owner of its target. The id
        // serves as user and as group. A failed assertion leaves this helper, not the test that
        // called it.
        ASSERT_EQ(::lchown(name.c_str(), owner, owner), 0) << name;
    }

    // Must stay declared before dir, which is initialised from it: members are initialised in the
    // order of their declaration.
    ScratchDirectory scratch{"shared_folder"};
    fs::path dir = scratch.path();
};

// A macro and not a function, because GTEST_SKIP returns from the function that it stands in,
// which has to be the test body.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0)  \
    GTEST_SKIP() << "needs root to give a link to another user and to act as one"

// --- links ---

struct LinkCase {
    const char* name;
    // Given to the link by lchown; the target stays root's, who runs the test.
    uid_t link_owner;
    uid_t user;  // 0: root, the test itself
    bool followed;
};

// GoogleTest finds this by the type of its argument and shows the case by its name in messages, in
// place of the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkRule : public SharedFolder, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkRule, FollowsALinkOnlyOfTheUserOrOfRoot) {
    SKIP_UNLESS_ROOT();
    const LinkCase& c = GetParam();
    share_directory(dir, false);
    const fs::path real = dir / "real";
    write_file(real, "A.x=1\r\n");
    // All bits less the three execute bits make 0666: the mode of the file lets everybody read and
    // write it, so it cannot be the cause of a refusal.
    fs::permissions(real, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec));
    const std::string path = (dir / "ZK.DEF").string();
    link_as(c.link_owner, "real", path);

    // The verdict is a number, 0 for as expected, because that is what run_as_user hands back from
    // the other user. Both operations are tried whatever the first one gives, and the read comes
    // first, so it must see the old content.
    auto check = [&] {
        const auto read = read_settings_file(path);
        const auto replaced = replace_file_content(path, "B.y=2\r\n");
        if (c.followed)
            return read && *read == "A.x=1\r\n" && replaced ? 0 : 1;
        // Reading and replacing must be refused with the same words: the replacement also says
        // "Can't open", since it fails at the link and not at the writing.
        return !read && read.error().message() == "Can't open " + path + refused_link &&
                       !replaced && replaced.error().message() == read.error().message()
                   ? 0
                   : 1;
    };
    const int result = c.user == 0 ? check() : run_as_user(c.user, c.user, {}, check);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(file_bytes(real), c.followed ? "B.y=2\r\n" : "A.x=1\r\n");
    // The link stays a link in every case: where it is followed, the new content goes to "real"
    // behind it.
    EXPECT_TRUE(fs::is_symlink(path));
}

// A link is followed when its owner is root or the acting user. Root gets no exception: the link
// of other_user is refused for root as it is for second_user. GoogleTest builds the test names
// from the case names, so these must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Owners, LinkRule,
    ::testing::Values(LinkCase{"RootsOwnLink", 0, 0, true},
                      LinkCase{"AnotherUsersLinkForRoot", other_user, 0, false},
                      LinkCase{"RootsLinkForAUser", 0, second_user, true},
                      LinkCase{"AUsersOwnLink", second_user, second_user, true},
                      LinkCase{"AnotherUsersLinkForAUser", other_user, second_user, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedFolder, EveryLinkOfAChainIsChecked) {
    SKIP_UNLESS_ROOT();
    write_file(dir / "real", "A.x=1\r\n");
    link_as(other_user, "real", dir / "middle");
    // The chain is ZK.DEF (root's), then middle (other_user's), then real. The first link passes
    // the rule, so a check of that one alone would let the read through; the refusal has to come
    // from middle.
    link_as(0, "middle", dir / "ZK.DEF");
    const auto read = read_settings_file(dir / "ZK.DEF");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Can't open " + (dir / "ZK.DEF").string() + refused_link);
}

TEST_F(SharedFolder, ThePlantedLinkOfAnotherUserIsNeitherReadNorWrittenByZkcustom) {
    SKIP_UNLESS_ROOT();
    // The user's file elsewhere, and a folder that everybody may write, where another user
    // plants ZK.PRF as a link to it.
    fs::create_directory(dir / "home");
    const fs::path victim = dir / "home" / "profile";
    write_file(victim, "echo mine\r\n");
    fs::create_directory(dir / "shared");
    share_directory(dir / "shared", true);
    share_directory(dir, false);
    const std::string path = (dir / "shared" / "ZK.PRF").string();
    // The other user makes the link, so it belongs to that user without an lchown. If this fails
    // there is nothing to refuse, so the test ends here.
    ASSERT_EQ(run_as_user(other_user, other_user, {},
                          [&] { return ::symlink(victim.c_str(), path.c_str()) == 0 ? 0 : 1; }),
              0);

    // From here on the test acts as root, whom the permission bits of the profile would not stop:
    // the rule for links has to refuse the two reads and the save.
    auto groups = load_groups(path);
    ASSERT_FALSE(groups);
    auto items = load_items(path, "echo mine");
    ASSERT_FALSE(items);
    ListNode item{nullptr, nullptr, "x", "y", std::nullopt};
    auto saved = save_group(path, "PWNED #", &item);
    ASSERT_FALSE(saved);
    const std::string message = "Can't open " + path + refused_link;
    // Compared as one list, so that a failure shows the three messages side by side.
    EXPECT_EQ((std::vector<std::string>{groups.error().message(), items.error().message(),
                                        saved.error().message()}),
              (std::vector<std::string>{message, message, message}));
    EXPECT_EQ(file_bytes(victim), "echo mine\r\n");
    // The one entry is the planted link: the refused save leaves no temporary file beside it.
    EXPECT_EQ(directory_contents(dir / "shared").size(), 1u);
}

// --- the file read is the file replaced ---

TEST_F(SharedFolder, ALinkSwappedAfterTheReadDoesNotRedirectTheWrite) {
    write_file(dir / "mine", "A.x=1\r\n");
    write_file(dir / "victim", "keep\r\n");
    fs::create_symlink("mine", dir / "ZK.DEF");
    SettingsUpdate update;
    // The file is settled here, through the link as it stands now. The later steps work on that
    // file and must not look the name up again.
    ASSERT_TRUE(update.open(dir / "ZK.DEF"));
    const auto content = update.read_all();
    ASSERT_TRUE(content);
    // The link is swapped between this call and commit, at a time when the new content is not yet
    // in place.
    ASSERT_TRUE(update.start_replacement());
    // The link now names another file.
    fs::remove(dir / "ZK.DEF");
    fs::create_symlink("victim", dir / "ZK.DEF");
    update.write(*content + "A.y=2\r\n");
    // The commit succeeds, since "mine" itself was not touched: a link that names something else
    // now does not count as a change of the file.
    EXPECT_TRUE(update.commit());
    EXPECT_EQ(file_bytes(dir / "mine"), "A.x=1\r\nA.y=2\r\n");
    EXPECT_EQ(file_bytes(dir / "victim"), "keep\r\n");
}

struct Meddling {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*meddle)(const fs::path& file);
};

void PrintTo(const Meddling& m, std::ostream* os) {
    *os << m.name;
}

class ChangedMeanwhile : public SharedFolder, public ::testing::WithParamInterface<Meddling> {};

TEST_P(ChangedMeanwhile, IsReportedAndLeftAlone) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    SettingsUpdate update;
    ASSERT_TRUE(update.open(file));
    ASSERT_TRUE(update.start_replacement());
    update.write("A.x=2\r\n");
    GetParam().meddle(file);
    const std::string theirs = file_bytes(file);
    auto committed = update.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, FileError::Kind::changed);
    EXPECT_EQ(committed.error().message(),
              "Can't write " + file.string() + ": changed by another program meanwhile");
    EXPECT_EQ(file_bytes(file), theirs);
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"})) << "the temporary file is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ChangedMeanwhile,
    ::testing::Values(Meddling{"ReplacedByRename",
                               [](const fs::path& file) {
                                   // The name now leads to a different file: the other program's
                                   // file was written beside it and renamed over it.
                                   write_file(file.string() + ".other", "B.y=1\r\n");
                                   fs::rename(file.string() + ".other", file);
                               }},
                      Meddling{"WrittenInPlace",
                               [](const fs::path& file) {
                                   // The same file stays under the name and grows from 7 to 14
                                   // bytes, so a comparison of the file's identity alone would
                                   // miss this. The stream is a temporary that closes at the end
                                   // of the statement, so the bytes are in the file before the
                                   // commit.
                                   std::ofstream(file, std::ios::app | std::ios::binary)
                                       << "A.z=3\r\n";
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- owner and group ---

TEST_F(SharedFolder, AMemberOfTheGroupKeepsTheGroupOfAnotherMembersFile) {
    SKIP_UNLESS_ROOT();
    share_directory(dir, false);
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    // The file belongs to one member and is rewritten by another, who may write it through the
    // group alone.
    ASSERT_EQ(::chown(file.c_str(), other_user, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    EXPECT_EQ(run_as_user(second_user, second_user, {shared_group},
                          [&] { return replace_file_content(file, "A.x=2\r\n") ? 0 : 1; }),
              0);
    EXPECT_EQ(file_bytes(file), "A.x=2\r\n");
    // Group and mode are checked but not the owner, since an ordinary user cannot give a file to
    // somebody else.
    const struct stat st = status_of(file);
    EXPECT_EQ(st.st_gid, shared_group);
    // The mask 07777 drops the file type and keeps the set-id and sticky bits, so an unwanted one
    // of these would show.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    // So the other member may still write it.
    EXPECT_EQ(run_as_user(other_user, other_user, {shared_group},
                          [&] { return ::access(file.c_str(), W_OK) == 0 ? 0 : 1; }),
              0);
}

// --- two members of a team folder ---

// A settings file with a tail past the size a write buffer holds.
const std::string long_file = "A.x=1\r\n" + std::string(70000, 'T') + ".k=tail\r\n";

// Who rewrites the file: a replacement of its whole content as ZKSETUP's (the line A.new=1
// added), ZKCUSTOM's save of the group A with the item x=2, or its --set of A.x.
enum class Writer { replace, save, set };

// A rewrite, and what it said: its failure and its notes, a line each.
struct Rewrite {
    bool done = false;
    std::string said;
};

Rewrite rewrite(const fs::path& dir, Writer writer) {
    const std::string path = (dir / "ZK.DEF").string();
    Rewrite r;
    LockWait wait;
    wait.note = [&](const std::string& note) { r.said += note + "\n"; };
    FileResult<> result;
    if (writer == Writer::save) {
        ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
        result = save_group(path, "A", &item, wait);
    } else if (writer == Writer::set) {
        // A value of its own, so that there is always something to write.
        auto applied = apply_item_edits(
            path, {{ItemEdit::Kind::set, {"A", "x"}, "set by " + std::to_string(::getpid())}},
            wait);
        if (!applied)
            result = applied.error();
    } else {
        auto current = read_settings_file(path);
        if (!current)
            result = current.error();
        else
            result = replace_file_content(path, *current + "A.new=1\r\n", {}, wait);
    }
    if (!result)
        r.said += result.error().message() + "\n";
    r.done = result.has_value();
    return r;
}

// Runs fn as the user (with the supplementary groups) in a child: 0 when its rewrite was
// done, and what it said.
std::pair<int, std::string> rewrite_as(uid_t user, const std::vector<gid_t>& groups,
                                       const std::function<Rewrite()>& fn) {
    int ends[2];
    if (::pipe(ends) != 0)
        return {-1, "no pipe"};
    const int status = run_as_user(user, user, groups, [&] {
        ::close(ends[0]);
        const Rewrite r = fn();
        (void)!::write(ends[1], r.said.data(), r.said.size());
        return r.done ? 0 : 1;
    });
    ::close(ends[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    return {status, said};
}

struct TeamCase {
    const char* name;
    void (*arrange)(const fs::path& dir);  // as root: the files, their owners and rights
    Writer writer;
    bool rewritten;
    void (*check)(const fs::path& dir);  // afterwards, as root
    // What the rewrite said (@FILE@ for the file's path), when it matters.
    const char* said = nullptr;
    // A file system that keeps no access lists: their setting fails so.
    bool no_access_lists = false;
};

void PrintTo(const TeamCase& c, std::ostream* os) {
    *os << c.name;
}

class TeamFolder : public SharedFolder, public ::testing::WithParamInterface<TeamCase> {};

std::string with_file(std::string text, const fs::path& dir) {
    const std::string file = (dir / "ZK.DEF").string();
    for (auto at = text.find("@FILE@"); at != std::string::npos; at = text.find("@FILE@"))
        text.replace(at, 6, file);
    return text;
}

// The second member of the team rewrites a file in the group's folder (2775).
TEST_P(TeamFolder, RewritesKeepWhatTheOwnerSet) {
    SKIP_UNLESS_ROOT();
    const TeamCase& c = GetParam();
    ASSERT_EQ(::chown(dir.c_str(), 0, shared_group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    c.arrange(dir);
    const std::string before = file_bytes(dir / "ZK.DEF");
    const auto names = names_in(dir);
    const auto [result, said] = rewrite_as(second_user, {shared_group}, [&] {
        harness::FileCallHook hook([&](const harness::CallSeen& call) {
            return c.no_access_lists && call.call == harness::Call::set_attribute &&
                           call.name == std::string_view("system.posix_acl_access")
                       ? EOPNOTSUPP
                       : 0;
        });
        return rewrite(dir, c.writer);
    });
    EXPECT_EQ(result, c.rewritten ? 0 : 1) << said;
    if (!c.rewritten) {
        EXPECT_EQ(file_bytes(dir / "ZK.DEF"), before);
    }
    if (c.said != nullptr) {
        EXPECT_EQ(said, with_file(c.said, dir));
    }
    EXPECT_TRUE(holds_only(dir, names)) << "nothing is left behind";
    c.check(dir);
}

void setuid_file(const fs::path& dir) {
    write_file(dir / "ZK.DEF", long_file);
    ASSERT_EQ(::chown((dir / "ZK.DEF").c_str(), other_user, shared_group), 0);
    // Has to follow the chown: Linux clears the set-id bits of an executable file when its owner
    // or group changes, even for root.
    ASSERT_EQ(::chmod((dir / "ZK.DEF").c_str(), 06775), 0);
}

void no_set_ids(const fs::path& dir) {
    const struct stat st = status_of(dir / "ZK.DEF");
    // 06775 less the two set-id bits: the other rights stay, but content written by another member
    // must not run with the identity of the file's owner or group.
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    EXPECT_EQ(st.st_gid, shared_group);
}

// The owner's own 0600 file, which a named user may read.
void file_with_access_list(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, long_file);
    ASSERT_EQ(::chown(file.c_str(), second_user, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // Set after the chmod, which would otherwise change the mask entry. The mode now reads 0640
    // and not 0600, because with an access list its group digit shows the mask, here 4.
    set_attribute(file, "system.posix_acl_access",
                  acl_bytes({{acl_user_obj, 6, no_id},
                             {acl_user, 4, other_user},
                             {acl_group_obj, 0, no_id},
                             {acl_mask, 4, no_id},
                             {acl_other, 0, no_id}}));
    set_attribute(file, "user.origin", "team release 7");
}

void access_list_kept(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    // Compared byte for byte: an entry lost, added or changed by the rewrite shows up.
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl_bytes({{acl_user_obj, 6, no_id},
                                                                     {acl_user, 4, other_user},
                                                                     {acl_group_obj, 0, no_id},
                                                                     {acl_mask, 4, no_id},
                                                                     {acl_other, 0, no_id}}));
    EXPECT_EQ(attribute(file, "user.origin"), "team release 7");
    EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
    // The named user still reads it; the group does not.
    EXPECT_EQ(run_as_user(other_user, other_user, {},
                          [&] { return ::access(file.c_str(), R_OK) == 0 ? 0 : 1; }),
              0);
    // The group digit 4 of the mode is the mask; the group's own entry is 0. A rewrite that copied
    // the mode 0640 without the list would let this member of the group read the file, so the
    // expected result is 1.
    EXPECT_EQ(run_as_user(third_user, third_user, {shared_group},
                          [&] { return ::access(file.c_str(), R_OK) == 0 ? 0 : 1; }),
              1);
}

// Another member's 0664 file whose access list lets this member read only.
void file_denying_the_member(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ASSERT_EQ(::chown(file.c_str(), other_user, shared_group), 0);
    // The list also sets the mode, 0664 from the entries 6, mask 6 and 4, which looks writable for
    // the group. An entry for a named user is decided before the group's entries, so second_user
    // gets read and no more. The mode alone would give the wrong answer.
    set_attribute(file, "system.posix_acl_access",
                  acl_bytes({{acl_user_obj, 6, no_id},
                             {acl_user, 4, second_user},
                             {acl_group_obj, 6, no_id},
                             {acl_mask, 6, no_id},
                             {acl_other, 4, no_id}}));
}

void left_alone(const fs::path& dir) {
    // A member's replacement would be a new file owned by that member, which the folder's rights
    // would allow. The old owner shows that none took place.
    EXPECT_EQ(status_of(dir / "ZK.DEF").st_uid, other_user);
}

// The member's own link ZK.DEF -> sub/ZK.DEF, where another member made sub a link into the
// member's private folder.
void folder_link_of_another_member(const fs::path& dir) {
    fs::create_directory(dir / "private");
    write_file(dir / "private" / "ZK.DEF", "A.x=1\r\n");
    // The folder and the file belong to the member who does the rewrite, so neither denies
    // anything: the refusal must come from the link "sub" on the way.
    ASSERT_EQ(::chown((dir / "private").c_str(), second_user, second_user), 0);
    ASSERT_EQ(::chown((dir / "private" / "ZK.DEF").c_str(), second_user, second_user), 0);
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    fs::create_symlink("private", dir / "sub");
    ASSERT_EQ(::lchown((dir / "sub").c_str(), other_user, other_user), 0);
    write_file(dir / "ZK.DEF.real", "unused\r\n");
    // Leads to sub/ZK.DEF and from there to private/ZK.DEF. The link at the end of the path is the
    // member's own and passes; the foreign one stands in the middle of the target, so checking the
    // last name alone is not enough.
    fs::create_symlink("sub/ZK.DEF", dir / "ZK.DEF");
    ASSERT_EQ(::lchown((dir / "ZK.DEF").c_str(), second_user, second_user), 0);
}

void private_file_unchanged(const fs::path& dir) {
    // Reads the file by its real path, past both links.
    EXPECT_EQ(file_bytes(dir / "private" / "ZK.DEF"), "A.x=1\r\n");
}

// Whether the user (with the supplementary groups) may open the file for `access`.
bool may(uid_t user, const std::vector<gid_t>& groups, const fs::path& file, int access) {
    return run_as_user(user, user, groups,
                       [&] { return ::access(file.c_str(), access) == 0 ? 0 : 1; }) == 0;
}

constexpr gid_t other_group = 54330;
constexpr uid_t fourth_user = 54324;

// Another member's file of the folder's group, open to its owner alone (0600) and through
// its access list to this member.
void owners_file_shared_with_the_member(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ASSERT_EQ(::chown(file.c_str(), other_user, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    set_attribute(file, "system.posix_acl_access",
                  acl_bytes({{acl_user_obj, 6, no_id},
                             {acl_user, 6, second_user},
                             {acl_group_obj, 0, no_id},
                             {acl_mask, 6, no_id},
                             {acl_other, 0, no_id}}));
}

// The owner reads and writes his file as before; the folder's group still cannot.
void owner_keeps_his_access(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    EXPECT_EQ(status_of(file).st_uid, second_user);
    EXPECT_EQ(status_of(file).st_gid, shared_group);
    EXPECT_TRUE(may(other_user, {}, file, R_OK | W_OK));
    EXPECT_TRUE(may(second_user, {shared_group}, file, R_OK | W_OK));
    EXPECT_FALSE(may(third_user, {shared_group}, file, R_OK));
}

// Another member's file of a group that this member is not in.
void file_of_another_group(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ASSERT_EQ(::chown(file.c_str(), other_user, other_group), 0);
    set_attribute(file, "system.posix_acl_access",
                  acl_bytes({{acl_user_obj, 6, no_id},
                             {acl_user, 6, second_user},
                             {acl_group_obj, 6, no_id},
                             {acl_mask, 6, no_id},
                             {acl_other, 0, no_id}}));
}

// The file is in the folder's group now, which it gives nothing; its old group keeps what it
// had.
void old_group_keeps_its_access(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    EXPECT_EQ(status_of(file).st_gid, shared_group);
    EXPECT_TRUE(may(other_user, {}, file, R_OK | W_OK));
    EXPECT_TRUE(may(third_user, {other_group}, file, R_OK | W_OK));
    EXPECT_FALSE(may(fourth_user, {shared_group}, file, R_OK));
}

// The member's own file without an access list, in a folder whose default list names a user.
void folder_with_a_default_list(const fs::path& dir) {
    set_attribute(dir, "system.posix_acl_default",
                  acl_bytes({{acl_user_obj, 7, no_id},
                             {acl_user, 7, third_user},
                             {acl_group_obj, 7, no_id},
                             {acl_mask, 7, no_id},
                             {acl_other, 5, no_id}}));
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ASSERT_EQ(::removexattr(file.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA,
              true);
    ASSERT_EQ(::chown(file.c_str(), second_user, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
}

void nothing_of_the_default_list(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), "");
    EXPECT_EQ(status_of(file).st_mode & 07777, 0644u);
    EXPECT_FALSE(may(third_user, {}, file, W_OK));
}

const char* const owner_kept =
    "@FILE@ now belongs to 54322; 54321 keeps its access through the file's access list\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TeamFolder,
    ::testing::Values(TeamCase{"SetUidFileReplaced", setuid_file, Writer::replace, true,
                               no_set_ids},
                      TeamCase{"SetUidFileSaved", setuid_file, Writer::save, true, no_set_ids},
                      TeamCase{"AccessListAndAttributesReplaced", file_with_access_list,
                               Writer::replace, true, access_list_kept},
                      TeamCase{"AccessListAndAttributesSaved", file_with_access_list, Writer::save,
                               true, access_list_kept},
                      TeamCase{"AccessListDenyingWriteReplaced", file_denying_the_member,
                               Writer::replace, false, left_alone},
                      TeamCase{"AccessListDenyingWriteSaved", file_denying_the_member, Writer::save,
                               false, left_alone},
                      TeamCase{"FolderLinkOfAnotherMemberReplaced", folder_link_of_another_member,
                               Writer::replace, false, private_file_unchanged},
                      TeamCase{"FolderLinkOfAnotherMemberSaved", folder_link_of_another_member,
                               Writer::save, false, private_file_unchanged},
                      TeamCase{"OwnerKeepsHisAccessReplaced", owners_file_shared_with_the_member,
                               Writer::replace, true, owner_keeps_his_access, owner_kept},
                      TeamCase{"OwnerKeepsHisAccessSaved", owners_file_shared_with_the_member,
                               Writer::save, true, owner_keeps_his_access, owner_kept},
                      TeamCase{"OwnerKeepsHisAccessSet", owners_file_shared_with_the_member,
                               Writer::set, true, owner_keeps_his_access, owner_kept},
                      TeamCase{"OldGroupKeepsItsAccess", file_of_another_group, Writer::set, true,
                               old_group_keeps_its_access,
                               "@FILE@ now belongs to 54322 and is in the group 54320; 54321 and "
                               "the group 54330 keep their access through the file's access "
                               "list\n"},
                      TeamCase{"WithoutAccessListsTheOwnersFileIsLeftAlone",
                               owners_file_shared_with_the_member, Writer::set, false, left_alone,
                               "Can't write @FILE@: the new file would belong to 54322, and its "
                               "file system keeps no access list to keep the access of 54321\n",
                               true},
                      TeamCase{"AFoldersDefaultListAddsNothingReplaced", folder_with_a_default_list,
                               Writer::replace, true, nothing_of_the_default_list, ""},
                      TeamCase{"AFoldersDefaultListAddsNothingSaved", folder_with_a_default_list,
                               Writer::save, true, nothing_of_the_default_list, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the new file is never more open than it ends ---

// A process of another user that, each time it is asked, tries to open every file of the
// folder and every descriptor of the asking process (its new file among them), and answers
// with what it got into.
class Prober {
  public:
    Prober(uid_t user, const std::vector<gid_t>& groups, const fs::path& dir) {
        if (::pipe(asks_) != 0 || ::pipe(answers_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        ::close(asks_[1]);
        ::close(answers_[0]);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0)
            ::_exit(126);
        for (pid_t asker = 0; ::read(asks_[0], &asker, sizeof asker) == sizeof asker;) {
            std::string got;
            auto try_open = [&](const std::string& path) {
                for (const int flags : {O_RDONLY, O_WRONLY}) {
                    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK);
                    if (fd >= 0) {
                        got += path + (flags == O_RDONLY ? " for reading; " : " for writing; ");
                        ::close(fd);
                    }
                }
            };
            for (const std::string& name : names_in(dir))
                try_open((dir / name).string());
            for (int fd = 0; fd < 64; ++fd)
                try_open("/proc/" + std::to_string(asker) + "/fd/" + std::to_string(fd));
            const std::size_t size = got.size();
            if (::write(answers_[1], &size, sizeof size) != sizeof size ||
                ::write(answers_[1], got.data(), size) != static_cast<ssize_t>(size))
                ::_exit(1);
        }
        ::_exit(0);
    }
    ~Prober() {
        ::close(asks_[1]);
        ::close(answers_[0]);
        ::close(asks_[0]);
        ::close(answers_[1]);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    // From the process of the rewrite: what the prober got into now.
    std::string got_in() {
        const pid_t asker = ::getpid();
        std::size_t size = 0;
        if (::write(asks_[1], &asker, sizeof asker) != sizeof asker ||
            ::read(answers_[0], &size, sizeof size) != sizeof size)
            return "no answer";
        std::string got(size, '\0');
        return ::read(answers_[0], got.data(), size) == static_cast<ssize_t>(size) ? got
                                                                                   : "no answer";
    }

  private:
    int asks_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The owner rewrites his file of the group, which its access list closes to one member,
// again and again; at every step of each rewrite (before each system call of the file
// layer) that member tries to open the new file, by name or through the owner's
// descriptors, and never gets in: not where the file is nameless until it is complete, and
// not where it has a name from the start (a file system without nameless files).
TEST_F(SharedFolder, AMemberThatTheAccessListDeniesNeverOpensTheNewFile) {
    SKIP_UNLESS_ROOT();
    ASSERT_EQ(::chown(dir.c_str(), 0, shared_group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ASSERT_EQ(::chown(file.c_str(), other_user, shared_group), 0);
    const std::string denying = acl_bytes({{acl_user_obj, 6, no_id},
                                           {acl_user, 0, second_user},
                                           {acl_group_obj, 6, no_id},
                                           {acl_mask, 6, no_id},
                                           {acl_other, 0, no_id}});
    set_attribute(file, "system.posix_acl_access", denying);
    Prober prober(second_user, {shared_group}, dir);
    for (const Writer writer : {Writer::replace, Writer::save, Writer::set}) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named from the start, " : "nameless, ") +
                         (writer == Writer::replace ? "replaced"
                          : writer == Writer::save  ? "saved"
                                                    : "set"));
            const auto [result, said] = rewrite_as(other_user, {shared_group}, [&] {
                std::string got;
                int probes = 0;
                Rewrite r;
                {
                    harness::FileCallHook hook([&](const harness::CallSeen& call) {
                        got += prober.got_in();
                        ++probes;
                        return named && call.call == harness::Call::create_nameless ? EOPNOTSUPP
                                                                                    : 0;
                    });
                    r = rewrite(dir, writer);
                }
                got += prober.got_in();
                r.said += got + (probes > 10 ? "" : "too few steps: " + std::to_string(probes));
                return r;
            });
            EXPECT_EQ(result, 0);
            EXPECT_EQ(said, "");
        }
    }
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), denying);
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"}));
}

// --- writes of programs that take no lock ---

// What another program does to the file at one step of a rewrite, before the new file takes
// its place.
struct LateWrite {
    const char* name;
    harness::Call at;  // the step: before this call of the file layer
    void (*write)(const fs::path& file);
    int exchange_answer = 0;  // EINVAL: a file system without the exchange of two names
};

void PrintTo(const LateWrite& w, std::ostream* os) {
    *os << w.name;
}

class WrittenMeanwhile : public SharedFolder,
                         public ::testing::WithParamInterface<std::tuple<LateWrite, Writer>> {};

TEST_P(WrittenMeanwhile, IsKeptAndReported) {
    const auto& [late, writer] = GetParam();
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    std::string theirs;
    Rewrite r;
    {
        bool written = false;
        harness::FileCallHook hook([&](const harness::CallSeen& call) {
            if (call.call == late.at && !std::exchange(written, true)) {
                late.write(file);
                theirs = file_bytes(file);
            }
            return call.call == harness::Call::exchange ? late.exchange_answer : 0;
        });
        r = rewrite(dir, writer);
    }
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.said, "Can't write " + file.string() + ": changed by another program meanwhile\n");
    EXPECT_EQ(file_bytes(file), theirs);
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"}));
}

// printf 'Other.Line=ADDED\r\n' >> ZK.DEF
void appended(const fs::path& file) {
    std::ofstream(file, std::ios::app | std::ios::binary) << "Other.Line=ADDED\r\n";
}

// rsync -t --inplace: as many bytes, written in place, the modification time put back.
void written_in_place(const fs::path& file) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "B", 1, 0), 1);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Another editor's save: a new file renamed over it.
void replaced_by_rename(const fs::path& file) {
    write_file(file.string() + ".other", "B.y=1\r\n");
    fs::rename(file.string() + ".other", file);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WrittenMeanwhile,
    ::testing::Combine(::testing::Values(
                           // Between the checks and the exchange.
                           LateWrite{"AppendedRightBeforeTheExchange", harness::Call::exchange,
                                     appended},
                           LateWrite{"WrittenInPlaceWithItsTimePutBack", harness::Call::sync_file,
                                     written_in_place},
                           // Where the file system has no exchange (every exchange answers EINVAL),
                           // the plain rename comes after the same checks.
                           LateWrite{"WrittenInPlaceWithoutTheExchange", harness::Call::sync_file,
                                     written_in_place, EINVAL},
                           LateWrite{"ReplacedWithoutTheExchange", harness::Call::sync_file,
                                     replaced_by_rename, EINVAL}),
                       ::testing::Values(Writer::replace, Writer::save, Writer::set)),
    [](const auto& info) {
        const Writer w = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + (w == Writer::replace ? "Replaced"
                                                            : w == Writer::save  ? "Saved"
                                                                                 : "Set");
    });

TEST_F(SharedFolder, AFolderLinkOfTheUsersOwnInALinksTargetIsFollowed) {
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "ZK.DEF", "A.x=1\r\n");
    fs::create_symlink("real", dir / "sub");
    // The counterpart of the refused folder link: both links belong to the user who runs the test,
    // so root is not needed. The "." in the target must be passed over like any step that stays in
    // the folder.
    fs::create_symlink("sub/./ZK.DEF", dir / "ZK.DEF");
    EXPECT_TRUE(replace_file_content(dir / "ZK.DEF", "A.x=2\r\n"));
    EXPECT_EQ(file_bytes(dir / "real" / "ZK.DEF"), "A.x=2\r\n");
    EXPECT_TRUE(fs::is_symlink(dir / "sub"));
    EXPECT_TRUE(fs::is_symlink(dir / "ZK.DEF"));
}

TEST_F(SharedFolder, TemporaryFilesPlantedByAnotherUserBlockNothing) {
    SKIP_UNLESS_ROOT();
    share_directory(dir, true);
    const std::string path = (dir / "ZK.DEF").string();
    ASSERT_EQ(run_as_user(second_user, second_user, {},
                          [&] {
                              write_file(path, "A.x=1\r\n");
                              return 0;
                          }),
              0);
    ASSERT_EQ(run_as_user(other_user, other_user, {},
                          [&] {
                              write_file(dir / "ZK.$$$", "planted");
                              return ::symlink("/etc/passwd", (dir / "ZK.DEF.$$$").c_str());
                          }),
              0);
    EXPECT_EQ(run_as_user(second_user, second_user, {},
                          [&] {
                              ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
                              const bool saved = save_group(path, "A", &item).has_value();
                              const bool replaced =
                                  replace_file_content(path, "A.x=3\r\n").has_value();
                              return saved && replaced ? 0 : 1;
                          }),
              0);
    EXPECT_EQ(file_bytes(path), "A.x=3\r\n");
    EXPECT_EQ(file_bytes(dir / "ZK.$$$"), "planted");
    EXPECT_TRUE(fs::is_symlink(dir / "ZK.DEF.$$$"));
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF", "ZK.$$$", "ZK.DEF.$$$"}));
}

TEST_F(SharedFolder, TheUsersOwnLeftoverTemporaryFileIsRemoved) {
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    // Unlike the planted files above, this one belongs to the user who saves, so it may be cleared
    // away.
    write_file(dir / "ZK.$$$", "left by a save that ended early");
    ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
    EXPECT_TRUE(save_group((dir / "ZK.DEF").string(), "A", &item));
    // The map holds names with their contents, so one comparison shows that the leftover is gone
    // and the save took effect.
    EXPECT_EQ(directory_contents(dir),
              (std::map<std::string, std::string>{{"ZK.DEF", "A.x=2\r\n"}}));
}

// --- the exchange ---

TEST_F(SharedFolder, AFileSwappedInAtTheLastMomentIsSwappedBackAndReported) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    write_file(dir / "other", "O.o=1\r\n");
    // Between the checks and the replacement, another program exchanges the file and
    // another one.
    bool swapped = false;
    harness::FileCallHook hook([&](const harness::CallSeen& call) {
        if (call.call == harness::Call::exchange && !std::exchange(swapped, true)) {
            EXPECT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (dir / "other").c_str(),
                                  RENAME_EXCHANGE),
                      0);
        }
        return 0;
    });
    const auto replaced = replace_file_content(file, "A.x=2\r\n");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(),
              "Can't write " + file.string() + ": changed by another program meanwhile");
    EXPECT_EQ(directory_contents(dir), (std::map<std::string, std::string>{
                                           {"ZK.DEF", "O.o=1\r\n"}, {"other", "A.x=1\r\n"}}));
}

TEST_F(SharedFolder, TheFileReadIsSwappedOutAndRemoved) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ::chmod(file.c_str(), 0640);
    const struct stat old = status_of(file);
    bool asked = false;
    harness::FileCallHook hook([&](const harness::CallSeen& call) {
        asked = asked || call.call == harness::Call::exchange;
        return 0;
    });
    EXPECT_TRUE(replace_file_content(file, "A.x=2\r\n"));
    EXPECT_TRUE(asked);
    EXPECT_EQ(directory_contents(dir),
              (std::map<std::string, std::string>{{"ZK.DEF", "A.x=2\r\n"}}));
    EXPECT_NE(status_of(file).st_ino, old.st_ino);
    EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
}

// --- side by side ---

// Tells when a save has started to wait for the folder's lock.
class WaitSignal {
  public:
    // With announce_after at 0 the announcement comes as soon as the save has to wait, and the
    // limit ends a test whose lock is not released. The callback keeps a pointer to this object,
    // which must outlive the save.
    LockWait wait(std::chrono::milliseconds give_up = 10s) {
        LockWait w;
        w.announce_after = 0ms;
        w.give_up_after = give_up;
        w.announce = [this](const std::string&) {
            std::lock_guard lock(mutex_);
            waiting_ = true;
            changed_.notify_all();
        };
        return w;
    }
    // Until the save waits or is done.
    void until_waiting_or(const bool& done) {
        // The flag of the caller is read under mutex_, so the saving thread must set it through
        // done(). The predicate also catches a signal sent before this wait began. A save that
        // ends without waiting wakes the test too, which then fails on waiting() and does not
        // hang.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ || done; });
    }
    void done(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        changed_.notify_all();
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    // Guards waiting_ and also the caller's flag that is passed to done() and until_waiting_or().
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
};

TEST_F(SharedFolder, ASaveWaitsForTheFoldersLockAndThenSaves) {
    const std::string path = (dir / "ZK.PRF").string();
    write_file(path, "A.x=1\r\n");
    // Held by a pointer so that reset() releases the lock at a chosen moment, before the end of
    // the test.
    auto held = std::make_unique<FolderLock>();
    ASSERT_TRUE(held->lock(dir.string(), path, LockWait{}));

    WaitSignal signal;
    bool done = false;
    bool saved = false;
    std::thread saver([&] {
        ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
        // Written before done() and read by the test after the join, so it needs no lock of its
        // own.
        saved = save_group(path, "A", &item, signal.wait()).has_value();
        signal.done(done);
    });
    signal.until_waiting_or(done);
    // Expectations and not assertions while the thread runs: an early return would destroy a
    // joinable std::thread, which ends the whole program.
    EXPECT_TRUE(signal.waiting());
    EXPECT_EQ(file_bytes(path), "A.x=1\r\n");
    held.reset();
    saver.join();
    EXPECT_TRUE(saved);
    EXPECT_EQ(file_bytes(path), "A.x=2\r\n");
}

TEST_F(SharedFolder, ASaveGivesUpAfterTheLimitNamingTheBusyFile) {
    const std::string path = (dir / "ZK.PRF").string();
    write_file(path, "A.x=1\r\n");
    FolderLock held;
    // The lock must also keep out a second holder in the same process, as here, where the test and
    // the save are one program.
    ASSERT_TRUE(held.lock(dir.string(), path, LockWait{}));
    std::vector<std::string> announced;
    // Announces after 50 ms and gives up after 200 ms, so the one announcement falls within the
    // wait. The message below gives the 200 ms as 1 s.
    LockWait wait{50ms, 200ms, [&](const std::string& p) { announced.push_back(p); }, {}};
    ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
    auto saved = save_group(path, "A", &item, wait);
    ASSERT_FALSE(saved);
    EXPECT_EQ(announced, std::vector<std::string>{path});
    EXPECT_EQ(saved.error().message(),
              "Can't write " + path + ": in use by another program (waited 1 s)");
    EXPECT_EQ(file_bytes(path), "A.x=1\r\n");
}

TEST_F(SharedFolder, LocksTakenOneAfterAnotherShareTheirLimit) {
    const std::string path = (dir / "ZK.PRF").string();
    FolderLock held;
    ASSERT_TRUE(held.lock(dir.string(), path, LockWait{}));
    int announced = 0;
    // The last value is a point in time shared by the locks of a run. It is already reached, so
    // the 30 s do not start anew for each lock, and no announcement comes although its delay is 0.
    LockWait wait{0ms, 30s, [&](const std::string&) { ++announced; },
                  std::chrono::steady_clock::now()};
    // The run's limit has passed: each further lock gives up at its first look.
    for (int kind = 0; kind < 3; ++kind) {
        FolderLock another;
        const auto locked = another.lock(dir.string(), path, wait);
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error().kind, FileError::Kind::busy);
    }
    EXPECT_EQ(announced, 0);
}

// The lines of a settings file of one kind, a group per line: its own first letter.
std::string kind_file(char kind) {
    std::string text;
    for (int g = 0; g < 2000; ++g)
        text += kind + std::to_string(g) + ".k=" + kind + "\r\n";
    return text;
}

TEST_F(SharedFolder, TwoSavesAtOnceInOneFolderNeverMixTheirFiles) {
    // ZK.DEF and ZK.PRF share ZK.$$$; each program saves its own file again and again and
    // looks that it still holds its own kind's lines only.
    write_file(dir / "ZK.DEF", kind_file('D'));
    write_file(dir / "ZK.PRF", kind_file('P'));
    auto saves = [&](char kind) {
        const std::string path = (dir / (kind == 'D' ? "ZK.DEF" : "ZK.PRF")).string();
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        for (int i = 0; i < 150; ++i) {
            ListNode item{nullptr, nullptr, "k", std::string(1, kind) + std::to_string(i),
                          std::nullopt};
            if (!save_group(path, std::string(1, kind) + "1000", &item))
                ::_exit(2);
            const auto text = read_settings_file(path);
            if (!text)
                ::_exit(3);
            for (const std::string& line : split_settings_text(*text).lines) {
                if (line.front() != kind)
                    ::_exit(1);
            }
        }
        ::_exit(0);
    };
    const pid_t def = saves('D');
    const pid_t prf = saves('P');
    for (pid_t pid : {def, prf}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (pid == def ? "ZK.DEF" : "ZK.PRF") << " status " << status;
    }
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF", "ZK.PRF"}));
    EXPECT_NE(file_bytes(dir / "ZK.DEF").find("D1000.k=D149\r\n"), std::string::npos);
    EXPECT_NE(file_bytes(dir / "ZK.PRF").find("P1000.k=P149\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zk
