// The writers of settings files with one system call of the file layer failing at a time (or
// two at once): ZKSETUP's merge, ZKCUSTOM's save of a group and its --set. For each fault,
// whether the writer says it succeeded, what it says, what the file holds afterwards and
// what stands beside it: the old content or the new, never a mix, and nothing left behind
// unless the message names it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "settings/item_edits.h"
#include "settings/list_file.h"
#include "setup/merge_standard.h"
#include "testing/file_call_hook.h"
#include "testing/folder_names.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::Call;

enum class Writer { setup, save, set };

struct Fault {
    Call call;
    int error;
    int nth = 1;  // the nth call of its kind, from 1
};

struct FaultCase {
    const char* name;
    std::vector<Fault> faults;
    bool done;         // the writer says it succeeded
    bool new_content;  // the file holds the new content afterwards (else the old)
    // What the screen's save and --set say, a line each: @FILE@ is the file, @START@ the
    // start of the temporary file's name in its folder, @LEFT@ the name left beside the file.
    // ZKSETUP says the same among its complaints (see zksetup_says).
    std::string said;
    // What is left beside the file: "" nothing, "temporary" a temporary file of the writer's
    // (named in the message), "kept" the edit kept by the screen's save (a failed exchange).
    std::string left;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

std::string reason(int error) {
    return std::strerror(error);
}

const std::string eio = reason(EIO);

const FaultCase fault_cases[] = {
    {"NoNamelessFiles", {{Call::create_nameless, EOPNOTSUPP}}, true, true, "", ""},
    {"NoRoomForTheNewFile",
     {{Call::create_nameless, ENOSPC}},
     false,
     false,
     "Can't open @START@: cannot create a file in its folder: " + reason(ENOSPC) + "\n",
     ""},
    {"TheNewFileCannotBeLookedAt",
     {{Call::status, EIO}},
     false,
     false,
     "Can't open @START@: cannot look at its new file: " + eio + "\n",
     ""},
    {"TheNamedNewFileCannotBeLookedAt",
     {{Call::create_nameless, EOPNOTSUPP}, {Call::status, EIO}},
     false,
     false,
     "Can't open @START@: cannot look at its new file: " + eio + "\n",
     ""},
    {"AFullDisk",
     {{Call::write, ENOSPC}},
     false,
     false,
     "Can't write @FILE@: " + reason(ENOSPC) + "\n",
     ""},
    {"TheNewFileCannotBeSynced",
     {{Call::sync_file, EIO}},
     false,
     false,
     "Can't write @FILE@: " + eio + "\n",
     ""},
    {"ItsModeCannotBeSet",
     {{Call::change_mode, EIO}},
     false,
     false,
     "Can't write @FILE@: " + eio + "\n",
     ""},
    {"TheFileCannotBeLookedAtBeforeTheExchange",
     {{Call::status_at, EIO, 1}},
     false,
     false,
     "Can't write @FILE@: " + eio + "\n",
     ""},
    {"AReadOnlyFileSystemAtTheLink",
     {{Call::link, EROFS}},
     false,
     false,
     "Can't write @FILE@: " + reason(EROFS) + "\n",
     ""},
    {"TheExchangeFails",
     {{Call::exchange, EIO}},
     false,
     false,
     "Can't write @FILE@: " + eio + "\n",
     "kept"},
    {"NoExchangeOnTheFileSystem", {{Call::exchange, EINVAL}}, true, true, "", ""},
    // The file system turns read-only at the rename: the new file cannot go either.
    {"AReadOnlyFileSystemAtTheExchange",
     {{Call::exchange, EROFS}, {Call::rename, EROFS}, {Call::unlink, EROFS}},
     false,
     false,
     "Can't write @FILE@: " + reason(EROFS) + "; its new content is left in @LEFT@ (" +
         reason(EROFS) + "), which the next run removes\n",
     "temporary"},
    {"WhatCameBackCannotBeLookedAt",
     {{Call::status_at, EIO, 3}},
     false,
     false,
     "Can't write @FILE@: cannot look at the file swapped out: " + eio + "; it was swapped back\n",
     ""},
    // Two faults at once: the look after the exchange, then the swap back.
    {"NeitherLookedAtNorSwappedBack",
     {{Call::status_at, EIO, 3}, {Call::exchange, EIO, 2}},
     false,
     true,
     "Can't write @FILE@: cannot look at the file swapped out: " + eio +
         ", and it could not be swapped back: " + eio +
         "; the file holds the new content, and what stood there is in @LEFT@\n",
     "temporary"},
    {"TheOldFileCannotBeRemoved",
     {{Call::unlink, EIO}},
     true,
     true,
     "@FILE@: the old content is left in @LEFT@: " + eio + "\n",
     "temporary"},
    {"TheRemovalIsInterrupted", {{Call::unlink, EINTR}}, true, true, "", ""},
    {"TheFolderCannotBeSynced",
     {{Call::sync_folder, EIO}},
     false,
     true,
     "@FILE@: the change is in place but may not survive a power loss: its folder cannot be "
     "synced: " +
         eio + "\n",
     ""},
};

// What ZKSETUP says of what the others say: the same line among its complaints, a failure
// to write as "Can't write U: reason; the file is left as it was".
std::string zksetup_says(const std::string& said, const std::string& file,
                         const std::string& start) {
    std::string out;
    for (std::size_t at = 0; at < said.size();) {
        const std::size_t end = said.find('\n', at);
        std::string line = said.substr(at, end - at);
        at = end + 1;
        const std::string cannot_open = "Can't open " + start + ": ";
        if (line.starts_with(cannot_open))
            line = "Can't write " + file + ": " + line.substr(cannot_open.size());
        if (line.starts_with("Can't write "))
            line += "; the file is left as it was";
        out += "ZKSETUP: " + line + "\n";
    }
    return out;
}

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
    return text;
}

class WriterFaults : public ::testing::TestWithParam<std::tuple<FaultCase, Writer>> {
  protected:
    ScratchDirectory scratch{"writer_faults"};
    fs::path dir = scratch.path();
};

TEST_P(WriterFaults, SayWhatBecameOfTheFile) {
    const auto& [c, writer] = GetParam();
    const std::string file = (dir / "ZK.DEF").string();
    const std::string old_content = "A.x=1\r\n";
    write_file(file, old_content);
    std::set<std::string> names{"ZK.DEF"};
    if (writer == Writer::setup) {
        write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
        names.insert("ZK_DEF.STD");
    }
    const std::string new_content = writer == Writer::setup ? "A.x=1\r\nA.y=2\r\n" : "A.x=2\r\n";
    const std::string start = (dir / (writer == Writer::setup ? "ZK.DEF.$$$" : "ZK.$$$")).string();

    bool done = false;
    std::string said;
    std::string out;
    {
        std::vector<int> seen(32, 0);
        harness::FileCallHook hook([&](const harness::CallSeen& call) {
            const auto kind = static_cast<std::size_t>(call.call);
            ++seen[kind];
            for (const Fault& fault : c.faults) {
                if (fault.call == call.call && fault.nth == seen[kind])
                    return fault.error;
            }
            return 0;
        });
        LockWait wait;
        wait.note = [&](const std::string& note) { said += note + "\n"; };
        if (writer == Writer::setup) {
            class : public Report {
              public:
                void print(std::string_view text) override { out += text; }
                void complain(std::string_view text) override { errors += text; }
                std::string out;
                std::string errors;
            } report;
            wait.note = {};
            done = merge_standard((dir / "ZK_DEF.STD").string(), file, report, wait).done;
            said = report.errors;
            out = report.out;
        } else if (writer == Writer::save) {
            ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
            const auto saved = save_group(file, "A", &item, wait);
            done = saved.has_value();
            if (!saved)
                said = saved.error().message() + "\n" + said;
        } else {
            const auto applied =
                apply_item_edits(file, {{ItemEdit::Kind::set, {"A", "x"}, "2"}}, wait);
            done = applied.has_value();
            if (!applied)
                said = applied.error().message() + "\n" + said;
        }
    }

    EXPECT_EQ(done, c.done);
    EXPECT_EQ(file_bytes(file), c.new_content ? new_content : old_content);
    // What stands beside the file, and its name in the message.
    const bool kept = c.left == "kept" && writer == Writer::save;
    std::string left;
    for (const std::string& name : names_in(dir)) {
        if (!names.contains(name))
            left = name;
    }
    if (kept) {
        EXPECT_TRUE(left.starts_with("ZK.DEF.kept-")) << left;
    } else if (c.left == "temporary") {
        EXPECT_TRUE(is_temporary_of(left, "ZK.DEF")) << left;
    } else {
        EXPECT_EQ(left, "") << "left behind";
    }
    if (!left.empty())
        names.insert(left);
    EXPECT_TRUE(holds_only(dir, names));

    std::string expected = c.said;
    if (kept)
        expected.insert(expected.size() - 1, "; the new content is kept in @LEFT@");
    expected = replaced(replaced(replaced(expected, "@FILE@", file), "@START@", start), "@LEFT@",
                        (dir / left).string());
    const bool written = !expected.starts_with("Can't");
    if (writer == Writer::setup)
        expected = zksetup_says(expected, file, start);
    EXPECT_EQ(said, expected);
    if (writer == Writer::setup) {
        // Its report's last word for the kind.
        const std::string last = written ? file + " : updated\n" : "Can't write " + file + "\n";
        EXPECT_TRUE(out.ends_with(last)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterFaults,
                         ::testing::Combine(::testing::ValuesIn(fault_cases),
                                            ::testing::Values(Writer::setup, Writer::save,
                                                              Writer::set)),
                         [](const auto& info) {
                             const Writer w = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (w == Writer::setup  ? "Zksetup"
                                     : w == Writer::save ? "Save"
                                                         : "Set");
                         });

// --- a writer ended at a step ---

struct EndCase {
    Call at;  // ended before the first call of this kind
    int signal;
    bool named;  // on a file system without nameless files
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(static_cast<int>(c.at)) << " " << strsignal(c.signal)
        << (c.named ? " named" : "");
}

class WriterEnded : public ::testing::TestWithParam<std::tuple<EndCase, Writer>> {
  protected:
    ScratchDirectory scratch{"writer_ended"};
    fs::path dir = scratch.path();
};

// Runs the writer once, as a program would; with end, it is ended by the signal before that
// call.
bool write_once(Writer writer, const fs::path& dir) {
    const std::string file = (dir / "ZK.DEF").string();
    if (writer == Writer::setup) {
        class : public Report {
          public:
            void print(std::string_view) override {}
            void complain(std::string_view) override {}
        } report;
        return merge_standard((dir / "ZK_DEF.STD").string(), file, report).done;
    }
    if (writer == Writer::save) {
        ListNode item{nullptr, nullptr, "x", "2", std::nullopt};
        return save_group(file, "A", &item).has_value();
    }
    return apply_item_edits(file, {{ItemEdit::Kind::set, {"A", "x"}, "2"}}).has_value();
}

// SIGKILL may leave a temporary file (at the moments it has a name), which the next run
// removes; SIGTERM, SIGHUP, SIGINT and SIGQUIT leave none, and the file is the old one or the
// new one, never a mix.
TEST_P(WriterEnded, LeavesNothingBehindTheNextRun) {
    const auto& [c, writer] = GetParam();
    const std::string file = (dir / "ZK.DEF").string();
    // Large enough to be written in more than one piece.
    const std::string old_content = "A.x=1\r\n" + std::string(300000, 'p') + ".k=v\r\n";
    write_file(file, old_content);
    std::set<std::string> names{"ZK.DEF"};
    if (writer == Writer::setup) {
        write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
        names.insert("ZK_DEF.STD");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit no_core{0, 0};  // SIGQUIT's default action would write one
        ::setrlimit(RLIMIT_CORE, &no_core);
        harness::FileCallHook hook([&](const harness::CallSeen& call) {
            if (call.call == c.at)
                ::kill(::getpid(), c.signal);
            return c.named && call.call == Call::create_nameless ? EOPNOTSUPP : 0;
        });
        write_once(writer, dir);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    const std::string after = file_bytes(file);
    const std::string tail = std::string(300000, 'p') + ".k=v\r\n";
    const std::string new_content =
        (writer == Writer::setup ? "A.x=1\r\nA.y=2\r\n" : "A.x=2\r\n") + tail;
    EXPECT_TRUE(after == old_content || after == new_content) << "a mix of the two";
    if (c.signal != SIGKILL) {
        EXPECT_TRUE(holds_only(dir, names)) << "after " << strsignal(c.signal);
    }
    EXPECT_TRUE(write_once(writer, dir));
    EXPECT_TRUE(holds_only(dir, names)) << "after the next run";
    EXPECT_TRUE(file_bytes(file) == new_content) << "not the new content";
}

std::string end_case_name(const ::testing::TestParamInfo<std::tuple<EndCase, Writer>>& info) {
    const EndCase& c = std::get<0>(info.param);
    const Writer w = std::get<1>(info.param);
    static const char* const calls[] = {
        "Create", "Make", "Status",    "StatusAt",    "Write", "Copy",     "Sync",   "SyncFolder",
        "Owner",  "Mode", "Attribute", "NoAttribute", "Link",  "Exchange", "Rename", "Unlink"};
    std::string signal = strsignal(c.signal);
    signal.erase(std::remove(signal.begin(), signal.end(), ' '), signal.end());
    return std::string("At") + calls[static_cast<int>(c.at)] + signal + (c.named ? "Named" : "") +
           (w == Writer::setup  ? "Zksetup"
            : w == Writer::save ? "Save"
                                : "Set");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriterEnded,
    ::testing::Combine(
        ::testing::Values(EndCase{Call::write, SIGKILL, false}, EndCase{Call::write, SIGKILL, true},
                          EndCase{Call::write, SIGTERM, true}, EndCase{Call::write, SIGHUP, true},
                          EndCase{Call::write, SIGINT, true}, EndCase{Call::write, SIGQUIT, true},
                          EndCase{Call::link, SIGKILL, false}, EndCase{Call::link, SIGTERM, false},
                          EndCase{Call::exchange, SIGKILL, false},
                          EndCase{Call::exchange, SIGTERM, false},
                          EndCase{Call::exchange, SIGTERM, true},
                          EndCase{Call::unlink, SIGKILL, false},
                          EndCase{Call::unlink, SIGTERM, false}),
        ::testing::Values(Writer::setup, Writer::save, Writer::set)),
    end_case_name);

// --- the order of a writer's steps ---

struct StepCase {
    Writer writer;
    bool copy;   // ZKSETUP's copy of a standard file for a missing settings file
    bool named;  // on a file system without nameless files
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << static_cast<int>(c.writer) << (c.copy ? " copy" : "") << (c.named ? " named" : "");
}

class WriterSteps : public ::testing::TestWithParam<StepCase> {
  protected:
    ScratchDirectory scratch{"writer_steps"};
    fs::path dir = scratch.path();
};

// A call of the file layer as the hook saw it: the file it was about to act on.
struct StepSeen {
    Call call;
    ino_t inode = 0;
    off_t size = -1;
};

// The new file is written whole and synced before it gets a name (where it has none from
// the start) and before it takes the file's place; the folder is synced after.
TEST_P(WriterSteps, TheNewFileIsSyncedWholeBeforeItTakesTheFilesPlace) {
    const StepCase& c = GetParam();
    const std::string file = (dir / "ZK.DEF").string();
    const std::string tail = std::string(300000, 'p') + ".k=v\r\n";
    if (c.copy) {
        write_file(dir / "ZK_DEF.STD", "A.y=2\r\n" + tail);
    } else {
        write_file(file, "A.x=1\r\n" + tail);
        write_file(dir / "ZK_DEF.STD", "A.y=2\r\n");
    }
    std::vector<StepSeen> steps;
    {
        harness::FileCallHook hook([&](const harness::CallSeen& call) {
            StepSeen seen{call.call};
            struct stat st {};
            const bool on_a_file =
                call.call == Call::sync_file || call.call == Call::write || call.call == Call::copy;
            const bool placing = call.call == Call::exchange || call.call == Call::rename;
            if ((on_a_file && ::fstat(call.fd, &st) == 0) ||
                (placing && ::fstatat(call.fd, std::string(call.name).c_str(), &st,
                                      AT_SYMLINK_NOFOLLOW) == 0)) {
                seen.inode = st.st_ino;
                seen.size = st.st_size;
            }
            steps.push_back(seen);
            return c.named && call.call == Call::create_nameless ? EOPNOTSUPP : 0;
        });
        ASSERT_TRUE(write_once(c.writer, dir));
    }
    struct stat made {};
    ASSERT_EQ(::stat(file.c_str(), &made), 0);
    // The last sync of the file that now stands at the name, with every byte in it.
    std::size_t synced = steps.size();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].call == Call::sync_file && steps[i].inode == made.st_ino)
            synced = i;
    }
    ASSERT_LT(synced, steps.size()) << "the new file was never synced";
    EXPECT_EQ(steps[synced].size, made.st_size) << "synced before every byte was written";
    std::size_t placed = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const StepSeen& s = steps[i];
        if ((s.call == Call::write || s.call == Call::copy) && s.inode == made.st_ino) {
            EXPECT_LT(i, synced) << "written after its sync";
        }
        if (s.call == Call::link || s.call == Call::exchange || s.call == Call::rename) {
            EXPECT_GT(i, synced) << "named or put in place before its sync";
            placed = i;
        }
    }
    EXPECT_GT(placed, synced) << "never put in place";
    const bool folder_synced_after =
        std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(placed), steps.end(),
                    [](const StepSeen& s) { return s.call == Call::sync_folder; });
    EXPECT_TRUE(folder_synced_after) << "the folder was not synced after the file was put in place";
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterSteps,
    ::testing::Values(StepCase{Writer::setup, false, false}, StepCase{Writer::setup, false, true},
                      StepCase{Writer::setup, true, false}, StepCase{Writer::setup, true, true},
                      StepCase{Writer::save, false, false}, StepCase{Writer::save, false, true},
                      StepCase{Writer::set, false, false}, StepCase{Writer::set, false, true}),
    [](const auto& info) {
        const StepCase& c = info.param;
        return std::string(c.writer == Writer::setup  ? (c.copy ? "ZksetupCopy" : "Zksetup")
                           : c.writer == Writer::save ? "Save"
                                                      : "Set") +
               (c.named ? "Named" : "");
    });

}  // namespace
}  // namespace zk
