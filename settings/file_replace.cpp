#include "settings/file_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "terminal/write_all.h"

namespace zk {

namespace {

using std::chrono::milliseconds;

// Large enough that a write(2) costs little against the bytes it carries.
constexpr std::size_t write_buffer_size = std::size_t{1} << 18;

std::string reason(int error) {
    return std::strerror(error);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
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
        if (count > 0 && ::getgroups(count, groups.data()) == count)
            in_group = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    }
    return (st.st_mode & (in_group ? S_IWGRP : S_IWOTH)) != 0;
}

// The new file takes over the old one's owner and group where the user may set them (a user
// of a shared folder keeps the group of another member's file, whose owner he cannot
// keep), and its permission bits always.
bool take_over(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM)
            return false;
        if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
            return false;
    }
    // After the chown, which clears the set-id bits.
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_content_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string whole_seconds(milliseconds duration) {
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

}  // namespace

std::string replacement_path_for(const std::string& name) {
    return name + ".$$$";
}

// --- the folder lock ---

FileResult<> FolderLock::lock(const std::string& folder, const std::string& path,
                              const LockWait& wait) {
    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid())
        return FileError{FileError::Kind::cannot_open, path, "its folder: " + reason(errno)};
    const auto start = std::chrono::steady_clock::now();
    bool announced = false;
    milliseconds pause{5};
    for (;;) {
        if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        // A file system that has no locks: the checks before the rename still hold.
        if (errno != EWOULDBLOCK)
            return {};
        const auto waited =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited >= wait.give_up_after) {
            return FileError{
                FileError::Kind::busy, path,
                "in use by another program (waited " + whole_seconds(wait.give_up_after) + ")"};
        }
        if (!announced && waited >= wait.announce_after) {
            announced = true;
            if (wait.announce)
                wait.announce(path);
        }
        // flock(2) has no time limit: look again in short, growing pauses.
        milliseconds next = wait.give_up_after - waited;
        if (!announced)
            next = std::min(next, wait.announce_after - waited);
        std::this_thread::sleep_for(std::min(pause, next));
        pause = std::min(pause * 2, milliseconds{100});
    }
}

// --- the temporary file ---

TemporaryFile::~TemporaryFile() {
    discard();
}

void TemporaryFile::discard() {
    fd_.reset();
    if (created_ && !kept_ && still_in_place())
        ::unlinkat(folder_fd_, name_.c_str(), 0);
    created_ = false;
}

FileResult<> TemporaryFile::create(int folder_fd, std::string name, std::string path, mode_t mode) {
    folder_fd_ = folder_fd;
    name_ = std::move(name);
    path_ = std::move(path);
    auto failure = [&](std::string what) {
        return FileError{FileError::Kind::cannot_create_temporary, path_,
                         what + " " + path_ + ": " + reason(errno)};
    };
    if (::unlinkat(folder_fd_, name_.c_str(), 0) != 0 && errno != ENOENT)
        return failure("cannot remove the old");
    fd_.reset(::openat(folder_fd_, name_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_.valid() || ::fstat(fd_.get(), &made_) != 0)
        return failure("cannot create");
    created_ = true;
    buffer_.reserve(write_buffer_size);
    return {};
}

void TemporaryFile::write(std::string_view bytes) {
    if (error_ != 0)
        return;
    // Large pieces go out as they are, without a copy into the buffer.
    if (bytes.size() >= write_buffer_size / 4 ||
        buffer_.size() + bytes.size() > write_buffer_size) {
        write_out(buffer_);
        buffer_.clear();
        if (bytes.size() >= write_buffer_size / 4) {
            write_out(bytes);
            return;
        }
    }
    buffer_.append(bytes);
}

void TemporaryFile::write_out(std::string_view bytes) {
    if (error_ == 0 && !write_all(fd_.get(), bytes))
        error_ = errno;
}

bool TemporaryFile::finish() {
    write_out(buffer_);
    buffer_.clear();
    if (error_ == 0 && ::fsync(fd_.get()) != 0)
        error_ = errno;
    if (!fd_.close() && error_ == 0)
        error_ = errno;
    return error_ == 0;
}

bool TemporaryFile::still_in_place() const {
    struct stat now {};
    return ::fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(now, made_);
}

// --- one read-modify-replace ---

FileResult<> SettingsUpdate::open(const std::string& path, const LockWait& wait) {
    path_ = path;
    auto cannot_open = [&](std::string why = {}) {
        return FileError{FileError::Kind::cannot_open, path_, std::move(why)};
    };
    // Each round follows the links again: the path may name another file once the lock is
    // had, and a link may take the file's place.
    for (int round = 0; round < 8; ++round) {
        auto target = follow_settings_links(path_);
        if (!target)
            return target.error();
        FolderLock lock;
        if (auto locked = lock.lock(folder_of(*target), path_, wait); !locked)
            return locked;
        const std::string name = name_in_folder(*target);
        FileDescriptor file(::openat(lock.folder_fd(), name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
            if (errno == ELOOP)
                continue;
            return cannot_open();
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
            return cannot_open();
        auto again = follow_settings_links(path_);
        if (!again)
            return again.error();
        if (*again != *target)
            continue;
        name_ = name;
        folder_ = folder_of(*target);
        lock_ = std::move(lock);
        file_ = std::move(file);
        status_ = status;
        return {};
    }
    return cannot_open("it keeps changing");
}

FileResult<std::string> SettingsUpdate::read_all() {
    std::string content;
    if (!read_to_end(file_.get(), static_cast<std::size_t>(status_.st_size), content))
        return FileError{FileError::Kind::cannot_open, path_, {}};
    return content;
}

FileResult<> SettingsUpdate::start_replacement(const ReplaceOptions& options) {
    // The folder alone would let the rename replace it.
    if (!writable_by_user(status_))
        return FileError{FileError::Kind::read_only, path_, "read-only file"};
    options_ = options;
    std::string name = options_.temporary_for(name_);
    std::string path = joined(folder_, name);
    return temporary_.create(lock_.folder_fd(), std::move(name), std::move(path), 0600);
}

void SettingsUpdate::write(std::string_view bytes) {
    temporary_.write(bytes);
}

FileResult<> SettingsUpdate::commit() {
    auto renamed = finish_and_rename();
    // Whatever failed, the temporary file goes now, while the folder is still locked.
    if (!renamed)
        temporary_.discard();
    return renamed;
}

FileResult<> SettingsUpdate::finish_and_rename() {
    auto failure = [&](FileError::Kind kind, std::string why) {
        return FileError{kind, path_, std::move(why)};
    };
    if (temporary_.error() == 0 && !take_over(temporary_.fd(), status_))
        return failure(FileError::Kind::cannot_write, reason(errno));
    if (!temporary_.finish())
        return failure(FileError::Kind::cannot_write, reason(temporary_.error()));
    // The file read must be the file replaced: nobody may have put another in its place or
    // written it meanwhile, and the temporary file must still be this program's own.
    struct stat in_place {};
    struct stat now {};
    if (::fstatat(lock_.folder_fd(), name_.c_str(), &in_place, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(file_.get(), &now) != 0 || !same_file(in_place, status_) ||
        !same_content_state(now, status_)) {
        return failure(FileError::Kind::changed, "changed by another program meanwhile");
    }
    if (!temporary_.still_in_place())
        return failure(FileError::Kind::changed,
                       "another program took " + temporary_.path() + " meanwhile");
    if (::renameat(lock_.folder_fd(), temporary_.name().c_str(), lock_.folder_fd(),
                   name_.c_str()) != 0) {
        const int error = errno;
        if (options_.keep_temporary_after_failed_rename)
            temporary_.keep();
        return failure(FileError::Kind::cannot_write, reason(error));
    }
    temporary_.keep();
    // Makes the rename last across a crash; a file system that cannot sync a folder has
    // nothing more to do.
    ::fsync(lock_.folder_fd());
    return {};
}

FileResult<> replace_file_content(const std::string& path, std::string_view content,
                                  const ReplaceOptions& options, const LockWait& wait) {
    SettingsUpdate update;
    if (auto opened = update.open(path, wait); !opened)
        return opened;
    if (auto started = update.start_replacement(options); !started)
        return started;
    update.write(content);
    return update.commit();
}

FileResult<> create_file_with(const std::string& path, std::string_view content,
                              const LockWait& wait) {
    FolderLock lock;
    const std::string folder = folder_of(path);
    if (auto locked = lock.lock(folder, path, wait); !locked)
        return locked;
    const std::string name = name_in_folder(path);
    TemporaryFile temporary;
    const std::string temporary_name = replacement_path_for(name);
    if (auto created = temporary.create(lock.folder_fd(), temporary_name,
                                        joined(folder, temporary_name), 0666);
        !created)
        return created;
    temporary.write(content);
    auto failure = [&](int error) {
        return FileError{FileError::Kind::cannot_write, path, reason(error)};
    };
    if (!temporary.finish())
        return failure(temporary.error());
    // A file that appeared meanwhile is not overwritten; where the file system cannot rename
    // without replacing, the plain rename has to do.
    const int folder_fd = lock.folder_fd();
    if (::renameat2(folder_fd, temporary_name.c_str(), folder_fd, name.c_str(), RENAME_NOREPLACE) !=
        0) {
        if (errno != EINVAL && errno != ENOSYS)
            return failure(errno);
        if (::renameat(folder_fd, temporary_name.c_str(), folder_fd, name.c_str()) != 0)
            return failure(errno);
    }
    temporary.keep();
    ::fsync(folder_fd);
    return {};
}

}  // namespace zk
