#include "settings/file_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "settings/file_calls.h"
#include "settings/file_open.h"
#include "settings/naming.h"

namespace zk {

namespace {

// Large enough that a write(2) costs little against the bytes it carries.
constexpr std::size_t write_buffer_size = std::size_t{1} << 18;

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
    const std::uint64_t fallback =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40);
    std::string part;
    for (std::size_t i = 0; i < unguessable_size; ++i) {
        const unsigned value = i < got ? random[i] : static_cast<unsigned>(fallback >> (i * 8));
        part += letters[value % (sizeof letters - 1)];
    }
    return part;
}

// --- the names that the ending signals remove ---

// A signal handler can only reach what stands at a fixed place: this is the one table of
// the process. It holds a place while a temporary file has a name and nothing otherwise, and
// the handler is there only while it holds one, so no test has to set it up or clear it.
struct NamedPlace {
    std::atomic<int> folder{-1};  // -1: a free place
    char name[NAME_MAX + 1] = {};
};
constexpr int most_named = 16;
NamedPlace named[most_named];

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::mutex named_mutex;  // taking and freeing places, and the handler's setting-up
int named_count = 0;
struct sigaction earlier_actions[NSIG];
bool taken[NSIG];

std::atomic<int> waiting{0};         // EndingSignalsWait alive
std::atomic<int> signal_waiting{0};  // one that came meanwhile

void remove_named_now() noexcept {
    for (NamedPlace& place : named) {
        const int folder = place.folder.exchange(-1);
        if (folder >= 0)
            ::unlinkat(folder, place.name, 0);
    }
}

// The names go, and the signal takes the course it had before.
void end_with(int sig) noexcept {
    remove_named_now();
    ::sigaction(sig, &earlier_actions[sig], nullptr);
    ::raise(sig);
}

void on_ending_signal(int sig) {
    const int saved_errno = errno;
    if (waiting.load() > 0)
        signal_waiting.store(sig);
    else
        end_with(sig);  // raised again: it ends the program once the handler returns
    errno = saved_errno;
}

void take_ending_signals() {
    for (const int sig : ending_signals) {
        struct sigaction current {};
        // A signal that is ignored (nohup) stays so.
        if (::sigaction(sig, nullptr, &current) != 0 ||
            ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN))
            continue;
        struct sigaction mine {};
        mine.sa_handler = on_ending_signal;
        mine.sa_flags = SA_RESTART;
        sigemptyset(&mine.sa_mask);
        for (const int other : ending_signals)
            sigaddset(&mine.sa_mask, other);
        earlier_actions[sig] = current;
        taken[sig] = ::sigaction(sig, &mine, nullptr) == 0;
    }
}

void give_back_ending_signals() {
    for (const int sig : ending_signals) {
        if (taken[sig])
            ::sigaction(sig, &earlier_actions[sig], nullptr);
        taken[sig] = false;
    }
}

int register_name(int folder_fd, const std::string& name) {
    if (name.size() > NAME_MAX)
        return -1;
    std::lock_guard lock(named_mutex);
    for (int i = 0; i < most_named; ++i) {
        if (named[i].folder.load() >= 0)
            continue;
        std::memcpy(named[i].name, name.c_str(), name.size() + 1);
        if (named_count++ == 0)
            take_ending_signals();
        named[i].folder.store(folder_fd);
        return i;
    }
    return -1;
}

void unregister_name(int place) {
    if (place < 0)
        return;
    std::lock_guard lock(named_mutex);
    named[place].folder.store(-1);
    if (--named_count == 0)
        give_back_ending_signals();
}

// The place of a name in the table, found by its folder and text.
int place_of(int folder_fd, const std::string& name) {
    std::lock_guard lock(named_mutex);
    for (int i = 0; i < most_named; ++i) {
        if (named[i].folder.load() == folder_fd && name == named[i].name)
            return i;
    }
    return -1;
}

// Holds the ending signals back in this thread for a moment: a name made and put in the
// table at once, so that no signal comes between. Those that came meanwhile come when it
// ends, and find the name in the table.
class EndingSignalsHeldBack {
  public:
    EndingSignalsHeldBack() {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int sig : ending_signals)
            sigaddset(&ending, sig);
        ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeldBack() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeldBack(const EndingSignalsHeldBack&) = delete;
    EndingSignalsHeldBack& operator=(const EndingSignalsHeldBack&) = delete;

  private:
    sigset_t before_;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A nameless file can be linked by a program that may not link any descriptor (only a
// privileged one may use AT_EMPTY_PATH) through its name in /proc.
std::string proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool can_be_linked(int fd, const struct stat& made) {
    if (::geteuid() == 0)
        return true;
    struct stat through_proc {};
    return ::stat(proc_path(fd).c_str(), &through_proc) == 0 && same_file(through_proc, made);
}

}  // namespace

// The handler is there while a name is in the table or a wait is on.
void hold_the_handler() {
    std::lock_guard lock(named_mutex);
    if (named_count++ == 0)
        take_ending_signals();
}

void let_go_of_the_handler() {
    std::lock_guard lock(named_mutex);
    if (--named_count == 0)
        give_back_ending_signals();
}

EndingSignalsWait::EndingSignalsWait() {
    hold_the_handler();
    waiting.fetch_add(1);
}

EndingSignalsWait::~EndingSignalsWait() {
    if (waiting.fetch_sub(1) == 1) {
        if (const int sig = signal_waiting.exchange(0); sig != 0)
            end_with(sig);
    }
    let_go_of_the_handler();
}

NameRemovedAtAnEnd::NameRemovedAtAnEnd(int folder_fd, const std::string& name)
    : place_(register_name(folder_fd, name)) {}

NameRemovedAtAnEnd::~NameRemovedAtAnEnd() {
    unregister_name(place_);
}

// --- the temporary file ---

TemporaryFile::~TemporaryFile() {
    discard();
}

std::string TemporaryFile::path() const {
    return joined_path(folder_path_, name_.empty() ? start_ : name_);
}

void TemporaryFile::take_name(std::string name) {
    name_ = std::move(name);
    registered_ = register_name(folder_fd_, name_) >= 0;
}

void TemporaryFile::let_go() {
    if (registered_)
        unregister_name(place_of(folder_fd_, name_));
    registered_ = false;
    name_.clear();
    fd_.reset();
}

int TemporaryFile::discard() {
    fd_.reset();
    int error = 0;
    if (!name_.empty() && still_in_place()) {
        while (file_calls().unlink_at(folder_fd_, name_.c_str()) != 0) {
            if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    if (registered_)
        unregister_name(place_of(folder_fd_, name_));
    registered_ = false;
    name_.clear();
    return error;
}

FileResult<> TemporaryFile::create(int folder_fd, const std::string& name_start,
                                   const std::string& folder_path, mode_t mode) {
    folder_fd_ = folder_fd;
    start_ = name_start;
    folder_path_ = folder_path;
    FileCalls& calls = file_calls();
    auto failure = [&](std::string why) {
        return FileError{FileError::Kind::cannot_create_temporary, path(), std::move(why)};
    };
    fd_.reset(calls.open_at(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.valid()) {
        if (calls.status(fd_.get(), &made_) != 0)
            return failure("cannot look at its new file: " + reason_of(errno));
        if (!can_be_linked(fd_.get(), made_))
            fd_.reset();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT && errno != EINVAL) {
        // The file system has nameless files, but no room or no right for one.
        return failure("cannot create a file in its folder: " + reason_of(errno));
    }
    // Without nameless files: a unique name, made exclusively.
    for (int attempt = 0; !fd_.valid() && attempt < 16; ++attempt) {
        const std::string name = unique_temporary_name(name_start, unguessable_part());
        EndingSignalsHeldBack held_back;
        fd_.reset(calls.open_at(folder_fd_, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_.valid()) {
            take_name(name);
            break;
        }
        if (errno != EEXIST)
            return failure("cannot create a file in its folder: " + reason_of(errno));
    }
    if (!fd_.valid())
        return failure("cannot create a file in its folder: " + reason_of(EEXIST));
    if (!name_.empty() && calls.status(fd_.get(), &made_) != 0) {
        const int error = errno;
        // Made, but not to be used: it goes again.
        struct stat there {};
        fd_.reset();
        if (::fstatat(folder_fd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_uid == ::geteuid() && S_ISREG(there.st_mode) && there.st_size == 0)
            ::unlinkat(folder_fd_, name_.c_str(), 0);
        let_go();
        return failure("cannot look at its new file: " + reason_of(error));
    }
    error_ = 0;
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
    FileCalls& calls = file_calls();
    while (error_ == 0 && !bytes.empty()) {
        const ssize_t n = calls.write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error_ = errno;
        else if (n == 0)
            error_ = EIO;
        else
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TemporaryFile::copy_from(int from, std::uint64_t offset, std::uint64_t length) {
    write_out(buffer_);
    buffer_.clear();
    FileCalls& calls = file_calls();
    auto at = static_cast<off_t>(offset);
    bool in_kernel = true;
    while (error_ == 0 && length > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = -1;
        if (in_kernel) {
            n = calls.copy_range(from, &at, fd_.get(), piece);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                in_kernel = false;
                continue;
            }
        } else {
            // Where the kernel cannot copy between the two: read and write.
            char block[1 << 16];
            n = ::pread(from, block, std::min(piece, sizeof block), at);
            if (n > 0) {
                write_out(std::string_view(block, static_cast<std::size_t>(n)));
                if (error_ != 0)
                    return;
                at += n;
            }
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
    while (error_ == 0 && file_calls().sync(fd_.get()) != 0) {
        if (errno != EINTR)
            error_ = errno;
    }
    return error_ == 0;
}

int TemporaryFile::link_as(const std::string& name) {
    FileCalls& calls = file_calls();
    const int linked = ::geteuid() == 0
                           ? calls.link_at(fd_.get(), "", folder_fd_, name.c_str(), AT_EMPTY_PATH)
                           : calls.link_at(AT_FDCWD, proc_path(fd_.get()).c_str(), folder_fd_,
                                           name.c_str(), AT_SYMLINK_FOLLOW);
    return linked == 0 ? 0 : errno;
}

int TemporaryFile::name_it() {
    if (!name_.empty())
        return 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = unique_temporary_name(start_, unguessable_part());
        EndingSignalsHeldBack held_back;
        const int error = link_as(name);
        if (error == 0) {
            take_name(std::move(name));
            return 0;
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

bool TemporaryFile::still_in_place() const {
    struct stat now {};
    return !name_.empty() &&
           file_calls().status_at(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(now, made_);
}

int TemporaryFile::close() {
    return fd_.close() ? 0 : errno;
}

// --- what earlier runs left ---

namespace {

// Calls fn(name) for every name of the folder; false when the folder cannot be read.
template <class Function>
bool for_each_name(int folder_fd, Function&& fn) {
    const int copy = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return false;
    DIR* folder = ::fdopendir(copy);
    if (folder == nullptr) {
        ::close(copy);
        return false;
    }
    while (const dirent* entry = ::readdir(folder))
        fn(std::string_view(entry->d_name));
    ::closedir(folder);
    return true;
}

void remove_if_own(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (st.st_uid == ::geteuid() && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        ::unlinkat(folder_fd, name.c_str(), 0);
}

}  // namespace

std::vector<std::string> clear_leftovers(int folder_fd, const std::string& name) {
    std::vector<std::string> leftovers;
    std::vector<std::string> kept;
    const bool listed = for_each_name(folder_fd, [&](std::string_view entry) {
        if (is_temporary_of(entry, name))
            leftovers.emplace_back(entry);
        else if (is_kept_edit_of(entry, name))
            kept.emplace_back(entry);
    });
    // A folder that may not be read: its plain names at least.
    if (!listed)
        leftovers = {temporary_path_for(name), replacement_path_for(name)};
    for (const std::string& leftover : leftovers)
        remove_if_own(folder_fd, leftover);
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<std::string> kept_edits_in(int folder_fd, const std::string& name) {
    std::vector<std::string> kept;
    for_each_name(folder_fd, [&](std::string_view entry) {
        if (is_kept_edit_of(entry, name))
            kept.emplace_back(entry);
    });
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace zk
