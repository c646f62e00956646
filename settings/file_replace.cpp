#include "settings/file_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "terminal/write_all.h"

namespace zk {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Large enough that a write(2) costs little against the bytes it carries.
constexpr std::size_t write_buffer_size = std::size_t{1} << 18;

// The part of a temporary file's name that nobody can guess.
constexpr std::size_t unguessable_size = 8;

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

std::string unguessable_part() {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[unguessable_size];
    std::size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Without getrandom(2) the name is still made exclusively: it is only guessable then.
    std::uint64_t fallback = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                             (static_cast<std::uint64_t>(::getpid()) << 40);
    std::string part;
    for (std::size_t i = 0; i < unguessable_size; ++i) {
        const unsigned value = i < got ? random[i] : static_cast<unsigned>(fallback >> (i * 8));
        part += letters[value % (sizeof letters - 1)];
    }
    return part;
}

// As a DOS read-only file: the user may not write it, as the kernel would answer (an access
// list that denies it counts); root, whom the kernel lets write anything, is held to the
// owner's bit.
FileResult<> check_writable(int fd, int folder_fd, const std::string& name,
                            const struct stat& status, const std::string& path) {
    auto read_only = [&](int error) {
        return FileError{FileError::Kind::read_only, path,
                         error == EACCES || error == EPERM ? "read-only file" : reason_of(error)};
    };
    if (::geteuid() == 0)
        return (status.st_mode & S_IWUSR) != 0 ? FileResult<>{} : read_only(EACCES);
    if (::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return read_only(errno);
    // A kernel that cannot ask it of a descriptor: asked of the name in the locked folder.
    if (::faccessat(folder_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
        return {};
    return read_only(errno);
}

// --- what a rewrite carries over ---

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// The access lists that the file system keeps as attributes.
bool is_access_list(std::string_view name) {
    return starts_with(name, "system.") && name.find("acl") != std::string_view::npos;
}

// Attributes that are no settings of the file to carry: a folder's default list, and file
// capabilities, which like set-uid are a privilege that a rewrite must not hand on.
bool never_carried(std::string_view name) {
    return name == "system.posix_acl_default" || name == "security.capability" ||
           (starts_with(name, "system.") && !is_access_list(name));
}

// What an attribute call gives (a list of names, a value): asked first for its size, then
// into a buffer of that size, again while it grows in between. nullopt (errno set) on a
// failure.
template <class Call>
std::optional<std::vector<char>> attribute_bytes(Call&& call) {
    for (int round = 0; round < 8; ++round) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0)
            return std::nullopt;
        std::vector<char> bytes(static_cast<std::size_t>(size));
        const ssize_t got = call(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<char>> attribute_names(int fd) {
    return attribute_bytes(
        [fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); });
}

std::optional<std::vector<char>> attribute_value(int fd, const char* name) {
    return attribute_bytes(
        [fd, name](char* buffer, std::size_t size) { return ::fgetxattr(fd, name, buffer, size); });
}

// The old file's access list and the extended attributes that the user may set, on the new
// file. An access list that cannot be carried stops the replacement (the new file would give
// other rights than the old); a security or trusted attribute that only a privileged user
// may set is left to the system.
FileResult<> carry_attributes(int from, int to, const std::string& path) {
    auto failure = [&](std::string why) {
        return FileError{FileError::Kind::cannot_write, path, std::move(why)};
    };
    const auto names = attribute_names(from);
    if (!names) {
        if (errno == ENOTSUP)
            return {};
        return failure("cannot read its extended attributes: " + reason_of(errno));
    }
    for (std::size_t at = 0; at < names->size();) {
        const char* name = names->data() + at;
        const std::string_view name_text(name);
        at += name_text.size() + 1;
        if (name_text.empty() || never_carried(name_text))
            continue;
        const auto value = attribute_value(from, name);
        if (!value) {
            if (errno == ENODATA)
                continue;
            return failure("cannot read its attribute " + std::string(name_text) + ": " +
                           reason_of(errno));
        }
        if (::fsetxattr(to, name, value->data(), value->size(), 0) == 0)
            continue;
        const int error = errno;
        if (is_access_list(name_text))
            return failure("cannot carry over its access list: " + reason_of(error));
        const bool privileged =
            starts_with(name_text, "security.") || starts_with(name_text, "trusted.");
        if (privileged && (error == EPERM || error == EACCES || error == ENOTSUP))
            continue;
        return failure("cannot carry over its attribute " + std::string(name_text) + ": " +
                       reason_of(error));
    }
    return {};
}

// The new file takes over the old one's owner and group where the user may set them (a user
// of a shared folder keeps the group of another member's file, whose owner he cannot
// keep), its permission bits without set-uid and set-gid (as the kernel clears them when
// another user writes a file), then its access list and attributes (the list sets the
// group's bits from its mask).
FileResult<> carry_over(int to, int from, const struct stat& old, const std::string& path) {
    auto failure = [&](int error) {
        return FileError{FileError::Kind::cannot_write, path, reason_of(error)};
    };
    if (::fchown(to, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM)
            return failure(errno);
        if (::fchown(to, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
            return failure(errno);
    }
    if (::fchmod(to, old.st_mode & 01777) != 0)
        return failure(errno);
    return carry_attributes(from, to, path);
}

}  // namespace

void remove_own_leftover(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (st.st_uid == ::geteuid() && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        ::unlinkat(folder_fd, name.c_str(), 0);
}

// --- the folder lock ---

FileResult<> FolderLock::lock(int folder_fd, const std::string& path, const LockWait& wait) {
    folder_.reset(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid())
        return FileError{FileError::Kind::cannot_open, path, "its folder: " + reason_of(errno)};
    const auto start = Clock::now();
    auto give_up_at = start + wait.give_up_after;
    if (wait.give_up_at)
        give_up_at = std::min(give_up_at, *wait.give_up_at);
    bool announced = false;
    milliseconds pause{5};
    for (;;) {
        if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        // A file system that has no locks: the checks before the replacement still hold.
        if (errno != EWOULDBLOCK)
            return {};
        const auto now = Clock::now();
        const auto waited = std::chrono::duration_cast<milliseconds>(now - start);
        if (now >= give_up_at) {
            return FileError{FileError::Kind::busy, path,
                             "in use by another program (waited " + whole_seconds(waited) + ")"};
        }
        if (!announced && waited >= wait.announce_after) {
            announced = true;
            if (wait.announce)
                wait.announce(path);
        }
        // flock(2) has no time limit: look again in short, growing pauses.
        auto next = std::chrono::duration_cast<milliseconds>(give_up_at - now) + milliseconds{1};
        if (!announced)
            next = std::min(next, wait.announce_after - waited);
        std::this_thread::sleep_for(std::min(pause, next));
        pause = std::min(pause * 2, milliseconds{100});
    }
}

FileResult<> FolderLock::lock(const std::string& folder, const std::string& path,
                              const LockWait& wait) {
    FileDescriptor named(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!named.valid())
        return FileError{FileError::Kind::cannot_open, path, "its folder: " + reason_of(errno)};
    return lock(named.get(), path, wait);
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

FileResult<> TemporaryFile::create(int folder_fd, const std::string& name_start,
                                   const std::string& folder_path, mode_t mode) {
    folder_fd_ = folder_fd;
    // Room for the unguessable part within the longest name a folder takes.
    const std::string start = name_start.substr(0, NAME_MAX - unguessable_size - 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        name_ = start + "-" + unguessable_part();
        path_ = joined_path(folder_path, name_);
        fd_.reset(::openat(folder_fd_, name_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_.valid() || errno != EEXIST)
            break;
    }
    if (!fd_.valid() || ::fstat(fd_.get(), &made_) != 0) {
        return FileError{FileError::Kind::cannot_create_temporary, path_,
                         "cannot create " + path_ + ": " + reason_of(errno)};
    }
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

void TemporaryFile::copy_from(int from, std::uint64_t offset, std::uint64_t length) {
    write_out(buffer_);
    buffer_.clear();
    auto at = static_cast<off_t>(offset);
    bool in_kernel = true;
    while (error_ == 0 && length > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = -1;
        if (in_kernel) {
            n = ::copy_file_range(from, &at, fd_.get(), nullptr, piece, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                in_kernel = false;
                continue;
            }
        } else {
            // Where the kernel cannot copy between the two: read and write.
            char block[1 << 16];
            n = ::pread(from, block, std::min(piece, sizeof block), at);
            if (n > 0 &&
                !write_all(fd_.get(), std::string_view(block, static_cast<std::size_t>(n))))
                n = -1;
            else if (n > 0)
                at += n;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error_ = errno;
            return;
        }
        if (n == 0) {
            // The file ended before the bytes asked for: it was cut short meanwhile.
            error_ = EIO;
            return;
        }
        length -= static_cast<std::uint64_t>(n);
    }
}

bool TemporaryFile::rewind() {
    buffer_.clear();
    if (error_ == 0 && (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0))
        error_ = errno;
    return error_ == 0;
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
    // A link that takes the file's place between the links' walk and the open is walked
    // anew.
    for (int round = 0; round < 8; ++round) {
        auto where = resolve_settings_path(path_);
        if (!where)
            return where.error();
        FolderLock lock;
        if (auto locked = lock.lock(where->folder.get(), path_, wait); !locked)
            return locked;
        bool name_is_a_link = false;
        auto file = open_regular_file_in(lock.folder_fd(), where->name, path_, name_is_a_link);
        if (name_is_a_link)
            continue;
        if (!file)
            return file.error();
        name_ = where->name;
        folder_ = where->folder_path;
        lock_ = std::move(lock);
        file_ = std::move(file->fd);
        status_ = file->status;
        return {};
    }
    return FileError{FileError::Kind::cannot_open, path_, "it keeps changing"};
}

FileResult<std::string> SettingsUpdate::read_all() {
    return read_whole_file(file_.get(), static_cast<std::uint64_t>(status_.st_size), path_);
}

FileResult<> SettingsUpdate::start_replacement(const ReplaceOptions& options) {
    // The folder alone would let the rename replace it.
    if (auto writable = check_writable(file_.get(), lock_.folder_fd(), name_, status_, path_);
        !writable)
        return writable;
    options_ = options;
    const std::string start = options_.temporary_for(name_);
    // Under the lock a leftover of the user's own belongs to no running program.
    remove_own_leftover(lock_.folder_fd(), start);
    return temporary_.create(lock_.folder_fd(), start, folder_, 0600);
}

void SettingsUpdate::write(std::string_view bytes) {
    temporary_.write(bytes);
}

FileResult<> SettingsUpdate::rewind() {
    if (::lseek(file_.get(), 0, SEEK_SET) != 0)
        return FileError{FileError::Kind::cannot_open, path_, reason_of(errno)};
    if (!temporary_.rewind())
        return FileError{FileError::Kind::cannot_write, path_, reason_of(temporary_.error())};
    return {};
}

FileResult<> SettingsUpdate::commit() {
    auto replaced = finish_and_replace();
    // Whatever failed, the temporary file goes now, while the folder is still locked.
    if (!replaced)
        temporary_.discard();
    return replaced;
}

FileResult<> SettingsUpdate::finish_and_replace() {
    auto failure = [&](FileError::Kind kind, std::string why) {
        return FileError{kind, path_, std::move(why)};
    };
    if (temporary_.error() == 0) {
        if (auto carried = carry_over(temporary_.fd(), file_.get(), status_, path_); !carried)
            return carried;
    }
    if (!temporary_.finish())
        return failure(FileError::Kind::cannot_write, reason_of(temporary_.error()));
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
    if (options_.before_swap)
        options_.before_swap();
    if (auto swapped = swap_in(); !swapped)
        return swapped;
    // Makes the replacement last across a crash; a file system that cannot sync a folder has
    // nothing more to do.
    ::fsync(lock_.folder_fd());
    return {};
}

// The new file takes the old one's place by an exchange of the two names, so that what was
// swapped out can be checked: only when it is the file that was read is it removed; anything
// else goes back where it was. A file system without the exchange gets a plain rename, after
// the same checks.
FileResult<> SettingsUpdate::swap_in() {
    const int folder = lock_.folder_fd();
    const char* temporary = temporary_.name().c_str();
    if (::renameat2(folder, temporary, folder, name_.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat swapped_out {};
        if (::fstatat(folder, temporary, &swapped_out, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(swapped_out, status_)) {
            temporary_.keep();
            ::unlinkat(folder, temporary, 0);
            return {};
        }
        // Another file stood there at the last moment: it gets its name back.
        ::renameat2(folder, temporary, folder, name_.c_str(), RENAME_EXCHANGE);
        return FileError{FileError::Kind::changed, path_, "changed by another program meanwhile"};
    }
    if (errno == EINVAL || errno == ENOSYS) {
        if (::renameat(folder, temporary, folder, name_.c_str()) == 0) {
            temporary_.keep();
            return {};
        }
    }
    std::string why = reason_of(errno);
    if (options_.keep_temporary_after_failed_rename) {
        temporary_.keep();
        why += "; the new content is kept in " + kept_temporary_path();
    }
    return FileError{FileError::Kind::cannot_write, path_, std::move(why)};
}

// The kept temporary file goes under the plain name of the program's temporary file, where
// the user looks for it, unless another user's file stands there.
std::string SettingsUpdate::kept_temporary_path() {
    const int folder = lock_.folder_fd();
    const std::string plain = options_.temporary_for(name_);
    if (::renameat2(folder, temporary_.name().c_str(), folder, plain.c_str(), RENAME_NOREPLACE) ==
        0)
        return joined_path(folder_, plain);
    return temporary_.path();
}

namespace {

FileResult<> may_make_a_file_in(int folder_fd, const char* folder, const std::string& path) {
    if (::faccessat(folder_fd, folder, W_OK | X_OK, AT_EACCESS) == 0)
        return {};
    return FileError{FileError::Kind::cannot_create_temporary, path,
                     "cannot create a file in its folder: " + reason_of(errno)};
}

}  // namespace

FileResult<> may_replace(const OpenedFile& file, const std::string& path) {
    if (auto writable = check_writable(file.fd.get(), file.where.folder.get(), file.where.name,
                                       file.status, path);
        !writable)
        return writable;
    return may_make_a_file_in(file.where.folder.get(), ".", path);
}

FileResult<> may_create(const std::string& path) {
    return may_make_a_file_in(AT_FDCWD, folder_of(path).c_str(), path);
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
    const std::string folder_path = folder_of(path);
    const std::string name = name_in_folder(path);
    FolderLock lock;
    if (auto locked = lock.lock(folder_path, path, wait); !locked)
        return locked;
    const int folder_fd = lock.folder_fd();
    auto exists = [&] { return FileError{FileError::Kind::exists, path, reason_of(EEXIST)}; };
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return exists();
    const std::string start = replacement_path_for(name);
    remove_own_leftover(folder_fd, start);
    TemporaryFile temporary;
    if (auto created = temporary.create(folder_fd, start, folder_path, 0666); !created)
        return created;
    temporary.write(content);
    auto failure = [&](int error) {
        return FileError{FileError::Kind::cannot_write, path, reason_of(error)};
    };
    if (!temporary.finish())
        return failure(temporary.error());
    // A file that appeared meanwhile is not overwritten; where the file system cannot rename
    // without replacing, the plain rename under the lock has to do.
    const char* made = temporary.name().c_str();
    if (::renameat2(folder_fd, made, folder_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return exists();
        if (errno != EINVAL && errno != ENOSYS)
            return failure(errno);
        if (::renameat(folder_fd, made, folder_fd, name.c_str()) != 0)
            return failure(errno);
    }
    temporary.keep();
    ::fsync(folder_fd);
    return {};
}

}  // namespace zk
