// ZKCUSTOM --help and --version: answered before the settings file is looked for and before
// the terminal is touched; any other command line opens the editor as before.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// Runs program with args, standard input from /dev/null (no terminal anywhere), standard
// output and error into files beside dir.
Outcome run(const fs::path& program, const std::vector<std::string>& args,
            const fs::path& scratch) {
    const fs::path out_path = scratch / "out", err_path = scratch / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), file_bytes(out_path),
            file_bytes(err_path)};
}

std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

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
        const auto before = contents(dir);

        Outcome r = run(dir / "ZKCUSTOM", c.args, scratch.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(contents(dir), before);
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
