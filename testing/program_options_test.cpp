// The command lines of the three programs: help and version anywhere, before the program looks
// for its files or touches the terminal; an option that a program does not have is a usage
// error that reads and writes nothing; every other command line is the program's own.
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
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

const Program zksetup{"ZKSETUP", ZKSETUP_PATH, "Usage: ZKSETUP [--folder DIR] [--dry-run]",
                      [](const fs::path& dir) {
                          fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
                          write_file(dir / "ZK.DEF", "A.x=1\r\n");
                          write_file(dir / "ZK_DEF.STD", "A.x=2\r\nA.y=3\r\n");
                          write_file(dir / "ZK_PRF.STD", "P.p=1\r\n");
                          write_file(dir / "ZK.MNU", "M.m=1\r\n");
                          write_file(dir / "ZK_MNU.STD", "M.m=1\r\n");
                          return dir / "ZKSETUP";
                      }};
const std::string zkcustom_file = "Hi.Color=WHITE\r\n-x.y=1\r\n";
const Program zkcustom{"ZKCUSTOM", ZKCUSTOM_PATH, "Usage: ZKCUSTOM [--folder DIR] [KIND]",
                       [](const fs::path& dir) {
                           fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
                           write_file(dir / "ZK.DEF", zkcustom_file);
                           return dir / "ZKCUSTOM";
                       }};
// With no settings file beside it: a program that looked for one would say so.
const Program zkcustom_alone{"ZKCUSTOM", ZKCUSTOM_PATH, "Usage: ZKCUSTOM [--folder DIR] [KIND]",
                             [](const fs::path& dir) {
                                 fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
                                 return dir / "ZKCUSTOM";
                             }};
const Program saver{"saver", SAVER_PATH, "Usage: saver [-m] [-k PASSWORD | -k | --login]",
                    [](const fs::path&) { return fs::path(SAVER_PATH); }};

// What a command line that is the program's own did.
using Ran = std::function<void(const fs::path& dir, const ProgramOutcome& r)>;

// Every program runs in a session of its own (setsid -w), with no terminal anywhere: what
// it draws on, it would have to open.
ProgramOutcome run(const fs::path& path, std::vector<std::string> args,
                   const ScratchDirectory& scratch) {
    args.insert(args.begin(), {"-w", path.string()});
    return run_without_terminal("/usr/bin/setsid", "setsid", args, scratch.path() / "out",
                                scratch.path() / "err");
}

// ZKSETUP merged as before.
void merged(const fs::path& dir, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("--- ZKSETUP 1.01a ---\n", 0), 0u) << r.out;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.y=3\r\n");
    EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.p=1\r\n");
}

// ZKSETUP said what it would do, and did nothing.
void dry_ran(const fs::path& dir, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("/ZK.DEF : would be updated\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/ZK.PRF : would be copied\n"), std::string::npos) << r.out;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\n");
    EXPECT_FALSE(fs::exists(dir / "ZK.PRF"));
}

// ZKCUSTOM answered a script without a terminal.
Ran printed(std::string out) {
    return [out](const fs::path& dir, const ProgramOutcome& r) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(file_bytes(dir / "ZK.DEF"), zkcustom_file);
    };
}
const Ran answered = printed("WHITE\n");

// ZKCUSTOM changed the group that starts with "-".
void set_dash_group(const fs::path& dir, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "Hi.Color=WHITE\r\n-x.y=2\r\n");
}

// Shift-JIS bytes as they are, under the UTF-8 locale: no text of the locale's set.
void refused_as_no_utf8(const fs::path& dir, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ZKCUSTOM: not valid UTF-8 in the locale's character set: 'Hi.Color=\\x83\\x81'\n");
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), zkcustom_file);
}

// ZKCUSTOM or the saver went for its terminal, and there is none.
void wanted_a_terminal(const fs::path&, const ProgramOutcome& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(": no terminal: /dev/tty: "), std::string::npos) << r.err;
}

enum class Answer { help, version, usage_error, own_work };

struct Case {
    const Program& program;
    std::vector<std::string> args;
    Answer answer;
    Ran ran = nullptr;  // own_work: what it did
};

TEST(ProgramOptions, HelpVersionAndUsageErrorsTouchNoFile) {
    const std::vector<Case> cases = {
        {zksetup, {"--help"}, Answer::help},
        {zksetup, {"-h"}, Answer::help},
        {zksetup, {"--version"}, Answer::version},
        {zksetup, {"extra", "--help"}, Answer::help},
        {zksetup, {"--version", "--help"}, Answer::version},
        {zksetup, {"--bogus", "-h"}, Answer::help},
        {zksetup, {"--hel"}, Answer::usage_error},
        {zksetup, {"-V"}, Answer::usage_error},
        {zksetup, {"--bogus"}, Answer::usage_error},
        {zksetup, {"word", "-x"}, Answer::usage_error},
        {zksetup, {"--folder"}, Answer::usage_error},
        {zksetup, {"--folder="}, Answer::usage_error},
        {zksetup, {"ignored", "words"}, Answer::own_work, merged},
        {zksetup, {"--", "-x"}, Answer::own_work, merged},
        {zksetup, {"--dry-run"}, Answer::own_work, dry_ran},
        {zksetup, {"-n", "word"}, Answer::own_work, dry_ran},
        {zksetup, {"--dry-run=yes"}, Answer::usage_error},
        {zkcustom, {"--help"}, Answer::help},
        {zkcustom, {"M", "-h"}, Answer::help},
        {zkcustom, {"--version"}, Answer::version},
        {zkcustom, {"--HELP"}, Answer::usage_error},
        {zkcustom, {"-p"}, Answer::usage_error},
        {zkcustom, {"P", "--folder"}, Answer::usage_error},
        {zkcustom, {"M"}, Answer::own_work, wanted_a_terminal},
        {zkcustom, {"--get", "Hi.Color"}, Answer::own_work, answered},
        {zkcustom, {"D", "--get=Hi.Color"}, Answer::own_work, answered},
        {zkcustom, {"--set"}, Answer::usage_error},
        {zkcustom, {"--get", "Hi.Color", "--list"}, Answer::usage_error},
        {zkcustom, {"--set", "Hi.Color=RED", "--get"}, Answer::usage_error},
        // An item or a setting of the wrong form is a usage error found before any file is
        // looked for (none stands beside the program here).
        {zkcustom_alone, {"--set", "Hi"}, Answer::usage_error},
        {zkcustom_alone, {"--set", "Hi.Color=RED", "--set", "Hi.Beep"}, Answer::usage_error},
        {zkcustom_alone, {"--unset", "Hi"}, Answer::usage_error},
        {zkcustom_alone, {"--get", ".x"}, Answer::usage_error},
        // A group that starts with "-": behind "=" or behind "--".
        {zkcustom, {"--list", "--", "-x"}, Answer::own_work, printed("y=1\n")},
        {zkcustom, {"--get=-x.y"}, Answer::own_work, printed("1\n")},
        {zkcustom, {"--set=-x.y=2"}, Answer::own_work, set_dash_group},
        {zkcustom, {"--set", "--", "-x.y=2"}, Answer::own_work, set_dash_group},
        {zkcustom, {"--list", "-x"}, Answer::usage_error},
        {zkcustom, {"--set", "Hi.Color=\x83\x81"}, Answer::own_work, refused_as_no_utf8},
        {saver, {"--help"}, Answer::help},
        {saver, {"-m", "-h"}, Answer::help},
        {saver, {"-kpw", "--version"}, Answer::version},
        // The word after a bare -k is its password; other options are ignored, as ever.
        {saver, {"-k", "--help"}, Answer::own_work, wanted_a_terminal},
        {saver, {"--bogus", "-x"}, Answer::own_work, wanted_a_terminal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.name + " " + testing::PrintToString(c.args));
        ScratchDirectory scratch("program_options");
        const fs::path dir = scratch.path() / "zk";
        fs::create_directory(dir);
        const fs::path path = c.program.lay_out(dir);
        const auto before = directory_contents(dir);

        const ProgramOutcome r = run(path, c.args, scratch);
        if (c.answer == Answer::own_work) {
            c.ran(dir, r);
            continue;
        }
        EXPECT_EQ(directory_contents(dir), before) << "no file made or changed";
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no screen is drawn";
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no screen is drawn";
        switch (c.answer) {
            case Answer::help:
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out.rfind(c.program.usage + "\n", 0), 0u) << r.out;
                EXPECT_NE(r.out.find("--version"), std::string::npos);
                break;
            case Answer::version:
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, c.program.name + " " + ZK_VERSION + "\n");
                break;
            default:
                // The message names the option (or what it lacks) and points at --help; it
                // is all that is said.
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_EQ(r.err.rfind(c.program.name + ": ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find("; see " + c.program.name + " --help\n"), std::string::npos)
                    << r.err;
                if (c.args.back().starts_with("--folder"))
                    EXPECT_NE(r.err.find("--folder needs"), std::string::npos) << r.err;
                else
                    EXPECT_NE(r.err.find("\"" + c.args.back() + "\""), std::string::npos) << r.err;
                break;
        }
    }
}

TEST(ProgramOptions, HelpThatCannotBeWrittenIsAFailure) {
    for (const Program* program : {&zksetup, &zkcustom, &saver}) {
        SCOPED_TRACE(program->name);
        ScratchDirectory scratch("program_options");
        ProgramOutcome r = run_without_terminal(program->built, program->built, {"--help"},
                                                "/dev/full", scratch.path() / "err");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  program->name + ": cannot write to standard output: No space left on device\n");
    }
}

TEST(ProgramOptions, HelpAndUsageErrorsOnATerminalLeaveItAlone) {
    const termios before = harness::untouched_modes();
    struct TerminalCase {
        const Program& program;
        std::string arg;
        int status;
    };
    for (const TerminalCase& c :
         {TerminalCase{zksetup, "--help", 0}, TerminalCase{zkcustom, "--help", 0},
          TerminalCase{saver, "--help", 0}, TerminalCase{zksetup, "--bogus", 2},
          TerminalCase{zkcustom, "--bogus", 2}}) {
        SCOPED_TRACE(c.program.name + " " + c.arg);
        harness::Options tall;
        tall.rows = 60;  // the whole help, unscrolled
        PtyScreen s(harness::Program{c.program.built, {c.arg}, c.program.name}, tall);
        ASSERT_TRUE(s.exits_with(c.status));
        if (c.status == 0)
            EXPECT_EQ(s.row_text(1), c.program.usage);
        else
            EXPECT_EQ(s.row_text(1).rfind(c.program.name + ": unknown option", 0), 0u);
        EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
        EXPECT_TRUE(harness::same_modes(before, s.terminal_modes()));
    }
}

}  // namespace
}  // namespace zk
