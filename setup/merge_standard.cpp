#include "setup/merge_standard.h"

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <new>
#include <utility>

namespace zk {

namespace {

// "Can't write U: reason; outcome", saying what became of the user's file.
void complain_of_write(Report& report, const FileError& error, const std::string& user_path,
                       std::string_view outcome) {
    const FileError failed_write{FileError::Kind::cannot_write, user_path, error.reason};
    report.complain(failed_write.message() + "; " + std::string(outcome) + "\n");
}

// A failure to read is the report's line "Can't open PATH", as the original program had it,
// with its reason among the complaints; a failure to write goes to the complaints whole.
void tell(Report& report, const FileError& error, const std::string& user_path,
          std::string_view outcome) {
    if (error.kind == FileError::Kind::cannot_open)
        report_read_failure(report, error);
    else
        complain_of_write(report, error, user_path, outcome);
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
    return merge_file_of(
        FileBytes::of_file(update.fd(), static_cast<std::uint64_t>(update.status().st_size), path),
        path);
}

// A file that another program cut short while the merge held it: a failed read of it.
bool cut_short(Report& report, const Merge& merge, const std::string& standard_path,
               const std::string& user_path) {
    report_read_failure(report,
                        cut_short_error(merge.user_cut_short() ? user_path : standard_path));
    return false;
}

// The user's file as a dry run reads it: without the lock, and never to be written.
FileResult<std::unique_ptr<MergeFile>> read_for_preview(const std::string& path, OpenedFile& file) {
    auto opened = open_settings_file(path);
    if (!opened)
        return opened.error();
    file = std::move(*opened);
    return merge_file_of(
        FileBytes::of_file(file.fd.get(), static_cast<std::uint64_t>(file.status.st_size), path),
        path);
}

enum class Copy { made, failed, found_a_file };

// A missing user's file is made as a copy of the standard file; a file that another program
// made meanwhile is found instead, and left to the merge.
Copy copy_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                   const LockWait& wait, MergeMode mode) {
    auto content = read_settings_file(standard_path);
    if (!content) {
        report_read_failure(report, content.error());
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
    auto created = create_file_with(user_path, *content, wait);
    if (!created && created.error().kind == FileError::Kind::exists)
        return Copy::found_a_file;
    if (!created) {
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

bool merge_into_user_file(const std::string& standard_path, const std::string& user_path,
                          Report& report, const LockWait& wait, MergeMode mode) {
    // The standard file is read and gathered on a thread of its own while the user's file
    // is locked, read and gathered here; the report keeps the files' order.
    auto standard_read = std::async(std::launch::async, load_all_groups, standard_path);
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
        tell(report, user.error(), user_path, "the file is left as it was");
        return false;
    }
    if (!standard) {
        report.print(user_path + " : none update\n");
        return false;
    }
    Merge merge(std::move(*user), std::move(*standard));
    const bool any_new = merge.run(user_path, report);
    if (merge.cut_short())
        return cut_short(report, merge, standard_path, user_path);
    if (!any_new) {
        report.print(user_path + " : none update\n");
        return true;
    }

    report.print(user_path + " : " + std::string(merge.group_count(), '>') + "\n");
    if (mode == MergeMode::dry_run) {
        // What would keep the real run from writing the file keeps the same status.
        if (auto may = may_replace(previewed, user_path); !may) {
            tell(report, may.error(), user_path, "the file is left as it was");
            return false;
        }
        report.print(user_path + " : would be updated\n");
        return true;
    }
    if (auto started = update.start_replacement(); !started) {
        tell(report, started.error(), user_path, "the file is left as it was");
        return false;
    }
    merge.write(update);
    // Nothing made of bytes that went away is put in place.
    if (merge.cut_short())
        return cut_short(report, merge, standard_path, user_path);
    if (auto committed = update.commit(); !committed) {
        tell(report, committed.error(), user_path, "the file is left as it was");
        return false;
    }
    report.print(user_path + " : updated\n");
    return true;
}

}  // namespace

void report_read_failure(Report& report, const FileError& error) {
    report.print(error.headline() + "\n");
    if (!error.reason.empty())
        report.complain("ZKSETUP: " + error.path + ": " + error.reason + "\n");
}

bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                    const LockWait& given_wait, MergeMode mode) {
    if (!exists(standard_path)) {
        report_read_failure(
            report, FileError{FileError::Kind::cannot_open, standard_path, reason_of(errno)});
        return false;
    }
    LockWait wait = given_wait;
    if (!wait.announce) {
        wait.announce = [&report](const std::string& path) {
            report.announce(path + " : waiting for another program\n");
        };
    }
    try {
        if (!exists(user_path)) {
            const Copy copy = copy_standard(standard_path, user_path, report, wait, mode);
            if (copy != Copy::found_a_file)
                return copy == Copy::made;
        }
        return merge_into_user_file(standard_path, user_path, report, wait, mode);
    } catch (const std::bad_alloc&) {
        // The files fitted, their merge did not: the kind fails alone, the file as it was.
        report_read_failure(report,
                            FileError{FileError::Kind::cannot_open, user_path, "out of memory"});
        return false;
    }
}

}  // namespace zk
