// ZKSETUP's merge of one kind on the files: the standard and the user's file read
// (load_all_groups), the user's file copied when missing, merged and replaced under the
// lock of its folder, and the kind's report.
#pragma once

#include <memory>
#include <string>

#include "settings/file_error.h"
#include "settings/file_replace.h"
#include "setup/merge.h"

namespace zk {

// Reads a whole settings or standard file into a merge file, or why it could not be read or
// held.
FileResult<std::unique_ptr<MergeFile>> load_all_groups(const std::string& path);

// Merges one kind and prints its report; not done when a file could not be read or written.
// The user's file is read and replaced under the lock of its folder; while another program
// holds it, "%s : waiting for another program\n" is announced after wait.announce_after
// (unless wait.announce says otherwise), and when the wait's limit is reached the kind
// fails. A missing user's file is made as a copy of the standard file; when another program
// makes it meanwhile, the standard file is merged into that file. A file too large for what
// the merge takes beside it (half its size again) to be had, or whose merge finds no memory,
// fails its kind alone. A file that another program writes or cuts short while it is merged
// is a failed read of it, and nothing made of it is printed (from then on) or written. The
// notes of the file layer (LockWait::note) are complaints, unless wait.note takes them.
//
// A dry run reads the files without the lock, prints the same report, and writes, creates
// and removes nothing: "%s : would be copied\n" and "%s : would be updated\n" stand for
// "copied" and "updated", and what would keep the real run from writing (a read-only file,
// a folder the user may not write) fails the kind as it would have.
enum class MergeMode { write, dry_run };
struct MergeOutcome {
    bool done = false;          // merged, copied or found up to date
    bool lock_not_had = false;  // another program held the folder's lock to the wait's limit
    explicit operator bool() const { return done; }
};
MergeOutcome merge_standard(const std::string& standard_path, const std::string& user_path,
                            Report& report, const LockWait& wait = {},
                            MergeMode mode = MergeMode::write);

// "Can't open PATH" on the report, and its reason among the complaints as
// "ZKSETUP: PATH: reason".
void report_read_failure(Report& report, const FileError& error);

}  // namespace zk
