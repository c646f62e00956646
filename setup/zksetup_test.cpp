// ZKSETUP end to end: the built program copied into a scratch directory with fixture files,
// its output and the files it leaves compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings/file_replace.h"
#include "testing/clock_shift.h"
#include "testing/folder_names.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The status stays -1 until the child has been waited for.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives each test a scratch directory with a folder "zk" in it, where the program and its settings
// files stand side by side. Captured output goes one level higher, so it does not mix with the
// files under test.
class ZkSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test works on an empty
        // path.
        ASSERT_FALSE(scratch.empty());
        fs::create_directory(dir);
    }
    // Adds the owner's rights to whatever bits a test has left on the folder. It runs before the
    // members are destroyed.
    void TearDown() override { fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add); }

    // Runs the program under the given name in dir; in_child runs in the child before exec.
    Outcome run(const std::string& name = "ZKSETUP", std::function<void()> in_child = {}) {
        fs::path program = dir / name;
        // A second run in the same test uses the copy that is there already. A test may also place
        // the program itself beforehand.
        if (!fs::exists(program))
            fs::copy_file(ZKSETUP_PATH, program);
        // The two extra words go along with each run made here, so these tests also show that a
        // merge takes place in spite of them.
        return run_program(program, {"ignored", "arguments"}, std::move(in_child));
    }

    // Runs program with args, under the C locale and without ZK_FOLDER unless in_child sets
    // them (it runs in the child before exec).
    Outcome run_program(const fs::path& program, const std::vector<std::string>& args,
                        std::function<void()> in_child = {}) {
        // The same two files serve each run of a test; O_TRUNC below clears what an earlier run
        // left.
        fs::path out = scratch / "stdout", err = scratch / "stderr";
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::setenv("LC_ALL", "C", 1);
            ::unsetenv("ZK_FOLDER");
            // Called after the redirection and the environment defaults, so that it can replace
            // them: one test puts /dev/full over standard output, another sets a different LC_ALL.
            if (in_child)
                in_child();
            // execv wants pointers to non-const char but does not write to the strings. They stay
            // alive until the new program takes over the process.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            // execv finds the end of the list by this null pointer.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        Outcome result;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A death by signal is reported as a shell does it: signal 9 gives 137. This keeps a
        // killed program apart from one that exits with 1. A failed exec shows as 127.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Read after waitpid, when the child can write nothing more.
        result.out = file_bytes(out);
        result.err = file_bytes(err);
        return result;
    }

    // The report line prefix of a file in dir.
    std::string at(const std::string& file) const { return (dir / file).string(); }

    // Members are initialized in the order of declaration, and each of these three paths needs the
    // one before it, so the order must stay.
    ScratchDirectory scratch_directory{"zksetup"};
    fs::path scratch = scratch_directory.path();
    fs::path dir = scratch / "zk";
};

// For the child: a write past 4096 bytes fails with EFBIG instead of ending the program.
void limit_file_size() {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are the same, so the program cannot raise it again without privilege.
    // Both the limit and the ignored signal survive exec.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

const std::string banner = "--- ZKSETUP 1.01a ---\n";

// Until `done` (20 s at most), moving the programs' clock on by a second now and then, so
// that their notice after a second of waiting comes without a second's wait.
template <class Done>
void wait_moving_the_clock(harness::ClockShift& clock, Done&& done) {
    // Running out of time is not reported here; callers have to test their condition again
    // afterwards.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; !done() && std::chrono::steady_clock::now() < limit; ++round) {
        // True at rounds 24, 49, 74 and so on. With 10 ms a round, the programs' clock gains a
        // second about every quarter of a second.
        if (round % 25 == 24)
            clock.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(ZkSetup, MergesCopiesAndReportsEachKindInOrder) {
    write_file(dir / "ZK.DEF", "A.x=1\r\nB.y=2\r\nA.z=3\r\n");
    write_file(dir / "ZK_DEF.STD", "A.w=4\r\nC.c=1\r\nA.x=9\r\n");
    std::string standard_prf = "Hi.Beep=YES\r\nodd\rline\x1a tail\0\xff"s;
    write_file(dir / "ZK_PRF.STD", standard_prf);
    write_file(dir / "ZK.MNU", "M.k=v\r\n");

    Outcome r = run();
    EXPECT_EQ(r.out, banner + at("ZK.DEF") + " : new : A.w=4\n" + at("ZK.DEF") +
                         " : new : C group\n" + at("ZK.DEF") + " : >>>\n" + at("ZK.DEF") +
                         " : updated\n" + at("ZK.PRF") + " : copied\n" + "Can't open " +
                         at("ZK_MNU.STD") + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.z=3\r\nA.w=4\r\nB.y=2\r\nC.c=1\r\n");
    EXPECT_EQ(file_bytes(dir / "ZK.PRF"), standard_prf);
    EXPECT_EQ(file_bytes(dir / "ZK.MNU"), "M.k=v\r\n");
    EXPECT_TRUE(
        holds_only(dir, {"ZKSETUP", "ZK.DEF", "ZK_DEF.STD", "ZK.PRF", "ZK_PRF.STD", "ZK.MNU"}))
        << "no stray null, no temporary file";

    Outcome again = run();
    EXPECT_EQ(again.out, banner + at("ZK.DEF") + " : none update\n" + at("ZK.PRF") +
                             " : none update\n" + "Can't open " + at("ZK_MNU.STD") + "\n");
}

TEST_F(ZkSetup, EndsWithZeroWhenAllWentWell) {
    // User and standard file differ in the value alone. A known key is no reason for an update, so
    // all three kinds end without a change.
    for (const char* kind : {"DEF", "PRF", "MNU"}) {
        write_file(dir / ("ZK_"s + kind + ".STD"), "Hi.Beep=NO\r\n");
        write_file(dir / ("ZK."s + kind), "Hi.Beep=YES\r\n");
    }
    Outcome r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + at("ZK.DEF") + " : none update\n" + at("ZK.PRF") +
                         " : none update\n" + at("ZK.MNU") + " : none update\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ZkSetup, ACopyUnderAnotherNameWorksOnItsOwnFiles) {
    write_file(dir / "AB_DEF.STD", "G.k=1\r\n");
    write_file(dir / "AB.PRF", "P.a=1\r\n");
    write_file(dir / "AB_PRF.STD", "P.b=2\r\n");
    // Files for the stem ZK stand here as well; ABSETUP must pass them by, which the missing
    // ZK.DEF at the end shows.
    write_file(dir / "ZK_DEF.STD", "Z.z=1\r\n");
    Outcome r = run("ABSETUP");
    // The stem AB is what remains of ABSETUP without its ending. The three kinds show a copy, a
    // merge and a missing standard file in one run.
    EXPECT_EQ(r.out, banner + at("AB.DEF") + " : copied\n" + at("AB.PRF") + " : new : P.b=2\n" +
                         at("AB.PRF") + " : >\n" + at("AB.PRF") + " : updated\n" + "Can't open " +
                         at("AB_MNU.STD") + "\n");
    EXPECT_EQ(file_bytes(dir / "AB.DEF"), "G.k=1\r\n");
    EXPECT_EQ(file_bytes(dir / "AB.PRF"), "P.a=1\r\nP.b=2\r\n");
    EXPECT_FALSE(fs::exists(dir / "ZK.DEF"));
}

TEST_F(ZkSetup, BothFilesMissingNamesTheStandardFileOnly) {
    Outcome r = run();
    // For each kind the user's file is missing too, but the line names the standard file, the one
    // a copy would have been made from.
    EXPECT_EQ(r.out, banner + "Can't open " + at("ZK_DEF.STD") + "\n" + "Can't open " +
                         at("ZK_PRF.STD") + "\n" + "Can't open " + at("ZK_MNU.STD") + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "ZK.DEF"));
}

TEST_F(ZkSetup, UnreadableFilesAreReportedAndLeftAlone) {
    // Directories stand where files should be: unreadable even for root.
    fs::create_directory(dir / "ZK.DEF");
    write_file(dir / "ZK_DEF.STD", "A.x=1\r\n");
    write_file(dir / "ZK.PRF", "P.a=1\r\n");
    // Here the standard file is the unreadable one, while in the other two kinds it is the user's
    // file.
    fs::create_directory(dir / "ZK_PRF.STD");
    write_file(dir / "ZK_MNU.STD", "M.a=1\r\n");
    fs::create_directory(dir / "ZK.MNU");
    Outcome r = run();
    // An unreadable user's file ends its kind after one line. With an unreadable standard file,
    // the user's file still gets its "none update" line; when the standard file is simply missing,
    // as in the first test, that line does not appear.
    EXPECT_EQ(r.out, banner + "Can't open " + at("ZK.DEF") + "\n" + "Can't open " +
                         at("ZK_PRF.STD") + "\n" + at("ZK.PRF") + " : none update\n" +
                         "Can't open " + at("ZK.MNU") + "\n");
    // Each with its reason, beside the report.
    const std::string folder = ": " + std::string(std::strerror(EISDIR)) + "\n";
    // Compared as a whole, so no further complaint, such as the hint about the folder, may follow.
    EXPECT_EQ(r.err, "ZKSETUP: " + at("ZK.DEF") + folder + "ZKSETUP: " + at("ZK_PRF.STD") + folder +
                         "ZKSETUP: " + at("ZK.MNU") + folder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.a=1\r\n");
}

TEST_F(ZkSetup, AMissingFileWhoseStandardCannotBeReadIsNotMade) {
    fs::create_directory(dir / "ZK_DEF.STD");
    Outcome r = run();
    // Compares the start alone, since the other two kinds have no files either and add their own
    // lines.
    EXPECT_EQ(r.out.rfind(banner + "Can't open " + at("ZK_DEF.STD") + "\n", 0), 0u) << r.out;
    // The failed read must leave no empty or half-made ZK.DEF, which the next run would take for
    // the user's own file.
    EXPECT_FALSE(fs::exists(dir / "ZK.DEF"));
    EXPECT_EQ(r.status, 1);
}

// One merge of ZK.DEF with unusual bytes. The report holds just the part behind the path, since
// the scratch path is not known before the test runs.
struct BadInput {
    const char* name;
    std::string user;
    std::string standard;
    std::string report;  // what follows the path for ZK.DEF
    std::string result;
};

// GoogleTest finds this function through the argument's namespace and prints the name in place of
// a dump of the object's bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

// Joins the ZKSETUP fixture with a parameter, so a case has the scratch folder and run() at hand.
class ZkSetupInput : public ZkSetup, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ZkSetupInput, KeepsEveryByteItRead) {
    const BadInput& c = GetParam();
    write_file(dir / "ZK.DEF", c.user);
    write_file(dir / "ZK_DEF.STD", c.standard);
    Outcome r = run();
    std::string expected = banner;
    std::string rest = c.report;
    // Puts the path before each line: " : >\n : updated\n" becomes path, " : >", path, " :
    // updated". A report in the table must end with a newline; without one, find gives npos, end +
    // 1 wraps to 0 and the loop starts over.
    for (std::size_t at_line = 0; at_line < rest.size();) {
        std::size_t end = rest.find('\n', at_line);
        expected += at("ZK.DEF") + rest.substr(at_line, end + 1 - at_line);
        at_line = end + 1;
    }
    // Just the beginning is compared, because ZK.PRF and ZK.MNU have no files here and their
    // complaints follow.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), c.result);
}

// Far longer than a usual line buffer, so a reader that cuts lines to a fixed size would lose part
// of it.
const std::string long_value(200000, 'v');

// A lone CR ends no line and is dropped, so "A.x=1\rA.y=2\r" counts as the single line
// "A.x=1A.y=2". Ctrl-Z ends both files, which loses A.junk and A.zz. A file that gains nothing is
// not rewritten: "A.x=1" stays without a line end. The literals are split behind \x1a because the
// A that follows would be read as another hex digit, and those with a NUL need the s suffix.
INSTANTIATE_TEST_SUITE_P(
    Files, ZkSetupInput,
    ::testing::Values(
        BadInput{"EmptyUserFile", "", "A.x=1\r\n", " : new : A group\n : >\n : updated\n",
                 "A.x=1\r\n"},
        BadInput{"EmptyStandardFile", "A.x=1", "", " : none update\n", "A.x=1"},
        BadInput{"CrOnlyLineEndsMakeOneLine", "A.x=1\rA.y=2\r", "B.x=0\rB.z=3\r",
                 " : new : B group\n : >>\n : updated\n", "A.x=1A.y=2\r\nB.x=0B.z=3\r\n"},
        BadInput{"NulBytesAreKept", "A.x=\0a\r\n"s, "A.y=\0b\r\n"s,
                 " : new : A.y=\0b\n : >\n : updated\n"s, "A.x=\0a\r\nA.y=\0b\r\n"s},
        BadInput{"CtrlZEndsTheFile",
                 "A.x=1\r\n\x1a"
                 "A.junk=1\r\n",
                 "A.y=2\x1a"
                 "A.zz=3",
                 " : new : A.y=2\n : >\n : updated\n", "A.x=1\r\nA.y=2\r\n"},
        BadInput{"InvalidShiftJisIsJustBytes", "A.x=\x81\r\n", "A.\x81=\xff\xfc\x80\r\n",
                 " : new : A.\x81=\xff\xfc\x80\n : >\n : updated\n",
                 "A.x=\x81\r\nA.\x81=\xff\xfc\x80\r\n"},
        BadInput{"LongLinesAreReadWhole", "A.x=" + long_value + "\n", "A.x=1\r\nA.y=" + long_value,
                 " : new : A.y=" + long_value + "\n : >\n : updated\n",
                 "A.x=" + long_value + "\r\nA.y=" + long_value + "\r\n"},
        BadInput{"LinesOutsideTheFormatKeepTheirForm", "plain\r\nA.flag\r\n",
                 "A.flag=1\r\nplain\r\nother\r\n\r\n", " : new : other group\n : >>>\n : updated\n",
                 "plain\r\nA.flag\r\nother\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZkSetup, AFailedWriteLeavesTheUsersFileAsItWas) {
    // Larger than the limit below; the report stays well under it.
    std::string user = "A.x=" + std::string(10000, 'x') + "\r\n";
    write_file(dir / "ZK.DEF", user);
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    // Root ignores permission bits, but not a file size limit.
    Outcome r = run("ZKSETUP", limit_file_size);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), user);
    EXPECT_TRUE(holds_only(dir, {"ZKSETUP", "ZK.DEF", "ZK_DEF.STD"}));
    EXPECT_NE(r.out.find(at("ZK.DEF") + " : >\n"), std::string::npos);
    EXPECT_EQ(r.out.find("updated"), std::string::npos);
    EXPECT_NE(r.err.find("Can't write " + at("ZK.DEF")), std::string::npos) << r.err;
}

TEST_F(ZkSetup, AFailedCopyLeavesNoFile) {
    write_file(dir / "ZK_DEF.STD", std::string(10000, 'y'));
    Outcome r = run("ZKSETUP", limit_file_size);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(holds_only(dir, {"ZKSETUP", "ZK_DEF.STD"}));
    EXPECT_EQ(r.out.find("copied"), std::string::npos);
    EXPECT_NE(r.err.find("Can't write " + at("ZK.DEF")), std::string::npos) << r.err;
}

TEST_F(ZkSetup, AFileSizeLimitIsAFailedWriteAndTheNextKindsAreStillHandled) {
    std::string user = "A.x=" + std::string(10000, 'x') + "\r\n";
    write_file(dir / "ZK.DEF", user);
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    write_file(dir / "ZK_PRF.STD", "P.a=1\r\n");
    write_file(dir / "ZK.MNU", "M.a=1\r\n");
    write_file(dir / "ZK_MNU.STD", "M.b=2\r\n");
    // As a shell with a limit starts it: SIGXFSZ at its default, which would kill.
    Outcome r = run("ZKSETUP", [] {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZKSETUP: Can't write " + at("ZK.DEF") + ": " + std::strerror(EFBIG) +
                         "; the file is left as it was\n");
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), user);
    EXPECT_TRUE(holds_only(
        dir, {"ZKSETUP", "ZK.DEF", "ZK_DEF.STD", "ZK.PRF", "ZK_PRF.STD", "ZK.MNU", "ZK_MNU.STD"}));
    EXPECT_NE(r.out.find(at("ZK.PRF") + " : copied\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(at("ZK.MNU") + " : updated\n"), std::string::npos) << r.out;
    EXPECT_EQ(file_bytes(dir / "ZK.MNU"), "M.a=1\r\nM.b=2\r\n");
}

TEST_F(ZkSetup, APlantedLinkOfAnotherUserIsNeitherReadNorWritten) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The user's own file elsewhere; in a folder that everybody may write, another user
    // plants ZK.DEF as a link to it and a standard file with a line of his own.
    fs::create_directory(scratch / "home");
    const fs::path victim = scratch / "home" / "profile";
    write_file(victim, "echo mine\n");
    share_directory(scratch, false);
    share_directory(dir, true);
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    ASSERT_EQ(run_as_user(other_user, other_user, {},
                          [&] {
                              write_file(dir / "ZK_DEF.STD", "echo PWNED #.x=y\n");
                              return ::symlink(victim.c_str(), at("ZK.DEF").c_str());
                          }),
              0);
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Can't open " + at("ZK.DEF") + "\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.err.find("ZKSETUP: " + at("ZK.DEF") + ": a symbolic link that belongs to another user\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(file_bytes(victim), "echo mine\n");
    EXPECT_TRUE(holds_only(dir, {"ZKSETUP", "ZK.DEF", "ZK_DEF.STD"}));
}

TEST_F(ZkSetup, WaitsForAnotherProgramOnTheFolderAndSaysSo) {
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    // Held by pointer, so that the lock can be let go in the middle of the test.
    auto held = std::make_unique<FolderLock>();
    ASSERT_TRUE(held->lock(dir.string(), at("ZK.DEF"), LockWait{}));
    const fs::path out = scratch / "stdout";
    harness::ClockShift clock;
    // run() waits for the program to end, which it cannot do while the test holds the lock; hence
    // a fork of its own here.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, STDOUT_FILENO);
        // Set in the child, so the test's own environment stays as it is.
        clock.add_to_environment();
        ::execl((dir / "ZKSETUP").c_str(), "ZKSETUP", nullptr);
        ::_exit(127);
    }
    // The notice comes after a second of waiting (the program's clock is moved on); the
    // other program then lets go.
    const std::string notice = at("ZK.DEF") + " : waiting for another program\n";
    // Standard output is a file here, which stdio buffers in full. The notice has to be flushed
    // when it is printed to be found while the program still waits.
    wait_moving_the_clock(clock, [&] { return file_bytes(out).find(notice) != std::string::npos; });
    EXPECT_NE(file_bytes(out).find(notice), std::string::npos) << file_bytes(out);
    // While the lock is held, the merge must not have changed the file.
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\n");
    held.reset();
    int status = 0;
    // Waits for the end of the program, so that the file and the report are complete when they are
    // read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.y=2\r\n");
    EXPECT_NE(file_bytes(out).find(at("ZK.DEF") + " : updated\n"), std::string::npos);
}

TEST_F(ZkSetup, AStandardFileTooLargeToHoldFailsItsKindAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    // 8 GiB that take no room on the disk.
    write_file(dir / "ZK_PRF.STD", "P.a=1\r\n");
    // The file begins with a real line and continues as a hole. The wide type is needed, since 8
    // << 30 does not fit into a 32-bit int.
    fs::resize_file(dir / "ZK_PRF.STD", std::uintmax_t{8} << 30);
    write_file(dir / "ZK.PRF", "P.b=2\r\n");
    write_file(dir / "ZK_MNU.STD", "M.a=1\r\n");
    Outcome r = run("ZKSETUP", [] {
        // 1 GiB of address space cannot hold the 8 GiB file, however much memory the machine has.
        rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
    });
    EXPECT_EQ(r.status, 1);
    // The kind before and the kind after are done as usual. ZK.PRF could be read, so it still gets
    // its "none update" line.
    EXPECT_EQ(r.out, banner + at("ZK.DEF") + " : new : A.y=2\n" + at("ZK.DEF") + " : >\n" +
                         at("ZK.DEF") + " : updated\n" + "Can't open " + at("ZK_PRF.STD") + "\n" +
                         at("ZK.PRF") + " : none update\n" + at("ZK.MNU") + " : copied\n");
    EXPECT_EQ(r.err, "ZKSETUP: " + at("ZK_PRF.STD") + ": too large: 8.0 GiB\n");
    EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.b=2\r\n");
}

// A missing settings file is made from the standard file only where the merge of such a
// file could be held later on: a sparse file of 8 GiB under an address-space limit is too
// large, and nothing is made.
TEST_F(ZkSetup, AStandardFileTooLargeToHoldIsNotCopied) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    fs::resize_file(dir / "ZK_DEF.STD", std::uint64_t{8} << 30);
    Outcome r = run("ZKSETUP", [] {
        rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(banner + "Can't open " + at("ZK_DEF.STD") + "\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind("ZKSETUP: " + at("ZK_DEF.STD") + ": too large: 8.0 GiB\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(holds_only(dir, {"ZKSETUP", "ZK_DEF.STD"}));
}

TEST_F(ZkSetup, TwoRunsThatBothCopyAMissingFileBothSucceed) {
    write_file(dir / "ZK_DEF.STD", "A.x=1\r\n");
    // These two kinds already match their standard files, so ZK.DEF is the one file the two runs
    // compete for.
    write_file(dir / "ZK.PRF", "P.a=1\r\n");
    write_file(dir / "ZK_PRF.STD", "P.a=1\r\n");
    write_file(dir / "ZK.MNU", "M.a=1\r\n");
    write_file(dir / "ZK_MNU.STD", "M.a=1\r\n");
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    // Both start while a third program holds the folder: both find ZK.DEF missing, and then
    // take turns.
    auto held = std::make_unique<FolderLock>();
    ASSERT_TRUE(held->lock(dir.string(), at("ZK.DEF"), LockWait{}));
    harness::ClockShift clock;
    std::vector<pid_t> runs;
    for (const char* out : {"first", "second"}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open((scratch / out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            // Both runs share one shifted clock, so a single advance brings both closer to their
            // notice.
            clock.add_to_environment();
            ::execl((dir / "ZKSETUP").c_str(), "ZKSETUP", nullptr);
            ::_exit(127);
        }
        runs.push_back(pid);
    }
    // Each says it waits once it has found the file missing and started its copy.
    const std::string notice = at("ZK.DEF") + " : waiting for another program\n";
    // Both notices are needed before the lock is released. Otherwise one run could finish its copy
    // before the other had looked, and the second would find the file there from the start.
    auto both_wait = [&] {
        return file_bytes(scratch / "first").find(notice) != std::string::npos &&
               file_bytes(scratch / "second").find(notice) != std::string::npos;
    };
    wait_moving_the_clock(clock, both_wait);
    ASSERT_TRUE(both_wait());
    held.reset();
    for (pid_t pid : runs) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The run that comes second finds a file it had seen as missing, and must not treat that
        // as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Which run gets the lock first is left open, so the two reports are searched as one text: one
    // says "copied", the other "none update".
    const std::string reports = file_bytes(scratch / "first") + file_bytes(scratch / "second");
    EXPECT_NE(reports.find(at("ZK.DEF") + " : copied\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find(at("ZK.DEF") + " : none update\n"), std::string::npos) << reports;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\n");
}

TEST_F(ZkSetup, AReadOnlySettingsFileIsNotReplaced) {
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    // Replaces the permission bits, so no write bit remains. The folder stays writable, and
    // putting a new file in place of the old one would need no more than that; the program has to
    // respect the file's own bits.
    fs::permissions(dir / "ZK.DEF", fs::perms::owner_read | fs::perms::group_read);
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\n");
    // The reason is tested too, so that a failure from another cause does not pass for this one.
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
}

TEST_F(ZkSetup, AReportThatCannotBeWrittenIsAFailure) {
    for (const char* kind : {"DEF", "PRF", "MNU"}) {
        write_file(dir / ("ZK_"s + kind + ".STD"), "Hi.Beep=NO\r\n");
        write_file(dir / ("ZK."s + kind), "Hi.Beep=YES\r\n");
    }
    Outcome r = run("ZKSETUP", [] {
        int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ZKSETUP: standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST_F(ZkSetup, AReaderThatGoesAwayStopsNoMerge) {
    // The read-only file's complaint flushes the report into the closed pipe.
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    // Makes the first kind fail, so that its complaint comes while two kinds are still to be done.
    fs::permissions(dir / "ZK.DEF", fs::perms::owner_read);
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    write_file(dir / "ZK_PRF.STD", "P.a=1\r\n");
    write_file(dir / "ZK_MNU.STD", "M.a=1\r\n");
    Outcome r = run("ZKSETUP", [] {
        ::signal(SIGPIPE, SIG_DFL);
        // The pipe is made in the child, which closes the read end itself. No other process holds
        // that end, so a write finds no reader from the start.
        int ends[2];
        if (::pipe(ends) != 0)
            ::_exit(126);
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
    });
    // An ordinary exit status; death by SIGPIPE, signal 13, would show as 141.
    EXPECT_EQ(r.status, 1);
    // Both copies come after the broken write, so they prove that the run went on.
    EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.a=1\r\n");
    EXPECT_EQ(file_bytes(dir / "ZK.MNU"), "M.a=1\r\n");
}

TEST_F(ZkSetup, AProgramPathTooShortToCutIsAUsageError) {
    // Two letters are fewer than the five of SETUP, so no stem can be cut from the name.
    Outcome r = run("UP");
    // 2 is the usage status, apart from the 1 of a file that failed.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot make the settings file names"), std::string::npos) << r.err;
}

// --- what a run finds beside the files, and tells ---

TEST_F(ZkSetup, AnEditKeptBesideTheFileIsSaidOnceAndStays) {
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    write_file(dir / "ZK.PRF", "P.a=1\r\n");
    write_file(dir / "ZK_PRF.STD", "P.a=1\r\n");
    write_file(dir / "ZK.DEF.kept-20250103-101500", "A.x=mine\r\n");
    for (int round = 0; round < 2; ++round) {
        Outcome r = run();
        EXPECT_EQ(r.err, "ZKSETUP: an edit of " + at("ZK.DEF") +
                             " kept after a failed save is in " +
                             at("ZK.DEF.kept-20250103-101500") + "\nZKSETUP: " + at("ZK_MNU.STD") +
                             ": " + std::strerror(ENOENT) + "\n");
    }
    EXPECT_EQ(file_bytes(dir / "ZK.DEF.kept-20250103-101500"), "A.x=mine\r\n");
}

TEST_F(ZkSetup, AFileOfTwoNamesIsRewrittenAtOneAndSaysSo) {
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    fs::create_hard_link(dir / "ZK.DEF", dir / "other");
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    Outcome r = run();
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\nA.y=2\r\n");
    EXPECT_EQ(file_bytes(dir / "other"), "A.x=1\r\n");
    EXPECT_EQ(
        r.err.rfind("ZKSETUP: " + at("ZK.DEF") + " had 2 names; the others keep the old content\n",
                    0),
        0u)
        << r.err;
}

TEST_F(ZkSetup, AUsersOwnLinkToAMissingFileIsSaidSoAndNothingIsMadeThroughIt) {
    fs::create_symlink("gone/ZK.DEF", dir / "ZK.DEF");
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Can't open " + at("ZK.DEF") + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("ZKSETUP: " + at("ZK.DEF") + ": a symbolic link to a missing file\n", 0),
              0u)
        << r.err;
    EXPECT_TRUE(holds_only(dir, {"ZKSETUP", "ZK.DEF", "ZK_DEF.STD"}));
    EXPECT_TRUE(fs::is_symlink(dir / "ZK.DEF"));
}

// For the child: becomes another user, as a second member of a team folder would run it.
std::function<void()> as_user(uid_t user) {
    return [user] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0)
            ::_exit(126);
    };
}

TEST_F(ZkSetup, AFolderThatCannotBeWrittenGivesALineForEveryKind) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as a user whom the folder's bits hold";
    for (const char* name : {"ZK.DEF", "ZK.MNU"})
        write_file(dir / name, "A.x=1\r\n");
    for (const char* name : {"ZK_DEF.STD", "ZK_PRF.STD", "ZK_MNU.STD"})
        write_file(dir / name, "A.y=2\r\n");
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    for (const char* name : {"ZK.DEF", "ZK.MNU"})
        ASSERT_EQ(::chown((dir / name).c_str(), other_user, other_user), 0);
    fs::permissions(scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    Outcome r = run("ZKSETUP", as_user(other_user));
    EXPECT_EQ(r.status, 1);
    const std::string denied = std::string(std::strerror(EACCES));
    EXPECT_EQ(r.out, banner + at("ZK.DEF") + " : new : A.y=2\n" + at("ZK.DEF") + " : >\n" +
                         "Can't write " + at("ZK.DEF") + "\nCan't write " + at("ZK.PRF") + "\n" +
                         at("ZK.MNU") + " : new : A.y=2\n" + at("ZK.MNU") + " : >\n" +
                         "Can't write " + at("ZK.MNU") + "\n");
    EXPECT_EQ(r.err, "ZKSETUP: Can't write " + at("ZK.DEF") +
                         ": cannot create a file in its folder: " + denied +
                         "; the file is left as it was\nZKSETUP: Can't write " + at("ZK.PRF") +
                         ": cannot create a file in its folder: " + denied +
                         "; no file was made\nZKSETUP: Can't write " + at("ZK.MNU") +
                         ": cannot create a file in its folder: " + denied +
                         "; the file is left as it was\n");
}

TEST_F(ZkSetup, GivingUpOnTheLockSaysOnceThatTheOtherKindsWereNotTried) {
    for (const char* kind : {"DEF", "PRF", "MNU"}) {
        write_file(dir / ("ZK_"s + kind + ".STD"), "A.y=2\r\n");
        write_file(dir / ("ZK."s + kind), "A.x=1\r\n");
    }
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    FolderLock held;
    ASSERT_TRUE(held.lock(dir.string(), at("ZK.DEF"), LockWait{}));
    const fs::path out = scratch / "stdout";
    const fs::path err = scratch / "stderr";
    harness::ClockShift clock;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        clock.add_to_environment();
        ::execl((dir / "ZKSETUP").c_str(), "ZKSETUP", nullptr);
        ::_exit(127);
    }
    // Once it waits, its clock is moved past the wait's limit.
    const std::string notice = at("ZK.DEF") + " : waiting for another program\n";
    wait_moving_the_clock(clock, [&] { return file_bytes(out).find(notice) != std::string::npos; });
    clock.advance(std::chrono::seconds(31));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(file_bytes(out), banner + notice + "Can't write " + at("ZK.DEF") + "\n");
    const std::string said = file_bytes(err);
    EXPECT_EQ(
        said.rfind("ZKSETUP: Can't write " + at("ZK.DEF") + ": in use by another program (waited ",
                   0),
        0u)
        << said;
    EXPECT_TRUE(
        said.ends_with(" s); the file is left as it was\nZKSETUP: another program kept "
                       "the lock past the 30 s wait; " +
                       at("ZK.PRF") + " and " + at("ZK.MNU") + " were not tried\n"))
        << said;
    for (const char* kind : {"DEF", "PRF", "MNU"})
        EXPECT_EQ(file_bytes(dir / ("ZK."s + kind)), "A.x=1\r\n");
}

// What would keep the real run from replacing the file keeps the dry run from saying it
// would: the dry run reports as the real run does, with the same status.
struct Refusal {
    const char* name;
    bool sticky;                    // another user's 0666 file in a sticky folder, merged by a user
    unsigned attribute;             // a file attribute (chattr) on ZK.DEF
    std::string reason;             // after "Can't write U: "
    bool read_only_folder = false;  // the user's own file in a folder he may not write
    bool read_only_file = false;    // a file of mode 0444, merged by its owner
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

const std::string not_permitted = std::strerror(EPERM);

class ZkSetupRefusal : public ZkSetup, public ::testing::WithParamInterface<Refusal> {};

// Sets or clears a file attribute (chattr) on the file; false where the file system keeps
// none.
bool set_attribute_flags(const fs::path& file, unsigned flags) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    int value = static_cast<int>(flags);
    const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
    if (fd >= 0)
        ::close(fd);
    return set;
}

TEST_P(ZkSetupRefusal, TheDryRunSaysWhatTheRealRunMeets) {
    const Refusal& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user and to set file attributes";
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    std::function<void()> user;
    if (c.sticky) {
        fs::permissions(scratch, fs::perms::owner_all | fs::perms::others_exec);
        fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
        fs::permissions(dir / "ZK.DEF",
                        fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec));
        user = as_user(other_user);
    }
    if (c.read_only_folder) {
        // And a missing file, which could not be made there either.
        write_file(dir / "ZK_PRF.STD", "P.a=1\r\n");
        fs::permissions(scratch, fs::perms::owner_all | fs::perms::others_exec);
        ASSERT_EQ(::chown((dir / "ZK.DEF").c_str(), other_user, other_user), 0);
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        user = as_user(other_user);
    }
    if (c.read_only_file)
        fs::permissions(dir / "ZK.DEF",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (c.attribute != 0 && !set_attribute_flags(dir / "ZK.DEF", c.attribute))
        GTEST_SKIP() << "the file system keeps no file attributes";
    Outcome dry = run_program(dir / "ZKSETUP", {"--dry-run"}, user);
    Outcome real = run_program(dir / "ZKSETUP", {}, user);
    set_attribute_flags(dir / "ZK.DEF", 0);
    EXPECT_EQ(real.status, 1);
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(dry.out, real.out);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_NE(real.err.find("ZKSETUP: Can't write " + at("ZK.DEF") + ": " + c.reason +
                            "; the file is left as it was\n"),
              std::string::npos)
        << real.err;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), "A.x=1\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZkSetupRefusal,
    ::testing::Values(
        Refusal{"AnotherUsersFileInAStickyFolder", true, 0,
                not_permitted + ": in a sticky folder only the file's owner may replace it"},
        Refusal{"AnAppendOnlyFile", false, FS_APPEND_FL,
                not_permitted + ": the file is append-only"},
        Refusal{"AnImmutableFile", false, FS_IMMUTABLE_FL,
                not_permitted + ": the file is immutable"},
        Refusal{"AFolderThatCannotBeWritten", false, 0,
                "cannot create a file in its folder: " + std::string(std::strerror(EACCES)), true},
        Refusal{"AReadOnlyFile", false, 0, "read-only file", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A merge holds at most about half its input again beside the input (which is mapped), also
// for a file of one long line (a file of NUL bytes, with no line end).
TEST_F(ZkSetup, AFileOfOneLongLineIsMergedWithinHalfItsSizeAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own memory would count";
#endif
    write_file(dir / "ZK.DEF", "A.x=1\r\n");
    const std::uintmax_t size = std::uintmax_t{256} << 20;
    {
        std::ofstream standard(dir / "ZK_DEF.STD", std::ios::binary);
        const std::string block(std::size_t{1} << 20, '\0');
        for (std::uintmax_t written = 0; written < size; written += block.size())
            standard << block;
    }
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl((dir / "ZKSETUP").c_str(), "ZKSETUP", nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_EQ(fs::file_size(dir / "ZK.DEF"), size + 9) << "the line merged as a group of its own";
    const auto peak = static_cast<std::uintmax_t>(usage.ru_maxrss) * 1024;
    EXPECT_LE(peak, size + size / 2) << "peak memory " << (peak >> 20) << " MiB";
}

// An installed program: the files are in a folder of the user's, named by the option or by
// the environment; the stem's name still comes from the program's own name.
TEST_F(ZkSetup, FindsTheFilesInTheFolderNamedByOptionOrEnvironment) {
    const fs::path bin = scratch / "bin";
    fs::create_directory(bin);
    fs::copy_file(ZKSETUP_PATH, bin / "ZKSETUP");
    // A link, not a copy: the stem AB has to come from the name used to start the program, not
    // from the link's target.
    fs::create_symlink(bin / "ZKSETUP", bin / "ABSETUP");
    // Stays empty, so a run that wrongly worked here would report missing standard files.
    const fs::path other = scratch / "other";
    fs::create_directory(other);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        const char* zk_folder;  // null: not set
        std::string stem;       // where the files are found
    };
    // The option as two words, then with "=" and a slash at the end, then the variable alone. In
    // the fourth case both are given and the option wins over the variable.
    const Case cases[] = {
        {"ZKSETUP", {"--folder", dir.string()}, nullptr, at("ZK")},
        {"ZKSETUP", {"--folder=" + dir.string() + "/"}, nullptr, at("ZK")},
        {"ZKSETUP", {}, dir.c_str(), at("ZK")},
        {"ZKSETUP", {"--folder", dir.string()}, other.c_str(), at("ZK")},
        {"ABSETUP", {"--folder", dir.string()}, nullptr, at("AB")},
        // A folder named relative to the current one is shown as the path it is.
        {"ZKSETUP", {"--folder", "zk"}, nullptr, at("ZK")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args) +
                     (c.zk_folder ? std::string(" ZK_FOLDER=") + c.zk_folder : ""));
        // Without this, the ZK.DEF copied in one round would be found in the next and reported as
        // "none update".
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        // The last two characters of the stem, "ZK" or "AB", which begin the names of the fixture
        // files.
        const std::string prefix = c.stem.substr(c.stem.size() - 2);
        write_file(dir / (prefix + "_DEF.STD"), "A.x=1\r\n");
        write_file(dir / (prefix + ".PRF"), "P.p=1\r\n");
        write_file(dir / (prefix + "_PRF.STD"), "P.p=1\r\n");
        write_file(dir / (prefix + "_MNU.STD"), "M.m=1\r\n");
        // Not run(), which would start the program from the settings folder itself.
        Outcome r = run_program(bin / c.program, c.args, [&] {
            if (c.zk_folder)
                ::setenv("ZK_FOLDER", c.zk_folder, 1);
            // Makes the relative folder "zk" of the last case mean dir. The other cases name full
            // paths and do not depend on it.
            if (::chdir(scratch.c_str()) != 0)
                ::_exit(126);
        });
        // The full path is expected in each case, also where a relative folder or one with a slash
        // at its end was given.
        EXPECT_EQ(r.out, banner + c.stem + ".DEF : copied\n" + c.stem + ".PRF : none update\n" +
                             c.stem + ".MNU : copied\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(file_bytes(c.stem + ".MNU"), "M.m=1\r\n");
    }
}

// Started from where it was installed, with nothing beside it: the missing files, then how
// to name the folder. Files of the user's beside the program say it is the folder in use.
TEST_F(ZkSetup, AMissingFileWithNothingBesideTheProgramTellsHowToNameTheFolder) {
    // The whole sentence with the folder in it, to be compared with the end of the error output.
    const std::string hint = "ZKSETUP: no settings file stands beside the program in " +
                             dir.string() +
                             "; name the folder of the settings files with --folder DIR or "
                             "ZK_FOLDER=DIR\n";
    struct Case {
        std::string beside;  // a file beside the program, or none
        const char* zk_folder;
        bool hint;
    };
    // An empty ZK_FOLDER counts as not set. A user's ZK.MNU beside the program silences the hint,
    // and so does a named folder, even when it is the program's own.
    for (const Case& c : {Case{"", nullptr, true}, Case{"", "", true},
                          Case{"ZK.MNU", nullptr, false}, Case{"ZK_DEF.STD", dir.c_str(), false}}) {
        SCOPED_TRACE("beside: " + c.beside + (c.zk_folder ? " ZK_FOLDER set" : ""));
        // Clears what the previous round left but keeps the program, which run() uses again.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename() != "ZKSETUP")
                fs::remove(entry.path());
        if (!c.beside.empty())
            write_file(dir / c.beside, "M.m=1\r\n");
        Outcome r = run("ZKSETUP", [&] {
            if (c.zk_folder)
                ::setenv("ZK_FOLDER", c.zk_folder, 1);
        });
        // At least one standard file is missing in each case, so the run fails with and without
        // the hint.
        EXPECT_EQ(r.status, 1);
        // Behind the reasons of the missing files.
        EXPECT_EQ(r.err.find("no settings file stands beside") != std::string::npos, c.hint)
            << r.err;
        if (c.hint) {
            // The hint has to be the last thing said, behind the complaints.
            EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
        }
        if (c.hint) {
            // The report itself is the same as without a hint, which goes to the error output
            // alone.
            EXPECT_EQ(r.out, banner + "Can't open " + at("ZK_DEF.STD") + "\n" + "Can't open " +
                                 at("ZK_PRF.STD") + "\n" + "Can't open " + at("ZK_MNU.STD") + "\n");
        }
    }
}

// Into a pipe the files' texts go in the locale's character set, and as the bytes they are
// under the C or POSIX locale, for scripts that compare bytes; a report of many pieces comes
// whole.
TEST_F(ZkSetup, TheReportInAPipeIsInTheLocalesCharacterSet) {
    // "M.Title=メニュー" in CP932, a control byte that is no business of a pipe's, and texts
    // whose ASCII runs end in CP932 characters whole and cut.
    const std::string title = "M.Title=\x83\x81\x83\x6a\x83\x85\x81\x5b";
    struct Line {
        std::string cp932;
        std::string utf8;
    };
    std::vector<Line> lines = {
        {title, "M.Title=メニュー"},
        {"M.e=\x1b[2J", "M.e=\x1b[2J"},
        {"M.Cut=abcdefgh\x88", "M.Cut=abcdefgh"},  // a double-byte character cut at the end
        {"M.Lead=abcdefg\x88/x", "M.Lead=abcdefg/x"},
        {"M.Kana=\xb1\xb2\xb3 kana", "M.Kana=ｱｲｳ kana"},  // half-width katakana
        {"M.Soft=\x83\x5c\x83\x5c\\", "M.Soft=ソソ\\"},   // trail bytes that look like a backslash
    };
    // Enough of them for a report of several pieces, over a MiB.
    for (int i = 0; i < 20000; ++i) {
        const std::string key = "M.k" + std::to_string(i) + "=";
        lines.push_back({key + title.substr(8) + std::string(i % 50, 'x'),
                         key + "メニュー" + std::string(i % 50, 'x')});
    }
    std::string standard;
    for (const Line& line : lines)
        standard += line.cp932 + "\r\n";
    write_file(dir / "ZK_MNU.STD", standard);
    struct Case {
        const char* locale;
        bool converted;
    };
    for (const Case& c : {Case{"C.UTF-8", true}, Case{"C", false}, Case{"POSIX", false}}) {
        SCOPED_TRACE(c.locale);
        write_file(dir / "ZK.MNU", "M.k=v\r\n");
        Outcome r = run("ZKSETUP", [&] { ::setenv("LC_ALL", c.locale, 1); });
        std::string report;
        for (const Line& line : lines)
            report += at("ZK.MNU") + " : new : " + (c.converted ? line.utf8 : line.cp932) + "\n";
        const std::size_t start = r.out.find(at("ZK.MNU") + " : new : ");
        ASSERT_NE(start, std::string::npos) << r.out;
        const std::string_view shown = std::string_view(r.out).substr(start, report.size());
        const auto [differs, _] = std::mismatch(shown.begin(), shown.end(), report.begin());
        EXPECT_EQ(shown.size(), report.size());
        EXPECT_EQ(differs, shown.end()) << "from byte " << differs - shown.begin() << ": "
                                        << std::string_view(differs, shown.end()).substr(0, 200);
        EXPECT_EQ(r.out.substr(start + report.size()),
                  at("ZK.MNU") + " : >\n" + at("ZK.MNU") + " : updated\n");
        EXPECT_EQ(file_bytes(dir / "ZK.MNU"), "M.k=v\r\n" + standard);
    }
}

TEST_F(ZkSetup, OnATerminalShowsJapaneseInTheTerminalsCharacterSet) {
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    write_file(dir / "ZK.MNU", "M.k=v\r\n");
    // "M.Title=メニュー" in CP932, and an escape byte that must not reach the terminal raw.
    write_file(dir / "ZK_MNU.STD", "M.Title=\x83\x81\x83\x6a\x83\x85\x81\x5b\r\nM.e=\x1b[2J\r\n");
    harness::Options options;
    options.columns = 200;
    options.env = {{"LC_ALL", "C.UTF-8"}};
    options.working_directory = dir;
    harness::PtyScreen screen(harness::Program{(dir / "ZKSETUP").string(), {}, {}}, options);
    ASSERT_TRUE(screen.exits_with(1));
    EXPECT_TRUE(screen.shows_line(at("ZK.MNU") + " : new : M.Title=メニュー"));
    EXPECT_TRUE(screen.shows_line(at("ZK.MNU") + " : new : M.e=?[2J"));
    EXPECT_TRUE(screen.shows_line(at("ZK.MNU") + " : updated"));
    EXPECT_EQ(file_bytes(dir / "ZK.MNU"),
              "M.k=v\r\nM.Title=\x83\x81\x83\x6a\x83\x85\x81\x5b\r\nM.e=\x1b[2J\r\n");
}

}  // namespace
}  // namespace zk
