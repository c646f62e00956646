#include "settings/file_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "settings/file_access.h"
#include "settings/file_calls.h"

namespace zk {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_content_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A write that put the modification time back still moved the change time; the exchange
// moves it too, so it counts only before.
bool same_change_time(const struct stat& a, const struct stat& b) {
    return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string whole_seconds(milliseconds duration) {
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

FileError changed_meanwhile(const std::string& path) {
    return FileError{FileError::Kind::changed, path, "changed by another program meanwhile"};
}

// Makes the replacement last across a crash: a failure leaves the change in place, but says
// that it may not survive a power loss. A file system that cannot sync a folder has nothing
// more to do.
FileResult<> sync_folder(int folder_fd, const std::string& path) {
    while (file_calls().sync(folder_fd) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EINVAL || errno == ENOTSUP)
            return {};
        return FileError{FileError::Kind::unsynced, path,
                         "the change is in place but may not survive a power loss: its folder "
                         "cannot be synced: " +
                             reason_of(errno)};
    }
    return {};
}

// Removes a name, going on after EINTR: 0 or the error.
int remove_name(int folder_fd, const std::string& name) {
    while (file_calls().unlink_at(folder_fd, name.c_str()) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Tells each edit kept beside the file.
void tell_kept_edits(const std::vector<std::string>& kept, const std::string& folder_path,
                     const std::string& path, const std::function<void(const std::string&)>& note) {
    if (!note)
        return;
    for (const std::string& name : kept)
        note("an edit of " + path + " kept after a failed save is in " +
             joined_path(folder_path, name));
}

}  // namespace

// --- the folder lock ---

FileResult<> FolderLock::lock(int folder_fd, const std::string& path, const LockWait& wait) {
    locked_ = false;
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
        if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return {};
        }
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

// --- one read-modify-replace ---

FileResult<> SettingsUpdate::open(const std::string& path, const LockWait& wait) {
    path_ = path;
    note_ = wait.note;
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
        // Under the lock a leftover of the user's own belongs to no running program.
        if (lock.locked())
            tell_kept_edits(clear_leftovers(lock.folder_fd(), name_), folder_, path_, note_);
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
    options_ = options;
    const std::string start = options_.temporary_for(name_);
    if (auto replaceable = check_replaceable(file_.get(), lock_.folder_fd(), name_, status_, path_,
                                             joined_path(folder_, start));
        !replaceable)
        return replaceable;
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

void SettingsUpdate::tell(const std::string& note) const {
    if (note_ && !note.empty())
        note_(note);
}

FileResult<> SettingsUpdate::commit() {
    auto replaced = finish_and_replace();
    if (!replaced && replaced.error().kind != FileError::Kind::unsynced)
        return left_behind(replaced.error());
    tell(owner_note_);
    // The other names of the old file still stand for it.
    if (status_.st_nlink > 1)
        tell(path_ + " had " + std::to_string(status_.st_nlink) +
             " names; the others keep the old content");
    return replaced;
}

// Whatever failed, the temporary file goes now, while the folder is still locked; where it
// cannot, the message says where it is.
FileError SettingsUpdate::left_behind(FileError error) {
    const std::string where = temporary_.path();
    const bool named = !temporary_.nameless();
    if (const int failed = temporary_.discard(); failed != 0 && named)
        error.reason += "; its new content is left in " + where + " (" + reason_of(failed) +
                        "), which the next run removes";
    return error;
}

FileResult<> SettingsUpdate::finish_and_replace() {
    auto failure = [&](int error) {
        return FileError{FileError::Kind::cannot_write, path_, reason_of(error)};
    };
    if (temporary_.error() == 0) {
        auto carried = carry_over(temporary_.fd(), file_.get(), status_, path_);
        if (!carried)
            return carried.error();
        owner_note_ = std::move(*carried);
    }
    if (!temporary_.finish())
        return failure(temporary_.error());
    if (auto unchanged = still_as_read(); !unchanged)
        return unchanged;
    // The nameless file gets its name only now, right before it takes the file's place.
    if (const int error = temporary_.name_it(); error != 0)
        return failure(error);
    if (const int error = temporary_.close(); error != 0)
        return failure(error);
    if (!temporary_.still_in_place())
        return FileError{FileError::Kind::changed, path_,
                         "another program took " + temporary_.path() + " meanwhile"};
    {
        // From the exchange to the removal of the old file an ending signal waits.
        EndingSignalsWait signals_wait;
        if (auto swapped = swap_in(); !swapped)
            return swapped;
    }
    return sync_folder(lock_.folder_fd(), path_);
}

// The file read must be the file replaced: nobody may have put another in its place or
// written it meanwhile.
FileResult<> SettingsUpdate::still_as_read() {
    FileCalls& calls = file_calls();
    struct stat in_place {};
    struct stat now {};
    if (calls.status_at(lock_.folder_fd(), name_.c_str(), &in_place, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return changed_meanwhile(path_);
        return FileError{FileError::Kind::cannot_write, path_, reason_of(errno)};
    }
    if (calls.status(file_.get(), &now) != 0)
        return FileError{FileError::Kind::cannot_write, path_, reason_of(errno)};
    if (!same_file(in_place, status_) || !same_content_state(now, status_) ||
        !same_change_time(now, status_))
        return changed_meanwhile(path_);
    return {};
}

// The new file takes the old one's place by an exchange of the two names, so that what was
// swapped out can be checked: only when it is the file that was read is it removed; anything
// else goes back where it was. A file system without the exchange gets a plain rename, after
// the same checks.
FileResult<> SettingsUpdate::swap_in() {
    FileCalls& calls = file_calls();
    const int folder = lock_.folder_fd();
    const std::string temporary = temporary_.name();
    if (calls.rename_at(folder, temporary.c_str(), folder, name_.c_str(), RENAME_EXCHANGE) == 0)
        return check_what_came_back();
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        if (calls.rename_at(folder, temporary.c_str(), folder, name_.c_str(), 0) == 0) {
            temporary_.let_go();
            return {};
        }
        error = errno;
    }
    return exchange_failed(error);
}

// The exchange failed: the new content is kept for the user, or it goes.
FileError SettingsUpdate::exchange_failed(int error) {
    std::string why = reason_of(error);
    if (options_.keep_temporary_after_failed_rename) {
        const int folder = lock_.folder_fd();
        const std::string kept_start = kept_edit_name(name_, std::time(nullptr));
        for (int n = 1; n < 100; ++n) {
            const std::string kept = n == 1 ? kept_start : kept_start + "-" + std::to_string(n);
            if (file_calls().rename_at(folder, temporary_.name().c_str(), folder, kept.c_str(),
                                       RENAME_NOREPLACE) == 0) {
                temporary_.let_go();
                return FileError{
                    FileError::Kind::cannot_write, path_,
                    why + "; the new content is kept in " + joined_path(folder_, kept)};
            }
            if (errno != EEXIST)
                break;
        }
    }
    return FileError{FileError::Kind::cannot_write, path_, std::move(why)};
}

// After the exchange the new file stands at the file's name and what came back at the
// temporary name: the file that was read, unchanged, is removed; anything else, or what
// cannot be looked at, gets its name back.
FileResult<> SettingsUpdate::check_what_came_back() {
    FileCalls& calls = file_calls();
    const int folder = lock_.folder_fd();
    const std::string temporary = temporary_.name();
    const std::string temporary_path = temporary_.path();
    struct stat back {};
    struct stat now {};
    const bool looked =
        calls.status_at(folder, temporary.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 &&
        calls.status(file_.get(), &now) == 0;
    const int look_error = looked ? 0 : errno;
    if (looked && same_file(back, status_) && same_content_state(now, status_)) {
        // The temporary name stands for the old file now.
        temporary_.let_go();
        if (const int error = remove_name(folder, temporary); error != 0)
            tell(path_ + ": the old content is left in " + temporary_path + ": " +
                 reason_of(error));
        return {};
    }
    const std::string what = looked
                                 ? "changed by another program meanwhile"
                                 : "cannot look at the file swapped out: " + reason_of(look_error);
    if (calls.rename_at(folder, temporary.c_str(), folder, name_.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        temporary_.let_go();
        return FileError{FileError::Kind::cannot_write, path_,
                         what + ", and it could not be swapped back: " + reason_of(error) +
                             "; the file holds the new content, and what stood there is in " +
                             temporary_path};
    }
    // Swapped back: the temporary name is the new file's again, and it goes.
    if (!looked)
        return FileError{FileError::Kind::cannot_write, path_, what + "; it was swapped back"};
    return changed_meanwhile(path_);
}

FileResult<> may_replace(const OpenedFile& file, const std::string& path,
                         const ReplaceOptions& options) {
    return check_replaceable(
        file.fd.get(), file.where.folder.get(), file.where.name, file.status, path,
        joined_path(file.where.folder_path, options.temporary_for(file.where.name)));
}

FileResult<> may_create(const std::string& path) {
    const std::string folder = folder_of(path);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return {};
    return FileError{FileError::Kind::cannot_create_temporary,
                     joined_path(folder, replacement_path_for(name_in_folder(path))),
                     "cannot create a file in its folder: " + reason_of(errno)};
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

namespace {

// Makes the file of `path` from what `fill` writes into the new file, under the lock of its
// folder; as_read is asked before the file is put in place.
template <class Fill>
FileResult<> create_file(const std::string& path, Fill&& fill,
                         const std::function<FileResult<>()>& as_read, const LockWait& wait) {
    const std::string folder_path = folder_of(path);
    const std::string name = name_in_folder(path);
    FolderLock lock;
    if (auto locked = lock.lock(folder_path, path, wait); !locked)
        return locked;
    const int folder_fd = lock.folder_fd();
    if (lock.locked())
        tell_kept_edits(clear_leftovers(folder_fd, name), folder_path, path, wait.note);
    auto exists = [&] { return FileError{FileError::Kind::exists, path, reason_of(EEXIST)}; };
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return exists();
    TemporaryFile temporary;
    if (auto created = temporary.create(folder_fd, replacement_path_for(name), folder_path, 0666);
        !created)
        return created;
    fill(temporary);
    auto failure = [&](int error) {
        return FileError{FileError::Kind::cannot_write, path, reason_of(error)};
    };
    if (!temporary.finish())
        return failure(temporary.error());
    if (as_read) {
        if (auto unchanged = as_read(); !unchanged)
            return unchanged;
    }
    if (temporary.nameless()) {
        // Linked under its own name: a file that appeared meanwhile is not overwritten.
        const int error = temporary.link_as(name);
        if (error == EEXIST)
            return exists();
        if (error != 0)
            return failure(error);
        temporary.let_go();
    } else {
        const int closed = temporary.close();
        if (closed != 0)
            return failure(closed);
        // Where the file system cannot rename without replacing, the plain rename under the
        // lock has to do.
        EndingSignalsWait signals_wait;
        FileCalls& calls = file_calls();
        const char* made = temporary.name().c_str();
        if (calls.rename_at(folder_fd, made, folder_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                return exists();
            if (errno != EINVAL && errno != ENOSYS)
                return failure(errno);
            if (calls.rename_at(folder_fd, made, folder_fd, name.c_str(), 0) != 0)
                return failure(errno);
        }
        temporary.let_go();
    }
    return sync_folder(folder_fd, path);
}

}  // namespace

FileResult<> create_file_with(const std::string& path, std::string_view content,
                              const LockWait& wait) {
    return create_file(
        path, [&](TemporaryFile& file) { file.write(content); }, {}, wait);
}

FileResult<> create_file_copying(const std::string& path, int from, std::uint64_t length,
                                 const std::function<FileResult<>()>& as_read,
                                 const LockWait& wait) {
    return create_file(
        path, [&](TemporaryFile& file) { file.copy_from(from, 0, length); }, as_read, wait);
}

std::vector<std::string> kept_edit_notes(const std::string& path) {
    std::vector<std::string> notes;
    auto where = resolve_settings_path(path);
    if (!where)
        return notes;
    tell_kept_edits(kept_edits_in(where->folder.get(), where->name), where->folder_path, path,
                    [&](const std::string& note) { notes.push_back(note); });
    return notes;
}

}  // namespace zk
