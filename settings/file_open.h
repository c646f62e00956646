// Opening the settings and standard files, which may lie in a folder that other users can
// write: a symbolic link is followed only when it belongs to the user or to root, the file is
// opened once and only a regular file is read.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "settings/file_error.h"
#include "terminal/file_descriptor.h"

namespace zk {

// A settings file as opened for reading.
struct OpenedFile {
    FileDescriptor fd;
    struct stat status {};
    std::string target;  // the file's own path once every link is followed
};

// The path with every symbolic link at its end followed, each one only when it belongs to the
// user or to root (what the kernel's protected_symlinks does in sticky folders, here in every
// folder); a link of anybody else is refused. The links in the folders of the path are the
// system's business.
FileResult<std::string> follow_settings_links(const std::string& path);

// Opens a settings or standard file for reading with its links followed as above. Only a
// regular file is opened (a FIFO in its place cannot hang the program).
FileResult<OpenedFile> open_settings_file(const std::string& path);

// The whole content of a settings or standard file, opened as open_settings_file does; a
// file that cannot be opened or read (missing, a directory, no permission, a link of another
// user, a read error) is the error.
FileResult<std::string> read_settings_file(const std::string& path);

// Reads from fd to its end, appending to content; expected is the size to make room for.
// False (errno set) on a read error.
bool read_to_end(int fd, std::size_t expected, std::string& content);

// The folder part of a path ("." for a bare name) and its last part.
std::string folder_of(const std::string& path);
std::string name_in_folder(const std::string& path);

}  // namespace zk
