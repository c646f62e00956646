// ZKSETUP and ZKCUSTOM's --set as built, on a settings folder where other programs and
// other users are at work at the same time: another user's lock on the folder, a write of
// another program between the read and the replacement, a link swapped meanwhile, a file
// system without locks, memory that runs out; and ZKSETUP and ZKCUSTOM's screen on one file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/clock_shift.h"
#include "testing/folder_lock_holder.h"
#include "testing/folder_names.h"
#include "testing/program_seams.h"
#include "testing/scratch_files.h"
#include "testing/screen_script.h"
#include "testing/zkcustom_steps.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::ProgramSeams;
using Pause = ProgramSeams::Pause;
using namespace std::chrono_literals;

// Who writes ZK.DEF: ZKSETUP's merge of ZK_DEF.STD, or ZKCUSTOM D --set; both add A.y=2.
enum class Writer { zksetup, set };

const std::string old_content = "A.x=1\r\n";
const std::string new_content = "A.x=1\r\nA.y=2\r\n";

std::string writer_name(Writer w) {
    return w == Writer::zksetup ? "Zksetup" : "Set";
}

// The folder of a settings file with its standard file, the other kinds in step with theirs,
// and both programs beside them.
class SideBySide : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.empty());
        fs::create_directory(dir);
        // Other users may come in.
        fs::permissions(scratch,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        write_file(dir / "ZK.DEF", old_content);
        write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
        for (const char* kind : {"PRF", "MNU"}) {
            write_file(dir / (std::string("ZK.") + kind), "P.a=1\r\n");
            write_file(dir / (std::string("ZK_") + kind + ".STD"), "P.a=1\r\n");
        }
        fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
        fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
        names = names_in(dir);
    }

    std::string file() const { return (dir / "ZK.DEF").string(); }

    // Starts the writer without a terminal, its output caught beside the folder; in_child
    // runs in the child before the exec.
    pid_t start(Writer writer, const std::function<void()>& in_child = {}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0)
                ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::setenv("LC_ALL", "C", 1);
            ::unsetenv("ZK_FOLDER");
            if (in_child)
                in_child();
            if (writer == Writer::zksetup)
                ::execl((dir / "ZKSETUP").c_str(), "ZKSETUP", nullptr);
            else
                ::execl((dir / "ZKCUSTOM").c_str(), "ZKCUSTOM", "D", "--set", "A.y=2", nullptr);
            ::_exit(127);
        }
        return pid;
    }

    ProgramOutcome finish(pid_t pid) {
        ProgramOutcome outcome;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid)
            return outcome;
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.out = file_bytes(out_path);
        outcome.err = file_bytes(err_path);
        return outcome;
    }

    // What the writer says of a failure to write ZK.DEF for the reason.
    std::string cannot_write(Writer writer, const std::string& reason,
                             const std::string& left = "as it was") const {
        if (writer == Writer::set)
            return "ZKCUSTOM: Can't write " + file() + ": " + reason + "\n";
        return "ZKSETUP: Can't write " + file() + ": " + reason + "; the file is left " + left +
               "\n";
    }

    ScratchDirectory scratch_directory{"side_by_side"};
    fs::path scratch = scratch_directory.path();
    fs::path dir = scratch / "zk";
    fs::path out_path = scratch / "stdout";
    fs::path err_path = scratch / "stderr";
    std::set<std::string> names;
};

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0)  \
    GTEST_SKIP() << "needs root to act as another user"

// --- another user's lock ---

class LockOfAnotherUser : public SideBySide, public ::testing::WithParamInterface<Writer> {};

// Another user who can read the folder holds its lock: the writer waits, ZKSETUP says so
// after a second, and after 30 seconds (the programs' clock moved on) it gives up with the
// file as it was.
TEST_P(LockOfAnotherUser, IsGivenUpAfterThirtySeconds) {
    SKIP_UNLESS_ROOT();
    const Writer writer = GetParam();
    harness::FolderLockHolder holder(dir, other_user);
    ASSERT_TRUE(holder.held());
    harness::ClockShift clock;
    const pid_t pid = start(writer, [&] { clock.add_to_environment(); });
    auto ended = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    const std::string notice = file() + " : waiting for another program\n";
    const auto limit = std::chrono::steady_clock::now() + 20s;
    if (writer == Writer::zksetup) {
        while (file_bytes(out_path).find(notice) == std::string::npos && !ended() &&
               std::chrono::steady_clock::now() < limit) {
            clock.advance(1s);
            std::this_thread::sleep_for(50ms);
        }
    }
    while (!ended() && std::chrono::steady_clock::now() < limit) {
        clock.advance(31s);
        std::this_thread::sleep_for(50ms);
    }
    if (!ended())
        ::kill(pid, SIGKILL);
    const ProgramOutcome r = finish(pid);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string given_up = cannot_write(writer, "in use by another program (waited ");
    EXPECT_EQ(r.err.rfind(given_up.substr(0, given_up.find("(waited ") + 8), 0), 0u) << r.err;
    if (writer == Writer::zksetup) {
        EXPECT_EQ(r.out, "--- ZKSETUP 1.01a ---\n" + notice + "Can't write " + file() + "\n");
        EXPECT_TRUE(r.err.ends_with(
            " s); the file is left as it was\nZKSETUP: another program "
            "kept the lock past the 30 s wait; " +
            (dir / "ZK.PRF").string() + " and " + (dir / "ZK.MNU").string() + " were not tried\n"))
            << r.err;
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(" s)\n")) << r.err;
    }
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), old_content);
    EXPECT_TRUE(holds_only(dir, names));
}

INSTANTIATE_TEST_SUITE_P(Writers, LockOfAnotherUser,
                         ::testing::Values(Writer::zksetup, Writer::set),
                         [](const auto& info) { return writer_name(info.param); });

// --- another program's write between the read and the replacement ---

struct Meddling {
    const char* name;
    Pause at;  // the new file synced, before the checks; or the exchange, after them
    void (*meddle)(const fs::path& file);
    bool no_locks = false;  // on a file system without locks
};

void PrintTo(const Meddling& m, std::ostream* os) {
    *os << m.name;
}

// printf 'Other.Line=ADDED\r\n' >> ZK.DEF
void appended(const fs::path& file) {
    std::ofstream(file, std::ios::app | std::ios::binary) << "Other.Line=ADDED\r\n";
}

// rsync -t --inplace: as many bytes, written in place, the modification time put back.
void written_in_place(const fs::path& file) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "B", 1, 0), 1);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Another editor's save: a new file renamed over it.
void replaced(const fs::path& file) {
    write_file(file.string() + ".new", "B.z=3\r\n");
    fs::rename(file.string() + ".new", file);
}

class AnotherProgramMeanwhile : public SideBySide,
                                public ::testing::WithParamInterface<std::tuple<Meddling, Writer>> {
};

TEST_P(AnotherProgramMeanwhile, LeavesTheFileAsItMadeIt) {
    const auto& [m, writer] = GetParam();
    ProgramSeams seams;
    seams.pausing(m.at);
    if (m.no_locks)
        seams.without_locks();
    const pid_t pid = start(writer, [&] { seams.in_child(); });
    seams.started();
    const bool paused = seams.paused();
    EXPECT_TRUE(paused) << "the writer never reached the moment";
    if (paused)
        m.meddle(dir / "ZK.DEF");
    const std::string theirs = file_bytes(dir / "ZK.DEF");
    seams.resume();
    const ProgramOutcome r = finish(pid);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(cannot_write(writer, "changed by another program meanwhile",
                                      "as the other program made it")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), theirs);
    EXPECT_TRUE(holds_only(dir, names));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AnotherProgramMeanwhile,
    ::testing::Combine(
        ::testing::Values(
            Meddling{"AppendedBeforeTheChecks", Pause::at_sync, appended},
            Meddling{"AppendedAfterTheChecks", Pause::at_exchange, appended},
            Meddling{"ReplacedBeforeTheChecks", Pause::at_sync, replaced},
            Meddling{"WrittenInPlaceBeforeTheChecks", Pause::at_sync, written_in_place},
            Meddling{"AppendedWithoutLocks", Pause::at_sync, appended, true},
            Meddling{"WrittenInPlaceWithoutLocks", Pause::at_sync, written_in_place, true},
            Meddling{"AppendedAfterTheChecksWithoutLocks", Pause::at_exchange, appended, true}),
        ::testing::Values(Writer::zksetup, Writer::set)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + writer_name(std::get<1>(info.param));
    });

// --- a link swapped by another user ---

class LinkSwappedByAnotherUser : public SideBySide, public ::testing::WithParamInterface<Writer> {};

// ZK.DEF is the user's link to the file mine, in a folder that every user may write; after
// the read, another user puts his own link to the user's file victim in its place. The
// write still goes to mine.
TEST_P(LinkSwappedByAnotherUser, CannotRedirectTheWrite) {
    SKIP_UNLESS_ROOT();
    const Writer writer = GetParam();
    share_directory(dir, false);
    fs::rename(dir / "ZK.DEF", dir / "mine");
    fs::create_symlink("mine", dir / "ZK.DEF");
    write_file(dir / "victim", "V.v=1\r\n");
    ProgramSeams seams;
    seams.pausing(Pause::at_sync);
    const pid_t pid = start(writer, [&] { seams.in_child(); });
    seams.started();
    const bool paused = seams.paused();
    EXPECT_TRUE(paused) << "the writer never reached the moment";
    if (paused) {
        EXPECT_EQ(run_as_user(other_user, other_user, {},
                              [&] {
                                  return ::unlink(file().c_str()) == 0 &&
                                                 ::symlink("victim", file().c_str()) == 0
                                             ? 0
                                             : 1;
                              }),
                  0);
    }
    seams.resume();
    const ProgramOutcome r = finish(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_bytes(dir / "mine"), new_content);
    EXPECT_EQ(file_bytes(dir / "victim"), "V.v=1\r\n");
    EXPECT_EQ(fs::read_symlink(dir / "ZK.DEF"), "victim");
    names.insert({"mine", "victim"});
    EXPECT_TRUE(holds_only(dir, names));
}

INSTANTIATE_TEST_SUITE_P(Writers, LinkSwappedByAnotherUser,
                         ::testing::Values(Writer::zksetup, Writer::set),
                         [](const auto& info) { return writer_name(info.param); });

// --- memory that runs out ---

class MemoryRunsOut : public SideBySide, public ::testing::WithParamInterface<Writer> {};

// A file that fits the bound, whose read or merge then cannot have its memory: the kind
// fails as "out of memory", the file as it was, and ZKSETUP goes on with the next kind.
TEST_P(MemoryRunsOut, FailsItsKindAlone) {
    const Writer writer = GetParam();
    std::string user = old_content;
    for (int g = 0; g < 100000; ++g)
        user += "G" + std::to_string(g) + ".k=v\r\n";
    write_file(dir / "ZK.DEF", user);
    write_file(dir / "ZK_PRF.STD", "P.a=1\r\nP.b=2\r\n");
    ProgramSeams seams;
    seams.failing_allocations_from(std::size_t{1} << 20);
    const ProgramOutcome r = finish(start(writer, [&] { seams.in_child(); }));
    EXPECT_EQ(r.status, 1);
    if (writer == Writer::zksetup) {
        EXPECT_EQ(r.out, "--- ZKSETUP 1.01a ---\nCan't open " + file() + "\n" +
                             (dir / "ZK.PRF").string() + " : new : P.b=2\n" +
                             (dir / "ZK.PRF").string() + " : >\n" + (dir / "ZK.PRF").string() +
                             " : updated\n" + (dir / "ZK.MNU").string() + " : none update\n");
        EXPECT_EQ(r.err, "ZKSETUP: " + file() + ": out of memory\n");
        EXPECT_EQ(file_bytes(dir / "ZK.PRF"), "P.a=1\r\nP.b=2\r\n");
    } else {
        EXPECT_EQ(r.err, "ZKCUSTOM: Can't open " + file() + ": out of memory\n");
    }
    EXPECT_EQ(file_bytes(dir / "ZK.DEF"), user);
    EXPECT_TRUE(holds_only(dir, names));
}

INSTANTIATE_TEST_SUITE_P(Writers, MemoryRunsOut, ::testing::Values(Writer::zksetup, Writer::set),
                         [](const auto& info) { return writer_name(info.param); });

// --- ZKSETUP and ZKCUSTOM on one file ---

using namespace harness::zkcustom;
using harness::reads;
using harness::shows;
using harness::Step;

// ZKCUSTOM has Hi open with a new colour when ZKSETUP starts to merge the same file, and
// the user saves while ZKSETUP holds the folder: the save waits for it, then keeps the lines
// that it added, and the file holds both edits.
TEST(ZksetupAndZkcustom, OnOneFileKeepBothEdits) {
    harness::ProgramFolder program(ZKCUSTOM_PATH, "side_by_side_screen");
    const fs::path& dir = program.path();
    write_file(dir / "ZK.PRF", "Hi.Color=WHITE\r\nMenu.Color=BLUE\r\n");
    write_file(dir / "ZK_PRF.STD", "Hi.Beep=YES\r\nNew.k=v\r\n");
    for (const char* kind : {"DEF", "MNU"}) {
        write_file(dir / (std::string("ZK.") + kind), "A.a=1\r\n");
        write_file(dir / (std::string("ZK_") + kind + ".STD"), "A.a=1\r\n");
    }
    fs::copy_file(ZKSETUP_PATH, dir / "ZKSETUP");
    ProgramSeams seams;
    seams.pausing(Pause::at_sync);
    pid_t zksetup = -1;
    const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
    auto merge_begins = [&](const fs::path&) {
        zksetup = ::fork();
        if (zksetup == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            seams.in_child();
            ::execl((dir / "ZKSETUP").c_str(), "ZKSETUP", nullptr);
            ::_exit(127);
        }
        seams.started();
        // It holds the folder's lock, with its new file complete.
        EXPECT_TRUE(seams.paused());
    };
    int merged = -1;
    auto merge_ends = [&](const fs::path&) {
        seams.resume();
        int status = 0;
        if (::waitpid(zksetup, &status, 0) == zksetup && WIFEXITED(status))
            merged = WEXITSTATUS(status);
    };
    const std::vector<Step> steps = {
        group_menu,
        to(enter, "Hi の項目を選択して下さい"),
        {.keys = enter,
         .rows = {shows(2, "Hi の Color の 表示色 を指定して下さい")},
         .highlight = 11},
        {.keys = std::string(harness::keys::up), .highlight = 10},
        to(enter, "Hi の項目を選択して下さい"),
        {.first = merge_begins,
         .keys = escape,
         .rows = {shows(2, "グループ Hi は更新されました，保存しますか？")}},
        {.keys = enter,
         .rows = {shows(24, "他のプログラムが ZK.PRF を使用中です，終わるまでお待ち下さい")},
         .clock_step = 1s},
        {.first = merge_ends,
         .rows = {shows(2, "グループ Hi を保存しました"),
                  reads(5, " 他のプログラムが追加した 1 行も残しました")}},
        to(" ", group_caption),
        {.keys = escape,
         .exit = 0,
         .files = {{"ZK.PRF", "Hi.Color=YELLOW\r\nHi.Beep=YES\r\nMenu.Color=BLUE\r\nNew.k=v\r\n"}}},
    };
    harness::PtyScreen& screen = program.start({"P"}, true);
    EXPECT_TRUE(harness::run_steps(screen, steps, dir, &program.clock()));
    if (zksetup > 0 && merged < 0)
        merge_ends(dir);
    EXPECT_EQ(merged, 0);
    const std::string prf = (dir / "ZK.PRF").string();
    EXPECT_NE(file_bytes(out).find(prf + " : new : Hi.Beep=YES\n"), std::string::npos)
        << file_bytes(out);
    EXPECT_NE(file_bytes(out).find(prf + " : updated\n"), std::string::npos) << file_bytes(out);
    fs::remove(out);
}

}  // namespace
}  // namespace zk
