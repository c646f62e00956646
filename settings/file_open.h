// Finding and opening the settings and standard files, which may lie in a folder that other
// users can write: every symbolic link met on the way is followed only when it belongs to the
// user or to root, the file's folder is held open so that every later step acts in that
// folder, and only a regular file is read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/file_error.h"
#include "terminal/file_descriptor.h"

namespace zk {

// Where a settings path leads once its links are followed: the folder that holds the file,
// held open, and the file's name in it.
struct ResolvedPath {
    FileDescriptor folder;    // opened with O_PATH: it names the folder, it reads nothing
    std::string folder_path;  // the folder's path, for messages and the temporary file's name
    std::string name;

    // The file's own path: folder_path and name.
    std::string target() const;
};

// Follows the path's links: its last name, and every link met in a link's target (the
// folders of the target included), each only when it belongs to the user or to root (what
// the kernel's protected_symlinks does in sticky folders, here in every folder); a link of
// anybody else is refused. The links in the folders of the path as given are the system's
// business. The result's name is no link when the call returns, but may become one later:
// whoever opens it there opens it without following links. A link that leads to nothing is
// "a symbolic link to a missing file".
FileResult<ResolvedPath> resolve_settings_path(const std::string& path);

// A settings file as opened for reading.
struct OpenedFile {
    FileDescriptor fd;
    struct stat status {};
    ResolvedPath where;
};

// Opens a settings or standard file for reading with its links followed as above. Only a
// regular file is opened (a FIFO or a device in its place is never opened at all).
FileResult<OpenedFile> open_settings_file(const std::string& path);

// Opens the file `name` in the folder `folder_fd` for reading, only when it is a regular file
// and never through a link: name_is_a_link tells that a link stands there (so the caller can
// follow it anew). path names the file in messages. The result's `where` is left empty.
FileResult<OpenedFile> open_regular_file_in(int folder_fd, const std::string& name,
                                            const std::string& path, bool& name_is_a_link);

// The whole content of a settings or standard file, opened as open_settings_file does; a
// file that cannot be opened, read or held (missing, a directory, no permission, a link of
// another user, a read error, too large) is the error, with its reason.
FileResult<std::string> read_settings_file(const std::string& path);

// The rest of what fd holds, read to its end; expected is its size as fstat(2) gave it.
// A size beyond what may be held, an allocation that fails and a read error are the error
// (path names the file).
FileResult<std::string> read_whole_file(int fd, std::uint64_t expected, const std::string& path);

// What the machine can give the program now: the memory available (the kernel's
// MemAvailable, within the limit of the program's control group) and the room left under
// its address-space limit (RLIMIT_AS). UINT64_MAX for what knows no bound.
struct MemoryRoom {
    std::uint64_t memory = UINT64_MAX;
    std::uint64_t address_space = UINT64_MAX;
};
MemoryRoom memory_room();

// The most bytes of one file that a program reads into memory at once: half of what the
// machine can give it, so that what it makes of them fits beside.
std::uint64_t most_bytes_held();

// The error of a file too large to be held: "too large: 8.0 GiB".
FileError too_large(const std::string& path, std::uint64_t size);

// A size in words, as "8.0 GiB" or "512 bytes".
std::string size_in_words(std::uint64_t bytes);

// The folder part of a path ("." for a bare name) and its last part, and the two joined.
std::string folder_of(const std::string& path);
std::string name_in_folder(const std::string& path);
std::string joined_path(const std::string& folder, const std::string& name);

// The reason of an errno value, in words.
std::string reason_of(int error);

}  // namespace zk
