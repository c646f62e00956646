// saver --help and --version: answered before the terminal is touched; any other command line
// starts the saver as before.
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
    std::string out;    // the start of standard output
    bool runs = false;  // the saver starts (and ends at once, as it has no terminal)
};

// The saver draws on its controlling terminal, whatever its standard streams are: run in a
// session of its own (setsid -w), it has none.
TEST(SaverOptions, OnlyALoneHelpOrVersionIsAnswered) {
    const std::vector<Case> cases = {
        {{"--help"}, "Usage: saver [-m] [-k PASSWORD | -k]\n"},
        {{"--version"}, std::string("saver ") + ZK_VERSION + "\n"},
        {{"--HELP"}, "", true},
        {{"--help", "extra"}, "", true},
        {{"-m", "--version"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDirectory scratch("saver_options");
        std::vector<std::string> args = {"-w", SAVER_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramOutcome r = run_without_terminal("/usr/bin/setsid", "setsid", args,
                                                scratch.path() / "out", scratch.path() / "err");
        if (c.runs) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("saver: no terminal", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
            // The screen goes to standard error: nothing there means nothing was drawn.
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(SaverOptions, HelpOnATerminalLeavesItsModesAlone) {
    PtyScreen untouched([] { return 0; });
    ASSERT_TRUE(untouched.exits_with(0));
    const termios before = untouched.terminal_modes();

    PtyScreen s(harness::Program{SAVER_PATH, {"--help"}, "saver"});
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(s.row_text(1), "Usage: saver [-m] [-k PASSWORD | -k]");
    EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
    EXPECT_TRUE(harness::same_modes(before, s.terminal_modes()));
}

}  // namespace
}  // namespace zk
