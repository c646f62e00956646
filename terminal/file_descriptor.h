// A file descriptor that closes itself: the settings files and their folder locks, the
// saver's terminal and its saved standard output.
#pragma once

#include <utility>

namespace zk {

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

}  // namespace zk
