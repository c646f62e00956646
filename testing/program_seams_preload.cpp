// Preloaded under a built program (LD_PRELOAD) by the tests that make the system let it down
// where no seam of the program reaches, or hold it at one moment while another program acts
// (program_seams.h): flock(2) failing as on a file system without locks, every allocation from
// a size on failing, a pause at the first sync of a regular file or at the first exchange of
// two names. Without its variables the calls are the system's.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum class PauseAt { nothing, sync, exchange };

bool no_locks = false;
std::size_t failing_from = 0;  // 0: no allocation fails
PauseAt pause_at = PauseAt::nothing;
int tell_fd = -1;  // written once the program stands at the pause
int go_fd = -1;    // read before it goes on
std::atomic<bool> paused{false};

// Before the program runs: ZK_SEAM_NO_LOCKS=1, ZK_SEAM_ALLOCATIONS_FROM=BYTES,
// ZK_SEAM_PAUSE=sync:TELL:GO or exchange:TELL:GO (descriptors it inherited).
[[gnu::constructor]] void set_up() {
    if (const char* locks = std::getenv("ZK_SEAM_NO_LOCKS"))
        no_locks = std::strcmp(locks, "1") == 0;
    if (const char* from = std::getenv("ZK_SEAM_ALLOCATIONS_FROM"))
        failing_from = std::strtoull(from, nullptr, 10);
    if (const char* pause = std::getenv("ZK_SEAM_PAUSE")) {
        char at[16] = {};
        if (std::sscanf(pause, "%15[a-z]:%d:%d", at, &tell_fd, &go_fd) == 3)
            pause_at = std::strcmp(at, "sync") == 0       ? PauseAt::sync
                       : std::strcmp(at, "exchange") == 0 ? PauseAt::exchange
                                                          : PauseAt::nothing;
    }
}

// The first time only: says so, and waits until the test lets it go on.
void pause_here(PauseAt at) {
    if (pause_at != at || paused.exchange(true))
        return;
    const int saved_errno = errno;
    char byte = 'p';
    while (::write(tell_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    while (::read(go_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

void* allocated(std::size_t size) {
    if (failing_from != 0 && size >= failing_from)
        throw std::bad_alloc();
    for (;;) {
        if (void* p = std::malloc(size == 0 ? 1 : size))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
    if (no_locks) {
        errno = ENOLCK;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

extern "C" int fsync(int fd) {
    struct stat status {};
    if (pause_at == PauseAt::sync && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        pause_here(PauseAt::sync);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to,
                         unsigned flags) noexcept {
    if ((flags & RENAME_EXCHANGE) != 0)
        pause_here(PauseAt::exchange);
    return static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
}

// The program's allocations, all of a kind with their release (a sanitizer's own would not
// take these back).
void* operator new(std::size_t size) {
    return allocated(size);
}
void* operator new[](std::size_t size) {
    return allocated(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocated(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
