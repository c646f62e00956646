#include "settings/file_replace.h"

#include <gtest/gtest.h>

#include "testing/folder_names.h"
#include "testing/scratch_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace zk {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class FileReplace : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, which with an empty dir would work on relative
    // paths in the current folder.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    // Must stay declared before dir, whose initializer reads it.
    ScratchDirectory scratch{"file_replace"};
    fs::path dir = scratch.path();
};

TEST_F(FileReplace, KeepsPermissionBitsAndLeavesNoTemporaryFile) {
    fs::path file = dir / "ZK.DEF";
    write_file(file, "old\r\n");
    ::chmod(file.c_str(), 0640);
    EXPECT_TRUE(replace_file_content(file, "new\r\n"));
    EXPECT_EQ(file_bytes(file), "new\r\n");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"}));
}

TEST_F(FileReplace, ReplacesALinkedFileAtItsTarget) {
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "ZK.DEF", "old\r\n");
    fs::create_symlink("real/ZK.DEF", dir / "ZK.DEF");
    EXPECT_TRUE(replace_file_content(dir / "ZK.DEF", "new\r\n"));
    // A rename onto the link's own path would have left a regular file here.
    EXPECT_TRUE(fs::is_symlink(dir / "ZK.DEF"));
    EXPECT_EQ(file_bytes(dir / "real" / "ZK.DEF"), "new\r\n");
}

TEST_F(FileReplace, LeavesAReadOnlyFileAlone) {
    fs::path file = dir / "ZK.DEF";
    write_file(file, "old\r\n");
    ::chmod(file.c_str(), 0444);
    auto replaced = replace_file_content(file, "new\r\n");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, FileError::Kind::read_only);
    EXPECT_EQ(replaced.error().reason, "read-only file");
    EXPECT_EQ(file_bytes(file), "old\r\n");
}

TEST_F(FileReplace, NeverWritesThroughAStaleTemporaryLink) {
    fs::path file = dir / "ZK.DEF";
    write_file(file, "old\r\n");
    write_file(dir / "victim", "keep");
    // The planted link has the plain temporary name, so opening that name for writing would
    // overwrite victim.
    fs::create_symlink("victim", replacement_path_for(file.string()));
    EXPECT_TRUE(replace_file_content(file, "new\r\n"));
    EXPECT_EQ(file_bytes(file), "new\r\n");
    EXPECT_EQ(file_bytes(dir / "victim"), "keep");
}

TEST_F(FileReplace, FailsForAMissingFileOrADirectory) {
    EXPECT_FALSE(replace_file_content(dir / "missing", "x"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::create_directory(dir / "ZK.DEF");
    EXPECT_FALSE(replace_file_content(dir / "ZK.DEF", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "ZK.DEF"));
}

TEST_F(FileReplace, CreatesANewFileWithTheUmasksPermissions) {
    mode_t old_mask = ::umask(027);
    auto created = create_file_with(dir / "ZK.DEF", std::string("a\0\x1a\rb", 5));
    ::umask(old_mask);
    EXPECT_TRUE(created) << created;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), std::string("a\0\x1a\rb", 5));
    EXPECT_EQ(mode_of(dir / "ZK.DEF"), 0640u);
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"}));
}

TEST_F(FileReplace, NeverCreatesOverAnExistingFile) {
    write_file(dir / "ZK.DEF", "mine");
    EXPECT_FALSE(create_file_with(dir / "ZK.DEF", "standard"));
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "mine");
    EXPECT_TRUE(holds_only(dir, {"ZK.DEF"}));
}

}  // namespace
}  // namespace zk
