#include "settings/file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

namespace zk {

namespace {

FileCalls kernel_calls;
std::atomic<FileCalls*> calls_in_use{&kernel_calls};

}  // namespace

int FileCalls::open_at(int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
}

int FileCalls::status(int fd, struct stat* status) {
    return ::fstat(fd, status);
}

int FileCalls::status_at(int folder, const char* name, struct stat* status, int flags) {
    return ::fstatat(folder, name, status, flags);
}

ssize_t FileCalls::write(int fd, const void* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}

ssize_t FileCalls::copy_range(int from, off_t* at, int to, std::size_t size) {
    return ::copy_file_range(from, at, to, nullptr, size, 0);
}

int FileCalls::sync(int fd) {
    return ::fsync(fd);
}

int FileCalls::change_owner(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}

int FileCalls::change_mode(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}

int FileCalls::set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}

int FileCalls::remove_attribute(int fd, const char* name) {
    return ::fremovexattr(fd, name);
}

int FileCalls::link_at(int from_folder, const char* from, int to_folder, const char* to,
                       int flags) {
    return ::linkat(from_folder, from, to_folder, to, flags);
}

int FileCalls::rename_at(int from_folder, const char* from, int to_folder, const char* to,
                         unsigned flags) {
    if (flags == 0)
        return ::renameat(from_folder, from, to_folder, to);
    return ::renameat2(from_folder, from, to_folder, to, flags);
}

int FileCalls::unlink_at(int folder, const char* name) {
    return ::unlinkat(folder, name, 0);
}

FileCalls& FileCalls::current() {
    return *calls_in_use.load();
}

UsingFileCalls::UsingFileCalls(FileCalls& calls) : before_(calls_in_use.exchange(&calls)) {}

UsingFileCalls::~UsingFileCalls() {
    calls_in_use.store(before_);
}

}  // namespace zk
