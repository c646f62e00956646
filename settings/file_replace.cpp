#include "settings/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zk {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

// The temporary file, removed again unless it has been renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (created_ && !kept_)
            ::unlink(path_.c_str());
    }

    // Removes a stale file of the name, then creates it exclusively, never through a link.
    std::optional<std::string> create(mode_t mode) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            return "cannot remove the old " + path_ + ": " + reason(errno);
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ < 0)
            return "cannot create " + path_ + ": " + reason(errno);
        created_ = true;
        return std::nullopt;
    }

    std::optional<std::string> write_all(std::string_view content) {
        while (!content.empty()) {
            ssize_t n = ::write(fd_, content.data(), content.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return reason(errno);
            content.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // Where allowed, the new file takes over the old one's owner; its permission bits always.
    std::optional<std::string> take_over(const struct stat& old) {
        if (::fchown(fd_, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return reason(errno);
        if (::fchmod(fd_, old.st_mode & 07777) != 0)
            return reason(errno);
        return std::nullopt;
    }

    std::optional<std::string> sync_and_close() {
        if (::fsync(fd_) != 0)
            return reason(errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            return reason(errno);
        return std::nullopt;
    }

    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
};

std::string directory_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes a rename last across a crash; a file system that cannot sync a directory has
// nothing more to do.
void sync_directory(const std::string& path) {
    int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// As a DOS read-only file: the write bit that applies to the user is clear; root is held to
// the owner's bit.
bool writable_by_user(const struct stat& st) {
    const uid_t uid = ::geteuid();
    if (uid == 0 || st.st_uid == uid)
        return (st.st_mode & S_IWUSR) != 0;
    bool in_group = st.st_gid == ::getegid();
    if (!in_group) {
        int count = ::getgroups(0, nullptr);
        std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0 && ::getgroups(count, groups.data()) == count) {
            for (gid_t g : groups)
                in_group = in_group || g == st.st_gid;
        }
    }
    return (st.st_mode & (in_group ? S_IWGRP : S_IWOTH)) != 0;
}

// The file that a path names, with a link at its end followed.
std::optional<std::string> link_target(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (!S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return std::nullopt;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

}  // namespace

std::string replacement_path_for(const std::string& path) {
    return path + ".$$$";
}

std::optional<ReplaceFailure> replace_file_content(const std::string& path,
                                                   std::string_view content,
                                                   const ReplaceOptions& options) {
    using Step = ReplaceFailure::Step;
    auto failure = [](Step step, std::string reason, std::string temporary = {}) {
        return ReplaceFailure{step, std::move(temporary), std::move(reason)};
    };
    auto target = link_target(path);
    if (!target)
        return failure(Step::write, reason(errno));
    struct stat old {};
    if (::stat(target->c_str(), &old) != 0)
        return failure(Step::write, reason(errno));
    if (!S_ISREG(old.st_mode))
        return failure(Step::write, "not a regular file");
    // The directory alone would let the rename replace it.
    if (!writable_by_user(old))
        return failure(Step::read_only, "read-only file");

    TemporaryFile temporary(options.temporary_for(*target));
    if (auto failed = temporary.create(0600))
        return failure(Step::create_temporary, *failed, temporary.path());
    if (auto failed = temporary.write_all(content))
        return failure(Step::write, *failed);
    if (auto failed = temporary.take_over(old))
        return failure(Step::write, *failed);
    if (auto failed = temporary.sync_and_close())
        return failure(Step::write, *failed);
    if (::rename(temporary.path().c_str(), target->c_str()) != 0) {
        const int error = errno;
        if (options.keep_temporary_after_failed_rename)
            temporary.keep();
        return failure(Step::write, reason(error));
    }
    temporary.keep();
    sync_directory(*target);
    return std::nullopt;
}

std::optional<std::string> create_file_with(const std::string& path, std::string_view content) {
    TemporaryFile temporary(replacement_path_for(path));
    if (auto failed = temporary.create(0666))
        return failed;
    if (auto failed = temporary.write_all(content))
        return failed;
    if (auto failed = temporary.sync_and_close())
        return failed;
    // A file that appeared meanwhile is not overwritten; where the file system cannot rename
    // without replacing, the plain rename has to do.
    if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
        0) {
        if (errno != EINVAL && errno != ENOSYS)
            return reason(errno);
        if (::rename(temporary.path().c_str(), path.c_str()) != 0)
            return reason(errno);
    }
    temporary.keep();
    sync_directory(path);
    return std::nullopt;
}

}  // namespace zk
