// ZKCUSTOM --help and --version: answered before the settings file is looked for and before
// the terminal is touched; any other command line opens the editor as before.
#include <termios.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/scratch_files.h"
#include "terminal/harness/pty_screen.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::PtyScreen;

struct Case {
    std::vector<std::string> args;
    std::string opens;  // the settings file the editor opens; empty for help and version
    std::string out;    // the whole output of help and version
};

const std::string usage_head = "Usage: ZKCUSTOM [KIND]\n";

TEST(ZkcustomOptions, OnlyALoneHelpOrVersionIsAnsweredAndTouchesNoFile) {
    const std::vector<Case> cases = {
        {{"--help"}, "", usage_head},
        {{"--version"}, "", std::string("ZKCUSTOM ") + ZK_VERSION + "\n"},
        {{"--HELP"}, "ZK.DEF", ""},
        {{"--help", "extra"}, "ZK.DEF", ""},
        {{"M", "--help"}, "ZK.MNU", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDirectory scratch("zkcustom_options");
        const fs::path dir = scratch.path() / "zk";
        fs::create_directory(dir);
        fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
        write_file(dir / "ZK.DEF", "Hi.Color=WHITE\r\n");
        write_file(dir / "ZK.MNU", "Menu.Color=BLUE\r\n");
        const auto before = directory_contents(dir);

        ProgramOutcome r =
            run_without_terminal(dir / "ZKCUSTOM", (dir / "ZKCUSTOM").string(), c.args,
                                 scratch.path() / "out", scratch.path() / "err");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(directory_contents(dir), before);
        if (c.opens.empty()) {
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
            EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no screen is drawn";
        } else {
            // The end of input closes the group menu: the closing screen names the file.
            EXPECT_NE(r.out.find("終了しました"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" " + (dir / c.opens).string() + " \n"), std::string::npos)
                << r.out;
        }
    }
}

TEST(ZkcustomOptions, HelpOnATerminalLeavesItsModesAlone) {
    PtyScreen untouched([] { return 0; });
    ASSERT_TRUE(untouched.exits_with(0));
    const termios before = untouched.terminal_modes();

    PtyScreen s(harness::Program{ZKCUSTOM_PATH, {"--help"}, ""});
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(s.row_text(1), "Usage: ZKCUSTOM [KIND]");
    EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
    EXPECT_TRUE(harness::same_modes(before, s.terminal_modes()));
}

}  // namespace
}  // namespace zk
