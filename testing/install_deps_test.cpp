// tools/install-deps.sh on a machine of the test's making: dpkg-query, dpkg-checkbuilddeps
// and id answer as the row says, and apt-get only writes down how it was called. It installs
// nothing when everything is there, and as a normal user it never runs apt-get.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

struct Machine {
    const char* name;
    const char* uid;
    std::string missing;     // the packages that are not installed, separated by blanks
    bool build_depends_met;  // what dpkg-checkbuilddeps finds
    int status;
    std::string apt_get;  // its calls, a line each
    std::string said;     // a part of what it says on standard error ("" nothing at all)
};

void PrintTo(const Machine& m, std::ostream* os) {
    *os << m.name;
}

class InstallDeps : public ::testing::TestWithParam<Machine> {
  protected:
    void SetUp() override {
        fs::create_directory(bin);
        tool("apt-get", "echo \"$*\" >> \"$ZK_APT_LOG\"");
        tool("dpkg-query",
             "for p in $ZK_MISSING; do [[ $p == \"${@: -1}\" ]] && exit 1; done\n"
             "printf 'install ok installed'");
        tool("dpkg-checkbuilddeps",
             "[[ -z $ZK_BUILD_DEPENDS_UNMET ]] || { echo 'Unmet build dependencies: x' >&2; "
             "exit 1; }");
        tool("id", "echo \"$ZK_UID\"");
    }

    void tool(const std::string& name, const std::string& body) {
        write_file(bin / name, "#!/bin/bash\n" + body + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    ScratchDirectory scratch{"install_deps"};
    fs::path bin = scratch.path() / "bin";
};

TEST_P(InstallDeps, InstallsOnlyWhatIsMissingAndOnlyAsRoot) {
    const Machine& m = GetParam();
    const fs::path log = scratch.path() / "apt-get.log";
    const ProgramOutcome r = run_without_terminal(
        "/usr/bin/env", "env",
        {"PATH=" + bin.string() + ":/usr/bin:/bin", "ZK_UID=" + std::string(m.uid),
         "ZK_MISSING=" + m.missing, "ZK_APT_LOG=" + log.string(),
         std::string("ZK_BUILD_DEPENDS_UNMET=") + (m.build_depends_met ? "" : "yes"), "bash",
         std::string(ZK_SOURCE_DIR) + "/tools/install-deps.sh"},
        scratch.path() / "out", scratch.path() / "err");
    EXPECT_EQ(r.status, m.status) << r.err;
    EXPECT_EQ(file_bytes(log), m.apt_get);
    if (m.said.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(m.said), std::string::npos) << r.err;
    }
}

const std::string install = "install -y -qq --no-install-recommends ";

INSTANTIATE_TEST_SUITE_P(
    Machines, InstallDeps,
    ::testing::Values(Machine{"EverythingThereAsRoot", "0", "", true, 0, "", ""},
                      Machine{"EverythingThereAsAUser", "1000", "", true, 0, "", ""},
                      Machine{"APackageMissingAsRoot", "0", "tmux", true, 0,
                              "update -qq\n" + install + "tmux\n", ""},
                      Machine{"APackageMissingAsAUser", "1000", "tmux", true, 1, "",
                              "sudo apt-get install tmux"},
                      Machine{"BuildDependsMissingAsRoot", "0", "", false, 0,
                              "update -qq\nbuild-dep -y -qq --no-install-recommends ./\n", ""},
                      Machine{"OnlyTheFuzzersMissingAsAUser", "1000", "clang", true, 0, "",
                              "for fuzzing, install: clang"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk
