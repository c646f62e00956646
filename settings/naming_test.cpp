#include "settings/naming.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
}

TEST(OwnProgramPath, MakesARelativePathAbsoluteWithoutResolvingLinks) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(own_program_path("./ZKSETUP"), std::string(cwd) + "/./ZKSETUP");
    EXPECT_EQ(own_program_path("/x/y/ABSETUP"), "/x/y/ABSETUP");
}

TEST(OwnProgramPath, FallsBackToTheRunningExecutable) {
    auto path = own_program_path("settings_tests");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->front(), '/');
}

}  // namespace
}  // namespace zk
