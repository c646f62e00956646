#include "settings/file_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "settings/file_open.h"

namespace zk {

namespace {

// The mappings watched for SIGBUS. A signal handler can only reach what stands at a fixed
// place, so this is the one table of the process; it holds what a FileBytes puts in it and
// nothing while none is mapped, so no test has to set it up or clear it.
struct Watched {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};  // 0: a free place
    std::atomic<bool> cut_short{false};
};
constexpr int most_watched = 16;
Watched watched[most_watched];
std::atomic<std::uintptr_t> page_size{4096};

std::mutex watch_mutex;  // taking and freeing places, and the handler's setting-up
int watching = 0;
struct sigaction earlier_action {};

// A byte of a watched mapping whose page the file no longer has: the page becomes a page of
// zeros, and the mapping is marked. Any other SIGBUS goes to the action there was before.
void on_sigbus(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code > 0) {  // raised by a fault, not sent by a program
        for (Watched& place : watched) {
            const std::uintptr_t end = place.end.load(std::memory_order_acquire);
            if (end == 0 || at < place.begin.load(std::memory_order_relaxed) || at >= end)
                continue;
            const std::uintptr_t page = at & ~(page_size.load(std::memory_order_relaxed) - 1);
            void* zeros = ::mmap(reinterpret_cast<void*>(page), page_size.load(), PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros != MAP_FAILED) {
                place.cut_short.store(true, std::memory_order_relaxed);
                errno = saved_errno;
                return;
            }
        }
    }
    // Not a page of ours: the earlier action takes it, as the fault comes again (or the
    // signal, sent by a program, is raised again) once this handler returns.
    ::sigaction(SIGBUS, &earlier_action, nullptr);
    if (info->si_code <= 0)
        ::raise(signal);
    errno = saved_errno;
}

// A place for the mapping, the handler set up with the first one; -1 when every place is
// taken.
int watch(const void* begin, std::size_t size) {
    std::lock_guard lock(watch_mutex);
    for (int i = 0; i < most_watched; ++i) {
        if (watched[i].end.load() != 0)
            continue;
        if (watching == 0) {
            page_size.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
            struct sigaction action {};
            action.sa_sigaction = on_sigbus;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            if (::sigaction(SIGBUS, &action, &earlier_action) != 0)
                return -1;
        }
        ++watching;
        watched[i].cut_short.store(false);
        watched[i].begin.store(reinterpret_cast<std::uintptr_t>(begin));
        watched[i].end.store(reinterpret_cast<std::uintptr_t>(begin) + size,
                             std::memory_order_release);
        return i;
    }
    return -1;
}

// Before the mapping goes: its addresses may be another mapping's next.
void unwatch(int place) {
    std::lock_guard lock(watch_mutex);
    watched[place].end.store(0, std::memory_order_release);
    if (--watching == 0)
        ::sigaction(SIGBUS, &earlier_action, nullptr);
}

// Reads size bytes (or to the end of the file) into memory that is not zero-filled first.
bool read_into(int fd, std::size_t size, std::unique_ptr<char[]>& buffer, std::size_t& used) {
    buffer = std::make_unique_for_overwrite<char[]>(size);
    used = 0;
    while (used < size) {
        const ssize_t n = ::pread(fd, buffer.get() + used, size - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileBytes::FileBytes(std::string text) : text_(std::move(text)) {
    data_ = text_.data();
    size_ = text_.size();
}

FileBytes::~FileBytes() {
    release();
}

FileBytes::FileBytes(FileBytes&& other) noexcept {
    *this = std::move(other);
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this == &other)
        return *this;
    release();
    const bool own_text =
        other.data_ == other.text_.data() && other.mapping_ == nullptr && other.buffer_ == nullptr;
    text_ = std::move(other.text_);
    buffer_ = std::move(other.buffer_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    file_ = std::move(other.file_);
    opened_ = other.opened_;
    watch_ = std::exchange(other.watch_, -1);
    size_ = std::exchange(other.size_, 0);
    data_ = own_text ? text_.data() : std::exchange(other.data_, nullptr);
    other.data_ = nullptr;
    return *this;
}

void FileBytes::release() {
    if (mapping_ != nullptr) {
        if (watch_ >= 0)
            unwatch(watch_);
        ::munmap(mapping_, size_);
    }
    mapping_ = nullptr;
    watch_ = -1;
    file_.reset();
    buffer_.reset();
    text_.clear();
    data_ = nullptr;
    size_ = 0;
}

bool FileBytes::cut_short_seen() const {
    return watch_ >= 0 && watched[watch_].cut_short.load(std::memory_order_relaxed);
}

bool FileBytes::cut_short() const {
    if (watch_ < 0)
        return false;
    // A page of it lost while it was read here, or (what only the kernel saw, as it wrote
    // from the mapping) the file is shorter now.
    struct stat now {};
    return watched[watch_].cut_short.load() ||
           (::fstat(file_.get(), &now) == 0 && static_cast<std::size_t>(now.st_size) < size_);
}

FileBytes::State FileBytes::state() const {
    if (cut_short())
        return State::cut_short;
    if (!file_.valid())
        return State::as_read;
    struct stat now {};
    if (::fstat(file_.get(), &now) != 0)
        return State::changed;
    if (static_cast<std::uint64_t>(now.st_size) < size_)
        return State::cut_short;
    const bool same = now.st_size == opened_.st_size &&
                      now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec &&
                      now.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
                      now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
    return same ? State::as_read : State::changed;
}

FileResult<FileBytes> FileBytes::of_file(int fd, const struct stat& opened,
                                         const std::string& path) {
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    // A mapping takes address space, not memory: the page cache holds its bytes.
    const MemoryRoom room = memory_room();
    if (size > room.address_space)
        return too_large(path, size);
    FileBytes bytes;
    bytes.file_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    bytes.opened_ = opened;
    if (size == 0)
        return bytes;
    const auto length = static_cast<std::size_t>(size);
    void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
        const int place = watch(mapping, length);
        if (place >= 0) {
            ::madvise(mapping, length, MADV_SEQUENTIAL);
            bytes.mapping_ = mapping;
            bytes.watch_ = place;
            bytes.data_ = static_cast<const char*>(mapping);
            bytes.size_ = length;
            return bytes;
        }
        // Unwatched, a cut would end the program: read it instead.
        ::munmap(mapping, length);
    }
    if (size > std::min(room.memory, room.address_space))
        return too_large(path, size);
    std::size_t used = 0;
    try {
        if (!read_into(fd, length, bytes.buffer_, used))
            return FileError{FileError::Kind::cannot_open, path, reason_of(errno)};
    } catch (const std::bad_alloc&) {
        return FileError{FileError::Kind::cannot_open, path, "out of memory"};
    }
    bytes.data_ = bytes.buffer_.get();
    bytes.size_ = used;
    return bytes;
}

FileError changed_while_read(FileBytes::State state, const std::string& path) {
    return FileError{FileError::Kind::cannot_open, path,
                     state == FileBytes::State::cut_short ? "cut short while it was read"
                                                          : "changed while it was read"};
}

FileResult<FileBytes> read_settings_bytes(const std::string& path) {
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    return FileBytes::of_file(file->fd.get(), file->status, path);
}

}  // namespace zk
