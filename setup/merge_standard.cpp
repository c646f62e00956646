#include "setup/merge_standard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace zk {

namespace {

// What a write failure made of the user's file, as the report's last word says it.
std::string outcome_of(const FileError& error, std::string_view outcome) {
    if (error.kind == FileError::Kind::changed)
        return "the file is left as the other program made it";
    return std::string(outcome);
}

// "Can't write U" in the report, and among the complaints "ZKSETUP: Can't write U: reason;
// outcome", saying what became of the user's file.
void complain_of_write(Report& report, const FileError& error, const std::string& user_path,
                       std::string_view outcome) {
    const FileError failed_write{FileError::Kind::cannot_write, user_path, error.reason};
    report.print(failed_write.headline() + "\n");
    report.complain("ZKSETUP: " + failed_write.message() + "; " + outcome_of(error, outcome) +
                    "\n");
}

// A failure to read is the report's line "Can't open PATH", as the original program had it,
// with its reason among the complaints; a failure to write is "Can't write U", with its
// reason there.
void tell(Report& report, const FileError& error, const std::string& user_path,
          std::string_view outcome) {
    if (error.kind == FileError::Kind::cannot_open)
        report_read_failure(report, error);
    else
        complain_of_write(report, error, user_path, outcome);
}

// A change that is in place, with what went wrong behind it: the report's last word, and
// the complaint.
void tell_in_place(Report& report, const FileError& error, const std::string& line) {
    report.print(line);
    report.complain("ZKSETUP: " + error.message() + "\n");
}

// A merge file of the bytes, or the reason it could not be held.
FileResult<std::unique_ptr<MergeFile>> merge_file_of(FileResult<FileBytes> bytes,
                                                     const std::string& path) {
    if (!bytes)
        return bytes.error();
    try {
        return std::make_unique<MergeFile>(std::move(*bytes));
    } catch (const std::bad_alloc&) {
        return FileError{FileError::Kind::cannot_open, path, "out of memory"};
    }
}

// What a merge takes beside the bytes of its two files (mapped, in the page cache): its
// tables, the new lines' places and the pieces of its report and its writing stay within
// half of them. A merge that the machine cannot give that much fails as too large.
bool merge_fits(std::uint64_t bytes) {
    const MemoryRoom room = memory_room();
    return bytes / 2 <= std::min(room.memory, room.address_space);
}

}  // namespace

FileResult<std::unique_ptr<MergeFile>> load_all_groups(const std::string& path) {
    return merge_file_of(read_settings_bytes(path), path);
}

namespace {

// The user's file, opened for its replacement and read.
FileResult<std::unique_ptr<MergeFile>> load_all_groups_for_update(SettingsUpdate& update,
                                                                  const std::string& path,
                                                                  const LockWait& wait) {
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    return merge_file_of(FileBytes::of_file(update.fd(), update.status(), path), path);
}

// The user's file as a dry run reads it: without the lock, and never to be written.
FileResult<std::unique_ptr<MergeFile>> read_for_preview(const std::string& path, OpenedFile& file) {
    auto opened = open_settings_file(path);
    if (!opened)
        return opened.error();
    file = std::move(*opened);
    return merge_file_of(FileBytes::of_file(file.fd.get(), file.status, path), path);
}

// A standard file that another program wrote or cut short while the merge held it, or a
// user's file cut short: a failed read of that file, and nothing made of it is printed or
// written. (Any other change of the user's file is caught before its replacement: "changed
// by another program meanwhile".)
std::optional<FileError> read_failure_now(const Merge& merge, const std::string& standard_path,
                                          const std::string& user_path) {
    if (const auto state = merge.standard_list().state(); state != FileBytes::State::as_read)
        return changed_while_read(state, standard_path);
    if (merge.user_list().state() == FileBytes::State::cut_short)
        return changed_while_read(FileBytes::State::cut_short, user_path);
    return std::nullopt;
}

// The kind's report, held against the files it speaks of: a piece of it goes out only while
// both files are as they were read. Once one is not, the rest of the kind's report is
// dropped, and the kind fails as a read of that file.
class CheckedReport : public Report {
  public:
    CheckedReport(Report& report, const Merge& merge, const std::string& standard_path,
                  const std::string& user_path)
        : report_(report), merge_(merge), standard_path_(standard_path), user_path_(user_path) {}

    void print(std::string_view text) override {
        if (!failure_)
            failure_ = read_failure_now(merge_, standard_path_, user_path_);
        if (!failure_)
            report_.print(text);
    }
    void announce(std::string_view text) override { report_.announce(text); }
    void complain(std::string_view text) override { report_.complain(text); }
    void append_shown(std::string& text, std::string_view cp932) const override {
        report_.append_shown(text, cp932);
    }
    // The failure met, or one there is now.
    std::optional<FileError> failure() {
        if (!failure_)
            failure_ = read_failure_now(merge_, standard_path_, user_path_);
        return failure_;
    }

  private:
    Report& report_;
    const Merge& merge_;
    const std::string& standard_path_;
    const std::string& user_path_;
    std::optional<FileError> failure_;
};

enum class Copy { made, failed, found_a_file };

// A missing user's file is made as a copy of the standard file, its bytes copied in the
// kernel; a file that another program made meanwhile is found instead, and left to the
// merge. A standard file that another program changes meanwhile makes no copy.
Copy copy_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                   const LockWait& wait, MergeMode mode) {
    auto standard = open_settings_file(standard_path);
    if (!standard) {
        report_read_failure(report, standard.error());
        return Copy::failed;
    }
    const auto size = static_cast<std::uint64_t>(standard->status.st_size);
    // A settings file: as large as a merge of it may be, later.
    if (!merge_fits(size)) {
        report_read_failure(report, too_large(standard_path, size));
        return Copy::failed;
    }
    if (mode == MergeMode::dry_run) {
        if (auto may = may_create(user_path); !may) {
            complain_of_write(report, may.error(), user_path, "no file was made");
            return Copy::failed;
        }
        report.print(user_path + " : would be copied\n");
        return Copy::made;
    }
    const int from = standard->fd.get();
    const struct stat opened = standard->status;
    auto as_read = [&]() -> FileResult<> {
        FileBytes::State state = FileBytes::State::changed;
        struct stat now {};
        if (::fstat(from, &now) == 0) {
            const bool same = now.st_size == opened.st_size &&
                              now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
                              now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
                              now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
                              now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
            state = same                           ? FileBytes::State::as_read
                    : now.st_size < opened.st_size ? FileBytes::State::cut_short
                                                   : FileBytes::State::changed;
        }
        if (state == FileBytes::State::as_read)
            return {};
        return changed_while_read(state, standard_path);
    };
    auto created = create_file_copying(user_path, from, size, as_read, wait);
    if (!created && created.error().kind == FileError::Kind::exists)
        return Copy::found_a_file;
    if (!created && created.error().kind == FileError::Kind::unsynced) {
        tell_in_place(report, created.error(), user_path + " : copied\n");
        return Copy::failed;
    }
    if (!created) {
        if (created.error().kind == FileError::Kind::cannot_open)
            report_read_failure(report, created.error());
        else
            complain_of_write(report, created.error(), user_path, "no file was made");
        return Copy::failed;
    }
    report.print(user_path + " : copied\n");
    return Copy::made;
}

// Whether a file (or a link) stands at the path; errno says why not.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

MergeOutcome merge_into_user_file(const std::string& standard_path, const std::string& user_path,
                                  Report& report, const LockWait& wait, MergeMode mode) {
    MergeOutcome outcome;
    // The standard file is read and gathered on a thread of its own while the user's file
    // is locked, read and gathered here; the report keeps the files' order.
    std::future<FileResult<std::unique_ptr<MergeFile>>> standard_read;
    try {
        standard_read = std::async(std::launch::async, load_all_groups, standard_path);
    } catch (const std::system_error&) {
        // No thread to be had (a limit on them, or on the address space): read here.
        standard_read = std::async(std::launch::deferred, load_all_groups, standard_path);
    }
    // From the read of the user's file to its rename the folder is locked: ZKCUSTOM's save
    // of a group waits, and its edit is in the file that is read here, or comes after. A dry
    // run takes no lock: it writes nothing.
    SettingsUpdate update;
    OpenedFile previewed;
    auto user = mode == MergeMode::dry_run ? read_for_preview(user_path, previewed)
                                           : load_all_groups_for_update(update, user_path, wait);
    auto standard = standard_read.get();
    if (!standard)
        report_read_failure(report, standard.error());
    if (!user) {
        outcome.lock_not_had = user.error().kind == FileError::Kind::busy;
        tell(report, user.error(), user_path, "the file is left as it was");
        return outcome;
    }
    if (!standard) {
        report.print(user_path + " : none update\n");
        return outcome;
    }
    const std::uint64_t user_size = (*user)->bytes().size();
    const std::uint64_t standard_size = (*standard)->bytes().size();
    if (!merge_fits(user_size + standard_size)) {
        report_read_failure(report, user_size > standard_size
                                        ? too_large(user_path, user_size)
                                        : too_large(standard_path, standard_size));
        return outcome;
    }
    Merge merge(std::move(*user), std::move(*standard));
    CheckedReport checked(report, merge, standard_path, user_path);
    const bool any_new = merge.run(user_path, checked);
    if (auto failure = checked.failure()) {
        report_read_failure(report, *failure);
        return outcome;
    }
    outcome.done = true;
    if (!any_new) {
        report.print(user_path + " : none update\n");
        return outcome;
    }

    report.print(user_path + " : " + std::string(merge.group_count(), '>') + "\n");
    outcome.done = false;
    if (mode == MergeMode::dry_run) {
        // What would keep the real run from writing the file keeps the same status.
        if (auto may = may_replace(previewed, user_path); !may) {
            tell(report, may.error(), user_path, "the file is left as it was");
            return outcome;
        }
        report.print(user_path + " : would be updated\n");
        outcome.done = true;
        return outcome;
    }
    if (auto started = update.start_replacement(); !started) {
        tell(report, started.error(), user_path, "the file is left as it was");
        return outcome;
    }
    merge.write(update);
    // Nothing made of bytes that changed or went away is put in place.
    if (auto failure = read_failure_now(merge, standard_path, user_path)) {
        report_read_failure(report, *failure);
        return outcome;
    }
    if (auto committed = update.commit(); !committed) {
        if (committed.error().kind == FileError::Kind::unsynced)
            tell_in_place(report, committed.error(), user_path + " : updated\n");
        else
            tell(report, committed.error(), user_path, "the file is left as it was");
        return outcome;
    }
    report.print(user_path + " : updated\n");
    outcome.done = true;
    return outcome;
}

}  // namespace

void report_read_failure(Report& report, const FileError& error) {
    report.print(error.headline() + "\n");
    if (!error.reason.empty())
        report.complain("ZKSETUP: " + error.path + ": " + error.reason + "\n");
}

MergeOutcome merge_standard(const std::string& standard_path, const std::string& user_path,
                            Report& report, const LockWait& given_wait, MergeMode mode) {
    if (!exists(standard_path)) {
        report_read_failure(
            report, FileError{FileError::Kind::cannot_open, standard_path, reason_of(errno)});
        return {};
    }
    LockWait wait = given_wait;
    if (!wait.announce) {
        wait.announce = [&report](const std::string& path) {
            report.announce(path + " : waiting for another program\n");
        };
    }
    if (!wait.note)
        wait.note = [&report](const std::string& note) {
            report.complain("ZKSETUP: " + note + "\n");
        };
    try {
        if (!exists(user_path)) {
            const Copy copy = copy_standard(standard_path, user_path, report, wait, mode);
            if (copy != Copy::found_a_file)
                return MergeOutcome{copy == Copy::made, false};
        }
        return merge_into_user_file(standard_path, user_path, report, wait, mode);
    } catch (const std::bad_alloc&) {
        // The files fitted, their merge did not: the kind fails alone, the file as it was.
        report_read_failure(report,
                            FileError{FileError::Kind::cannot_open, user_path, "out of memory"});
        return {};
    } catch (const std::system_error& e) {
        // A thread of the merge could not be had.
        report_read_failure(report, FileError{FileError::Kind::cannot_open, user_path,
                                              reason_of(e.code().value())});
        return {};
    }
}

}  // namespace zk
