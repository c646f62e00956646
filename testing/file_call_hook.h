// The file layer's system calls (settings/file_calls.h) with a test's hook before each one,
// for the time of a scope: the hook sees what the call is about to do and may act at that
// moment (another user opens the new file, another program writes the old one), and an
// errno value it gives makes the call fail with it instead of being made (0 lets it go).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "settings/file_calls.h"

namespace zk::harness {

enum class Call {
    create_nameless,  // openat(2) with O_TMPFILE
    create_named,     // openat(2) of a new name
    status,           // fstat(2)
    status_at,        // fstatat(2)
    write,
    copy,  // copy_file_range(2)
    sync_file,
    sync_folder,
    change_owner,
    change_mode,
    set_attribute,
    remove_attribute,
    link,
    exchange,  // renameat2(2) with RENAME_EXCHANGE
    rename,    // renameat(2), or renameat2(2) with RENAME_NOREPLACE
    unlink,
};

// A call about to be made: the descriptor it acts on, or the name in the folder (the new
// name of a link, the first name of a rename).
struct CallSeen {
    Call call;
    int fd = -1;
    std::string_view name;
};

class FileCallHook : public FileCalls {
  public:
    using Hook = std::function<int(const CallSeen&)>;
    explicit FileCallHook(Hook before) : before_(std::move(before)) {}
    FileCallHook(const FileCallHook&) = delete;
    FileCallHook& operator=(const FileCallHook&) = delete;

    int open_at(int folder, const char* name, int flags, mode_t mode) override {
        const bool nameless = (flags & O_TMPFILE) == O_TMPFILE;
        if (!go({nameless ? Call::create_nameless : Call::create_named, folder, name}))
            return -1;
        return FileCalls::open_at(folder, name, flags, mode);
    }
    int status(int fd, struct stat* st) override {
        return go({Call::status, fd, {}}) ? FileCalls::status(fd, st) : -1;
    }
    int status_at(int folder, const char* name, struct stat* st, int flags) override {
        return go({Call::status_at, folder, name}) ? FileCalls::status_at(folder, name, st, flags)
                                                   : -1;
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        return go({Call::write, fd, {}}) ? FileCalls::write(fd, bytes, size) : -1;
    }
    ssize_t copy_range(int from, off_t* at, int to, std::size_t size) override {
        return go({Call::copy, to, {}}) ? FileCalls::copy_range(from, at, to, size) : -1;
    }
    int sync(int fd) override {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        return go({folder ? Call::sync_folder : Call::sync_file, fd, {}}) ? FileCalls::sync(fd)
                                                                          : -1;
    }
    int change_owner(int fd, uid_t owner, gid_t group) override {
        return go({Call::change_owner, fd, {}}) ? FileCalls::change_owner(fd, owner, group) : -1;
    }
    int change_mode(int fd, mode_t mode) override {
        return go({Call::change_mode, fd, {}}) ? FileCalls::change_mode(fd, mode) : -1;
    }
    int set_attribute(int fd, const char* name, const void* value, std::size_t size) override {
        return go({Call::set_attribute, fd, name}) ? FileCalls::set_attribute(fd, name, value, size)
                                                   : -1;
    }
    int remove_attribute(int fd, const char* name) override {
        return go({Call::remove_attribute, fd, name}) ? FileCalls::remove_attribute(fd, name) : -1;
    }
    int link_at(int from_folder, const char* from, int to_folder, const char* to,
                int flags) override {
        return go({Call::link, to_folder, to})
                   ? FileCalls::link_at(from_folder, from, to_folder, to, flags)
                   : -1;
    }
    int rename_at(int from_folder, const char* from, int to_folder, const char* to,
                  unsigned flags) override {
        const Call call = (flags & RENAME_EXCHANGE) != 0 ? Call::exchange : Call::rename;
        return go({call, from_folder, from})
                   ? FileCalls::rename_at(from_folder, from, to_folder, to, flags)
                   : -1;
    }
    int unlink_at(int folder, const char* name) override {
        return go({Call::unlink, folder, name}) ? FileCalls::unlink_at(folder, name) : -1;
    }

  private:
    bool go(const CallSeen& seen) {
        const int error = before_ ? before_(seen) : 0;
        errno = error;
        return error == 0;
    }

    Hook before_;
    UsingFileCalls in_use_{*this};
};

// A hook that makes the nth call of that kind (from 1) fail with `error`, and lets every
// other go.
inline FileCallHook::Hook fail_call(Call call, int error, int nth = 1) {
    return [call, error, nth, seen = 0](const CallSeen& c) mutable {
        return c.call == call && ++seen == nth ? error : 0;
    };
}

}  // namespace zk::harness
