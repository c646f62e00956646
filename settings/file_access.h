// Who may do what with a settings file that is rewritten: what the user must be allowed
// before a rewrite starts, and what the new file takes over from the old one so that it
// gives nobody more access than the old file did, and the old owner and group no less.
#pragma once

#include <sys/stat.h>

#include <string>

#include "settings/file_error.h"

namespace zk {

// Whether the user may replace the file open at fd (`name` in the folder folder_fd, its
// status as read; path names it in messages) by a new one made in the folder: the user may
// write it as the kernel answers it, its access list included (DOS's read-only file; root
// is held to the owner's write bit), neither the file nor its folder is append-only or
// immutable, it is not another user's file in a sticky folder, and the user may make a file
// in the folder (temporary_path names the new file in that message).
FileResult<> check_replaceable(int fd, int folder_fd, const std::string& name,
                               const struct stat& status, const std::string& path,
                               const std::string& temporary_path);

// The new file `to` takes over from the old file `from` (its status `old`): its owner and
// group where the user may set them, then its access list and the extended attributes that
// the user may set (never a folder's default list, never file capabilities), and last its
// permission bits without set-uid and set-gid, so that it is never more open than it ends.
// A folder's default access list that the new file took on its making adds nothing. Where
// the owner or the group cannot be kept (another member's file), the old owner and the old
// group keep the access they had through access-list entries of their own, and the result
// is the note for the user that says so; a file system without access lists refuses such a
// rewrite. An access list that cannot be carried stops the rewrite.
FileResult<std::string> carry_over(int to, int from, const struct stat& old,
                                   const std::string& path);

}  // namespace zk
