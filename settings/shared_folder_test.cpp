// Settings files in a folder that other users can write, and programs that work on one folder
// at the same time: links are followed only when they belong to the user or to root, the file
// read is the file replaced, the group of a shared file stays, and the folder's lock keeps
// two saves from mixing their files.
#include <fcntl.h>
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "settings/file_replace.h"
#include "settings/line_reader.h"
#include "settings/list_file.h"
#include "testing/file_call_hook.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string refused_link = ": a symbolic link that belongs to another user";

struct stat status_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class SharedFolder : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    // A link at `name` to `target`, belonging to `owner`.
    void link_as(uid_t owner, const std::string& target, const fs::path& name) {
        fs::create_symlink(target, name);
        ASSERT_EQ(::lchown(name.c_str(), owner, owner), 0) << name;
    }

    ScratchDirectory scratch{"shared_folder"};
    fs::path dir = scratch.path();
};

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0)  \
    GTEST_SKIP() << "needs root to give a link to another user and to act as one"

// --- links ---

struct LinkCase {
    const char* name;
    uid_t link_owner;
    uid_t user;  // 0: root, the test itself
    bool followed;
};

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
    fs::permissions(real, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec));
    const std::string path = (dir / "ZK.DEF").string();
    link_as(c.link_owner, "real", path);

    auto check = [&] {
        const auto read = read_settings_file(path);
        const auto replaced = replace_file_content(path, "B.y=2\r\n");
        if (c.followed)
            return read && *read == "A.x=1\r\n" && replaced ? 0 : 1;
        return !read && read.error().message() == "Can't open " + path + refused_link &&
                       !replaced && replaced.error().message() == read.error().message()
                   ? 0
                   : 1;
    };
    const int result = c.user == 0 ? check() : run_as_user(c.user, c.user, {}, check);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(file_bytes(real), c.followed ? "B.y=2\r\n" : "A.x=1\r\n");
    EXPECT_TRUE(fs::is_symlink(path));
}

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
    ASSERT_EQ(run_as_user(other_user, other_user, {},
                          [&] { return ::symlink(victim.c_str(), path.c_str()) == 0 ? 0 : 1; }),
              0);

    auto groups = load_groups(path);
    ASSERT_FALSE(groups);
    auto items = load_items(path, "echo mine");
    ASSERT_FALSE(items);
    ListNode item{nullptr, nullptr, "x", "y", std::nullopt};
    auto saved = save_group(path, "PWNED #", &item);
    ASSERT_FALSE(saved);
    const std::string message = "Can't open " + path + refused_link;
    EXPECT_EQ((std::vector<std::string>{groups.error().message(), items.error().message(),
                                        saved.error().message()}),
              (std::vector<std::string>{message, message, message}));
    EXPECT_EQ(file_bytes(victim), "echo mine\r\n");
    EXPECT_EQ(directory_contents(dir / "shared").size(), 1u);
}

// --- the file read is the file replaced ---

TEST_F(SharedFolder, ALinkSwappedAfterTheReadDoesNotRedirectTheWrite) {
    write_file(dir / "mine", "A.x=1\r\n");
    write_file(dir / "victim", "keep\r\n");
    fs::create_symlink("mine", dir / "ZK.DEF");
    SettingsUpdate update;
    ASSERT_TRUE(update.open(dir / "ZK.DEF"));
    const auto content = update.read_all();
    ASSERT_TRUE(content);
    ASSERT_TRUE(update.start_replacement());
    // The link now names another file.
    fs::remove(dir / "ZK.DEF");
    fs::create_symlink("victim", dir / "ZK.DEF");
    update.write(*content + "A.y=2\r\n");
    EXPECT_TRUE(update.commit());
    EXPECT_EQ(file_bytes(dir / "mine"), "A.x=1\r\nA.y=2\r\n");
    EXPECT_EQ(file_bytes(dir / "victim"), "keep\r\n");
}

struct Meddling {
    const char* name;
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
    EXPECT_EQ(directory_contents(dir).size(), 1u) << "the temporary file is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ChangedMeanwhile,
    ::testing::Values(Meddling{"ReplacedByRename",
                               [](const fs::path& file) {
                                   write_file(file.string() + ".other", "B.y=1\r\n");
                                   fs::rename(file.string() + ".other", file);
                               }},
                      Meddling{"WrittenInPlace",
                               [](const fs::path& file) {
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
    ASSERT_EQ(::chown(file.c_str(), other_user, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    EXPECT_EQ(run_as_user(second_user, second_user, {shared_group},
                          [&] { return replace_file_content(file, "A.x=2\r\n") ? 0 : 1; }),
              0);
    EXPECT_EQ(file_bytes(file), "A.x=2\r\n");
    const struct stat st = status_of(file);
    EXPECT_EQ(st.st_gid, shared_group);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    // So the other member may still write it.
    EXPECT_EQ(run_as_user(other_user, other_user, {shared_group},
                          [&] { return ::access(file.c_str(), W_OK) == 0 ? 0 : 1; }),
              0);
}

// --- two members of a team folder ---

// An access list as the file system keeps it in system.posix_acl_access.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
constexpr std::uint16_t acl_user_obj = 0x01, acl_user = 0x02, acl_group_obj = 0x04, acl_mask = 0x10,
                        acl_other = 0x20;
constexpr std::uint32_t no_id = 0xffffffff;

std::string acl_bytes(const std::vector<AclEntry>& entries) {
    std::string bytes;
    auto put = [&](auto value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(std::uint32_t{2});
    for (const AclEntry& e : entries) {
        put(e.tag);
        put(e.permissions);
        put(e.id);
    }
    return bytes;
}

std::string attribute(const fs::path& file, const char* name) {
    std::string value(256, '\0');
    const ssize_t n = ::getxattr(file.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
}

void set_attribute(const fs::path& file, const char* name, const std::string& value) {
    ASSERT_EQ(::setxattr(file.c_str(), name, value.data(), value.size(), 0), 0)
        << name << ": " << std::strerror(errno);
}

// A settings file with a tail past the size a write buffer holds.
const std::string long_file = "A.x=1\r\n" + std::string(70000, 'T') + ".k=tail\r\n";

// Who rewrites the file: a replacement of its whole content as ZKSETUP's (the line A.new=1
// added), or ZKCUSTOM's save of the group A with the item x=2.
enum class Writer { replace, save };

int rewrite(const fs::path& dir, Writer writer) {
    const std::string path = (dir / "ZK.DEF").string();
    if (writer == Writer::save) {
        ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
        return save_group(path, "A", &item) ? 0 : 1;
    }
    auto current = read_settings_file(path);
    if (!current)
        return 1;
    return replace_file_content(path, *current + "A.new=1\r\n") ? 0 : 1;
}

struct TeamCase {
    const char* name;
    void (*arrange)(const fs::path& dir);  // as root: the files, their owners and rights
    Writer writer;
    bool rewritten;
    void (*check)(const fs::path& dir);  // afterwards, as root
};

void PrintTo(const TeamCase& c, std::ostream* os) {
    *os << c.name;
}

class TeamFolder : public SharedFolder, public ::testing::WithParamInterface<TeamCase> {};

// The second member of the team rewrites a file in the group's folder (2775).
TEST_P(TeamFolder, RewritesKeepWhatTheOwnerSet) {
    SKIP_UNLESS_ROOT();
    const TeamCase& c = GetParam();
    ASSERT_EQ(::chown(dir.c_str(), 0, shared_group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    c.arrange(dir);
    const std::string before = file_bytes(dir / "ZK.DEF");
    const int result = run_as_user(second_user, second_user, {shared_group},
                                   [&] { return rewrite(dir, c.writer); });
    EXPECT_EQ(result, c.rewritten ? 0 : 1);
    if (!c.rewritten) {
        EXPECT_EQ(file_bytes(dir / "ZK.DEF"), before);
    }
    c.check(dir);
}

void setuid_file(const fs::path& dir) {
    write_file(dir / "ZK.DEF", long_file);
    ASSERT_EQ(::chown((dir / "ZK.DEF").c_str(), other_user, shared_group), 0);
    ASSERT_EQ(::chmod((dir / "ZK.DEF").c_str(), 06775), 0);
}

void no_set_ids(const fs::path& dir) {
    const struct stat st = status_of(dir / "ZK.DEF");
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    EXPECT_EQ(st.st_gid, shared_group);
}

// The owner's own 0600 file, which a named user may read.
void file_with_access_list(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, long_file);
    ASSERT_EQ(::chown(file.c_str(), second_user, shared_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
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
    EXPECT_EQ(run_as_user(third_user, third_user, {shared_group},
                          [&] { return ::access(file.c_str(), R_OK) == 0 ? 0 : 1; }),
              1);
}

// Another member's 0664 file whose access list lets this member read only.
void file_denying_the_member(const fs::path& dir) {
    const fs::path file = dir / "ZK.DEF";
    write_file(file, "A.x=1\r\n");
    ASSERT_EQ(::chown(file.c_str(), other_user, shared_group), 0);
    set_attribute(file, "system.posix_acl_access",
                  acl_bytes({{acl_user_obj, 6, no_id},
                             {acl_user, 4, second_user},
                             {acl_group_obj, 6, no_id},
                             {acl_mask, 6, no_id},
                             {acl_other, 4, no_id}}));
}

void left_alone(const fs::path& dir) {
    EXPECT_EQ(status_of(dir / "ZK.DEF").st_uid, other_user);
}

// The member's own link ZK.DEF -> sub/ZK.DEF, where another member made sub a link into the
// member's private folder.
void folder_link_of_another_member(const fs::path& dir) {
    fs::create_directory(dir / "private");
    write_file(dir / "private" / "ZK.DEF", "A.x=1\r\n");
    ASSERT_EQ(::chown((dir / "private").c_str(), second_user, second_user), 0);
    ASSERT_EQ(::chown((dir / "private" / "ZK.DEF").c_str(), second_user, second_user), 0);
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    fs::create_symlink("private", dir / "sub");
    ASSERT_EQ(::lchown((dir / "sub").c_str(), other_user, other_user), 0);
    write_file(dir / "ZK.DEF.real", "unused\r\n");
    fs::create_symlink("sub/ZK.DEF", dir / "ZK.DEF");
    ASSERT_EQ(::lchown((dir / "ZK.DEF").c_str(), second_user, second_user), 0);
}

void private_file_unchanged(const fs::path& dir) {
    EXPECT_EQ(file_bytes(dir / "private" / "ZK.DEF"), "A.x=1\r\n");
}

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
                               Writer::save, false, private_file_unchanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedFolder, AFolderLinkOfTheUsersOwnInALinksTargetIsFollowed) {
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "ZK.DEF", "A.x=1\r\n");
    fs::create_symlink("real", dir / "sub");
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
    EXPECT_EQ(directory_contents(dir).size(), 3u);
}

TEST_F(SharedFolder, TheUsersOwnLeftoverTemporaryFileIsRemoved) {
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    write_file(dir / "ZK.$$$", "left by a save that ended early");
    ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
    EXPECT_TRUE(save_group((dir / "ZK.DEF").string(), "A", &item));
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
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
};

TEST_F(SharedFolder, ASaveWaitsForTheFoldersLockAndThenSaves) {
    const std::string path = (dir / "ZK.PRF").string();
    write_file(path, "A.x=1\r\n");
    auto held = std::make_unique<FolderLock>();
    ASSERT_TRUE(held->lock(dir.string(), path, LockWait{}));

    WaitSignal signal;
    bool done = false;
    bool saved = false;
    std::thread saver([&] {
        ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
        saved = save_group(path, "A", &item, signal.wait()).has_value();
        signal.done(done);
    });
    signal.until_waiting_or(done);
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
    ASSERT_TRUE(held.lock(dir.string(), path, LockWait{}));
    std::vector<std::string> announced;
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
    EXPECT_FALSE(fs::exists(dir / "ZK.$$$"));
    EXPECT_NE(file_bytes(dir / "ZK.DEF").find("D1000.k=D149\r\n"), std::string::npos);
    EXPECT_NE(file_bytes(dir / "ZK.PRF").find("P1000.k=P149\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zk
