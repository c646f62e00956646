// saver --help and --version: answered before the terminal is touched; any other command line
// starts the saver as before.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the saver with args, standard input from /dev/null (no terminal anywhere), standard
// output and error into files in scratch.
Outcome run(const std::vector<std::string>& args, const fs::path& scratch) {
    const fs::path out_path = scratch / "out", err_path = scratch / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>("saver")};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(SAVER_PATH, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), file_bytes(out_path),
            file_bytes(err_path)};
}

struct Case {
    std::vector<std::string> args;
    std::string out;    // the start of standard output
    bool runs = false;  // the saver starts (and ends at once, as its input has ended)
};

const std::string first_star = "\x1b[13;40H\x1b[37m*\x1b[0m";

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
        Outcome r = run(c.args, scratch.path());
        EXPECT_EQ(r.status, 0);
        if (c.runs) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(first_star), std::string::npos) << r.err;
        } else {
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
