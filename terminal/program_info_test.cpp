// --help and --version, as each of the three programs answers them: only as the one argument,
// before the program looks for its files or touches the terminal; every other command line
// is the program's own as before.
#include <termios.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/pty_screen.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::PtyScreen;

struct Program {
    std::string name;
    std::string built;  // the program in the build
    std::string usage;  // the first line of its help
    // Lays out a folder for it (a copy of the program beside its files) and gives the path to
    // start it by; the saver needs no folder.
    std::function<fs::path(const fs::path& dir)> lay_out;
};

const Program zksetup{"ZKSETUP", ZKSETUP_PATH, "Usage: ZKSETUP", [](const fs::path& dir) {
                          fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
                          write_file(dir / "ZK.DEF", "A.x=1\r\n");
                          write_file(dir / "ZK_DEF.STD", "A.x=2\r\nA.y=3\r\n");
                          write_file(dir / "ZK_PRF.STD", "P.p=1\r\n");
                          write_file(dir / "ZK.MNU", "M.m=1\r\n");
                          write_file(dir / "ZK_MNU.STD", "M.m=1\r\n");
                          return dir / "ZKSETUP";
                      }};
const Program zkcustom{"ZKCUSTOM", ZKCUSTOM_PATH, "Usage: ZKCUSTOM [KIND]",
                       [](const fs::path& dir) {
                           fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
                           write_file(dir / "ZK.DEF", "Hi.Color=WHITE\r\n");
                           write_file(dir / "ZK.MNU", "Menu.Color=BLUE\r\n");
                           return dir / "ZKCUSTOM";
                       }};
const Program saver{"saver", SAVER_PATH, "Usage: saver [-m] [-k PASSWORD | -k]",
                    [](const fs::path&) { return fs::path(SAVER_PATH); }};

// What a command line that is the program's own did, with no terminal anywhere.
using Ran = std::function<void(const fs::path& dir, const ProgramOutcome& r)>;

// ZKSETUP merged as before.
void merged(const fs::path& dir, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("--- ZKSETUP 1.01a ---\n", 0), 0u) << r.out;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.y=3\r\n");
    EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.p=1\r\n");
}

// ZKCUSTOM opened the file: the end of input closes the group menu, and the closing screen
// names the file.
Ran opened(const std::string& file) {
    return [file](const fs::path& dir, const ProgramOutcome& r) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("終了しました"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" " + (dir / file).string() + " \n"), std::string::npos) << r.out;
    };
}

// The saver started: in a session of its own (setsid -w) it has no controlling terminal to
// draw on, and says so.
void started(const fs::path&, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("saver: no terminal", 0), 0u) << r.err;
}

enum class Answer { help, version };

struct Case {
    const Program& program;
    std::vector<std::string> args;
    std::optional<Answer> answer;  // help or version; none: the program's own work
    Ran ran = nullptr;
};

ProgramOutcome run(const Program& program, const fs::path& path, std::vector<std::string> args,
                   const ScratchDirectory& scratch) {
    const fs::path out = scratch.path() / "out";
    const fs::path err = scratch.path() / "err";
    if (&program != &saver)
        return run_without_terminal(path, path.string(), args, out, err);
    args.insert(args.begin(), {"-w", path.string()});
    return run_without_terminal("/usr/bin/setsid", "setsid", args, out, err);
}

TEST(ProgramInfo, OnlyALoneHelpOrVersionIsAnsweredAndTouchesNoFile) {
    const std::vector<Case> cases = {
        {zksetup, {"--help"}, Answer::help},
        {zksetup, {"--version"}, Answer::version},
        {zksetup, {"--help", "extra"}, {}, merged},
        {zksetup, {"--HELP"}, {}, merged},
        {zksetup, {"-help"}, {}, merged},
        {zksetup, {"--version", "--help"}, {}, merged},
        {zkcustom, {"--help"}, Answer::help},
        {zkcustom, {"--version"}, Answer::version},
        {zkcustom, {"--HELP"}, {}, opened("ZK.DEF")},
        {zkcustom, {"--help", "extra"}, {}, opened("ZK.DEF")},
        {zkcustom, {"M", "--help"}, {}, opened("ZK.MNU")},
        {saver, {"--help"}, Answer::help},
        {saver, {"--version"}, Answer::version},
        {saver, {"--HELP"}, {}, started},
        {saver, {"--help", "extra"}, {}, started},
        {saver, {"-m", "--version"}, {}, started},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.name + " " + testing::PrintToString(c.args));
        ScratchDirectory scratch("program_info");
        const fs::path dir = scratch.path() / "zk";
        fs::create_directory(dir);
        const fs::path path = c.program.lay_out(dir);
        const auto before = directory_contents(dir);

        const ProgramOutcome r = run(c.program, path, c.args, scratch);
        if (!c.answer) {
            c.ran(dir, r);
            continue;
        }
        EXPECT_EQ(r.status, 0);
        // Nothing on standard error, where the saver draws; no file made or changed.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(directory_contents(dir), before);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no screen is drawn";
        if (*c.answer == Answer::version) {
            EXPECT_EQ(r.out, c.program.name + " " + ZK_VERSION + "\n");
        } else {
            EXPECT_EQ(r.out.rfind(c.program.usage + "\n", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos);
        }
    }
}

TEST(ProgramInfo, HelpThatCannotBeWrittenIsAFailure) {
    for (const Program* program : {&zksetup, &zkcustom, &saver}) {
        SCOPED_TRACE(program->name);
        ScratchDirectory scratch("program_info");
        ProgramOutcome r = run_without_terminal(program->built, program->built, {"--help"},
                                                "/dev/full", scratch.path() / "err");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  program->name + ": cannot write to standard output: No space left on device\n");
    }
}

TEST(ProgramInfo, HelpOnATerminalLeavesItsModesAlone) {
    const termios before = harness::untouched_modes();

    for (const Program* program : {&zksetup, &zkcustom, &saver}) {
        SCOPED_TRACE(program->name);
        PtyScreen s(harness::Program{program->built, {"--help"}, program->name});
        ASSERT_TRUE(s.exits_with(0));
        EXPECT_EQ(s.row_text(1), program->usage);
        EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
        EXPECT_TRUE(harness::same_modes(before, s.terminal_modes()));
    }
}

}  // namespace
}  // namespace zk
