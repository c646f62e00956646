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

// Merges one kind and prints its report; false when a file could not be read or written.
// The user's file is read and replaced under the lock of its folder; while another program
// holds it, "%s : waiting for another program\n" is announced after wait.announce_after
// (unless wait.announce says otherwise), and when the wait's limit is reached the kind
// fails. A missing user's file is made as a copy of the standard file; when another program
// makes it meanwhile, the standard file is merged into that file. A file too large to be
// held, or whose merge finds no memory, fails its kind alone.
//
// A dry run reads the files without the lock, prints the same report, and writes, creates
// and removes nothing: "%s : would be copied\n" and "%s : would be updated\n" stand for
// "copied" and "updated", and what would keep the real run from writing (a read-only file,
// a folder the user may not write) fails the kind as it would have.
enum class MergeMode { write, dry_run };
bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                    const LockWait& wait = {}, MergeMode mode = MergeMode::write);

// "Can't open PATH" on the report, and its reason among the complaints as
// "ZKSETUP: PATH: reason".
void report_read_failure(Report& report, const FileError& error);

}  // namespace zk
