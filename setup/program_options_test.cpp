// ZKSETUP --help and --version: answered before anything else, with no file touched; any
// other command line merges as before.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "settings/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program with args, standard input from /dev/null, standard output into out_path
// (read back when it is a regular file).
Outcome run(const fs::path& program, const std::vector<std::string>& args, const fs::path& out_path,
            const fs::path& err_path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (fs::is_regular_file(out_path))
        outcome.out = file_bytes(out_path);
    outcome.err = file_bytes(err_path);
    return outcome;
}

std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

enum class Expect { help, version, merge };

struct Case {
    std::vector<std::string> args;
    Expect expect;
};

TEST(ZkSetupOptions, OnlyALoneHelpOrVersionIsAnsweredAndTouchesNoFile) {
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
        write_file(dir / "ZK.DEF", "A.x=1\r\n");
        write_file(dir / "ZK_DEF.STD", "A.x=2\r\nA.y=3\r\n");
        write_file(dir / "ZK_PRF.STD", "P.p=1\r\n");
        write_file(dir / "ZK.MNU", "M.m=1\r\n");
        write_file(dir / "ZK_MNU.STD", "M.m=1\r\n");
        const auto before = contents(dir);

        Outcome r = run(dir / "ZKSETUP", c.args, scratch.path() / "out", scratch.path() / "err");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        switch (c.expect) {
            case Expect::help:
                EXPECT_EQ(r.out.rfind("Usage: ZKSETUP\n", 0), 0u) << r.out;
                EXPECT_NE(r.out.find("--version"), std::string::npos);
                EXPECT_EQ(contents(dir), before);
                break;
            case Expect::version:
                EXPECT_EQ(r.out, std::string("ZKSETUP ") + ZK_VERSION + "\n");
                EXPECT_EQ(contents(dir), before);
                break;
            case Expect::merge:
                EXPECT_EQ(r.out.rfind("--- ZKSETUP 1.01a ---\n", 0), 0u) << r.out;
                EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.y=3\r\n");
                EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.p=1\r\n");
                break;
        }
    }
}

TEST(ZkSetupOptions, HelpThatCannotBeWrittenIsAFailure) {
    ScratchDirectory scratch("zksetup_options");
    Outcome r = run(ZKSETUP_PATH, {"--help"}, "/dev/full", scratch.path() / "err");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZKSETUP: cannot write to standard output: No space left on device\n");
}

}  // namespace
}  // namespace zk
