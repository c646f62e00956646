// A settings file's bytes held whole for reading, without a copy: the file is mapped
// (read-only, read ahead in order) where it can be, and read into memory that is never
// zero-filled first where it cannot. A mapped file that another program cuts short while it
// is held would end the program with SIGBUS at the first byte that went away; instead, that
// page reads as zeros from then on and cut_short() says so. A file that another program
// writes meanwhile (a release update made as cp makes it: emptied, then written in place)
// shows its new bytes through the mapping; state() tells both from the file's size and
// times as they were when it was opened, so that the caller throws away what it made of the
// bytes and reports a failed read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "settings/file_error.h"
#include "terminal/file_descriptor.h"

namespace zk {

class FileBytes {
  public:
    FileBytes() = default;
    // Bytes already in memory (a text made by a caller): never cut short.
    explicit FileBytes(std::string text);
    ~FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::string_view view() const { return {data_, size_}; }
    // Part of the mapped file went away while it was held (another program cut the file
    // short): those bytes read as zeros, or made a write from them fail. Only what was seen
    // of it, without a look at the file: for the loops over the bytes.
    bool cut_short_seen() const;
    // The same, and whether the file is shorter now.
    bool cut_short() const;
    // The file as it is now against the file as it was opened: its size, its modification
    // and its change time.
    enum class State { as_read, changed, cut_short };
    State state() const;
    bool mapped() const { return watch_ >= 0; }

    // The bytes of the open regular file fd, as it is now (opened: its status when it was
    // opened; path names it in messages), mapped, or read where it cannot be mapped; a size
    // beyond what may be held, a failed allocation or read is the error.
    static FileResult<FileBytes> of_file(int fd, const struct stat& opened,
                                         const std::string& path);

  private:
    void release();

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::string text_;                // bytes given as a text
    std::unique_ptr<char[]> buffer_;  // bytes read, where the file could not be mapped
    void* mapping_ = nullptr;         // the file's mapping
    int watch_ = -1;                  // its place among the mappings watched for SIGBUS
    FileDescriptor file_;             // the file, to see whether it changed
    struct stat opened_ {};           // its status when it was opened
};

// The whole content of a settings or standard file, opened as open_settings_file does; a
// file that cannot be opened, read or held is the error, with its reason (the caller asks
// state() once it has used the bytes).
FileResult<FileBytes> read_settings_bytes(const std::string& path);

// The error of a file that was not as read when its bytes were used: "changed while it was
// read", "cut short while it was read".
FileError changed_while_read(FileBytes::State state, const std::string& path);

}  // namespace zk
