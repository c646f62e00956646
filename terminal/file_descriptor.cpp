/*
 * Moves and closes owned descriptors, with -1 standing for none held.
 */
#include "terminal/file_descriptor.h"

#include <unistd.h>

namespace zk {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other)
        reset(std::exchange(other.fd_, -1));
    return *this;
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

bool FileDescriptor::close() {
    // Cleared first, so the destructor does not close it again even when close(2) fails.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace zk
