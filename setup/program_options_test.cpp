// ZKSETUP --help and --version: answered before anything else, with no file touched; any
// other command line merges as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

enum class Expect { help, version, merge };

// The arguments behind the program's name, and the branch of the switch below that judges the
// outcome.
struct Case {
    std::vector<std::string> args;
    Expect expect;
};

TEST(ZkSetupOptions, OnlyALoneHelpOrVersionIsAnsweredAndTouchesNoFile) {
    // The option counts when it is the whole command line and spelled exactly: "--help extra",
    // "--HELP" and "--version --help" all lead to a merge.
    const std::vector<Case> cases = {
        {{"--help"}, Expect::help},           {{"--version"}, Expect::version},
        {{"--help", "extra"}, Expect::merge}, {{"--HELP"}, Expect::merge},
        {{"-help"}, Expect::merge},           {{"--version", "--help"}, Expect::merge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDirectory scratch("zksetup_options");
        const fs::path dir = scratch.path() / "zk";
        fs::create_directory(dir);
        fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
        // A merge would leave traces in this folder: ZK.DEF lacks A.y and would gain it, and the
        // missing ZK.PRF would be made from its standard file.
        write_file(dir / "ZK.DEF", "A.x=1\r\n");
        write_file(dir / "ZK_DEF.STD", "A.x=2\r\nA.y=3\r\n");
        write_file(dir / "ZK_PRF.STD", "P.p=1\r\n");
        write_file(dir / "ZK.MNU", "M.m=1\r\n");
        write_file(dir / "ZK_MNU.STD", "M.m=1\r\n");
        // Taken after the program and the fixtures are in place, so that a later difference is the
        // run's doing. The output files lie in the parent folder and do not disturb it.
        const auto before = directory_contents(dir);

        ProgramOutcome r = run_without_terminal(dir / "ZKSETUP", (dir / "ZKSETUP").string(), c.args,
                                                scratch.path() / "out", scratch.path() / "err");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        switch (c.expect) {
            case Expect::help:
                // rfind with position 0 tests for a prefix: it gives 0 when the text starts so,
                // and npos otherwise.
                EXPECT_EQ(r.out.rfind("Usage: ZKSETUP\n", 0), 0u) << r.out;
                EXPECT_NE(r.out.find("--version"), std::string::npos);
                EXPECT_EQ(directory_contents(dir), before);
                break;
            case Expect::version:
                EXPECT_EQ(r.out, std::string("ZKSETUP ") + ZK_VERSION + "\n");
                EXPECT_EQ(directory_contents(dir), before);
                break;
            case Expect::merge:
                EXPECT_EQ(r.out.rfind("--- ZKSETUP 1.01a ---\n", 0), 0u) << r.out;
                // A.x keeps the user's 1 against the standard's 2; A.y is added.
                EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.y=3\r\n");
                EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.p=1\r\n");
                break;
        }
    }
}

TEST(ZkSetupOptions, HelpThatCannotBeWrittenIsAFailure) {
    ScratchDirectory scratch("zksetup_options");
    // /dev/full opens normally, but writing to it fails with ENOSPC, so the loss may show as late
    // as the flush.
    ProgramOutcome r = run_without_terminal(ZKSETUP_PATH, ZKSETUP_PATH, {"--help"}, "/dev/full",
                                            scratch.path() / "err");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZKSETUP: cannot write to standard output: No space left on device\n");
}

}  // namespace
}  // namespace zk
