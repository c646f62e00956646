#include "settings/naming.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/scratch_files.h"

namespace zk {
namespace {

struct StemCase {
    std::string program;
    std::string tail;
    std::optional<std::string> stem;
};

class Stem : public ::testing::TestWithParam<StemCase> {};

TEST_P(Stem, CutsTheProgramsTail) {
    EXPECT_EQ(settings_stem(GetParam().program, GetParam().tail), GetParam().stem);
}

// The case of the extension does not matter, and a name that is all tail leaves just the folder.
// The last two names have 2 and 5 characters where 5 and 9 would be cut, so they give no stem.
INSTANTIATE_TEST_SUITE_P(
    Programs, Stem,
    ::testing::Values(StemCase{"/opt/zk/ZKCUSTOM", "CUSTOM", "/opt/zk/ZK"},
                      StemCase{"/opt/zk/ZKSETUP", "SETUP", "/opt/zk/ZK"},
                      StemCase{"/opt/zk/ABSETUP", "SETUP", "/opt/zk/AB"},
                      StemCase{"C:\\TOOLS\\ZKCUSTOM.EXE", "CUSTOM", "C:\\TOOLS\\ZK"},
                      StemCase{"C:\\TOOLS\\ZKSETUP.exe", "SETUP", "C:\\TOOLS\\ZK"},
                      StemCase{"/opt/zk/SETUP", "SETUP", "/opt/zk/"},
                      StemCase{"/opt/zk/UP", "SETUP", std::nullopt},
                      StemCase{"/opt/zk/X.EXE", "SETUP", std::nullopt}));

TEST(Paths, AreMadeFromTheStem) {
    EXPECT_EQ(settings_path_for("/opt/zk/ZK", SettingsKind::DEF), "/opt/zk/ZK.DEF");
    EXPECT_EQ(settings_path_for("/opt/zk/ZK", SettingsKind::MNU), "/opt/zk/ZK.MNU");
    EXPECT_EQ(settings_path_for("/opt/zk/ZK", SettingsKind::PRF), "/opt/zk/ZK.PRF");
    EXPECT_EQ(standard_path_for("/opt/zk/AB", SettingsKind::PRF), "/opt/zk/AB_PRF.STD");
    EXPECT_EQ(temporary_path_for("/opt/zk/ZK.MNU"), "/opt/zk/ZK.$$$");
    // Only the file name is cut, so the temporary file stays in the file's folder.
    EXPECT_EQ(temporary_path_for("sub/cfg/d"), "sub/cfg/$$$");
    EXPECT_EQ(temporary_path_for("sub/cfg/ab"), "sub/cfg/$$$");
    EXPECT_EQ(temporary_path_for("abc"), "$$$");
}

TEST(OwnProgramPath, MakesARelativePathAbsoluteWithoutResolvingLinks) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // In the root directory getcwd gives "/", and the expected paths would otherwise begin with
    // two slashes.
    std::string here = std::string(cwd) == "/" ? "" : std::string(cwd);
    EXPECT_EQ(own_program_path("./ZKSETUP"), here + "/ZKSETUP");
    EXPECT_EQ(own_program_path("tools/../ZKSETUP"), here + "/tools/../ZKSETUP");
    EXPECT_EQ(own_program_path("/x/./y//ABSETUP"), "/x/y/ABSETUP");
}

TEST(OwnProgramPath, FallsBackToTheRunningExecutable) {
    // The name holds no slash and should not be found on PATH, so the answer comes from
    // /proc/self/exe.
    auto path = own_program_path("no-such-program-on-path");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->front(), '/');
}

// A link on PATH keeps its own name, so that a program linked under another prefix works on
// that prefix's files.
TEST(OwnProgramPath, KeepsTheNameOfALinkFoundOnPath) {
    // A folder of its own: another user's run may have left one of a fixed name.
    ScratchDirectory scratch("naming_test_path");
    std::string dir = scratch.path().string();
    std::string link = dir + "/ABSETUP";
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    ASSERT_EQ(::symlink(exe, link.c_str()), 0);

    std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", dir.c_str(), 1);
    auto path = own_program_path("ABSETUP");
    ::setenv("PATH", old_path.c_str(), 1);
    ::unlink(link.c_str());

    ASSERT_TRUE(path);
    EXPECT_EQ(settings_stem(*path, "SETUP").value_or(""), path->substr(0, path->size() - 5));
    EXPECT_EQ(path->substr(path->size() - 8), "/ABSETUP");
}

}  // namespace
}  // namespace zk
