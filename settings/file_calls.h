// The system calls by which the file layer makes, fills, links, exchanges, syncs and removes
// files, in one place: the kernel's, unless a test puts its own in for a while to fail one
// of them or to act at that very moment (another user opening the new file, another program
// writing the old one).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace zk {

class FileCalls {
  public:
    virtual ~FileCalls() = default;

    virtual int open_at(int folder, const char* name, int flags, mode_t mode);
    virtual int status(int fd, struct stat* status);
    virtual int status_at(int folder, const char* name, struct stat* status, int flags);
    virtual ssize_t write(int fd, const void* bytes, std::size_t size);
    virtual ssize_t copy_range(int from, off_t* at, int to, std::size_t size);
    virtual int sync(int fd);
    virtual int change_owner(int fd, uid_t owner, gid_t group);
    virtual int change_mode(int fd, mode_t mode);
    virtual int set_attribute(int fd, const char* name, const void* value, std::size_t size);
    virtual int remove_attribute(int fd, const char* name);
    virtual int link_at(int from_folder, const char* from, int to_folder, const char* to,
                        int flags);
    // renameat2(2); flags 0 is renameat(2).
    virtual int rename_at(int from_folder, const char* from, int to_folder, const char* to,
                          unsigned flags);
    virtual int unlink_at(int folder, const char* name);

    // The calls in use: the kernel's, or those that a test put in.
    static FileCalls& current();
};

// Puts `calls` in place of the calls in use until the end of its scope (a test's).
class UsingFileCalls {
  public:
    explicit UsingFileCalls(FileCalls& calls);
    ~UsingFileCalls();
    UsingFileCalls(const UsingFileCalls&) = delete;
    UsingFileCalls& operator=(const UsingFileCalls&) = delete;

  private:
    FileCalls* before_;
};

// The calls in use, for short.
inline FileCalls& file_calls() {
    return FileCalls::current();
}

}  // namespace zk
