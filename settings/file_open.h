// Opening the settings and standard files, which may lie in a folder that other users can
// write: a symbolic link is followed only when it belongs to the user or to root, the file is
// opened once and only a regular file is read.
#pragma once

#include <sys/stat.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

namespace zk {

// Closes the descriptor at the end of its scope.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);
    // Closes it now; false (errno set) when close(2) reports an error.
    bool close();

  private:
    int fd_ = -1;
};

// What went wrong with a file, and which file.
struct FileError {
    enum class Kind {
        cannot_open,              // missing, unreadable, not a regular file, a refused link
        read_only,                // the user may not write it, as a DOS read-only file
        busy,                     // another program kept its folder locked past the limit
        cannot_create_temporary,  // path is the temporary file
        cannot_write,             // writing, syncing or renaming the new content failed
        changed,                  // the file was replaced or written while it was worked on
    };
    Kind kind = Kind::cannot_open;
    std::string path;
    std::string reason;  // in words; empty where the message names the path only

    // "Can't open PATH" (": reason" when there is one) for what could not be opened or
    // created, "Can't write PATH: reason" for the rest.
    std::string message() const;

    friend bool operator==(const FileError&, const FileError&) = default;
};

// The message, as a failure is shown where a stream takes it (a failed test, say).
std::ostream& operator<<(std::ostream& out, const FileError& error);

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
std::optional<FileError> follow_settings_links(const std::string& path, std::string& target);

// Opens a settings or standard file for reading with its links followed as above. Only a
// regular file is opened (a FIFO in its place cannot hang the program).
std::optional<FileError> open_settings_file(const std::string& path, OpenedFile& file);

// Reads from fd to its end, appending to content; expected is the size to make room for.
// False (errno set) on a read error.
bool read_to_end(int fd, std::size_t expected, std::string& content);

// The folder part of a path ("." for a bare name) and its last part.
std::string folder_of(const std::string& path);
std::string name_in_folder(const std::string& path);

}  // namespace zk
