// Preloaded under a built program (LD_PRELOAD) by the tests that would otherwise wait out
// one of its fixed delays: the program's monotonic clocks run ahead of the real ones by the
// shift that the test writes into a file (clock_shift.h). Only what the program reads from
// clock_gettime moves; its sleeps and polls last as long as ever. Without the file, or
// when it cannot be read, the clocks are the real ones.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime real_clock_gettime = nullptr;
const std::int64_t* shift_nanoseconds = nullptr;  // in the file, shared with the test

ClockGettime find_real_clock_gettime() {
    return reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
}

// Before the program runs, so that no clock read (on a small task stack, in a signal
// handler) has to look anything up.
[[gnu::constructor]] void set_up() {
    real_clock_gettime = find_real_clock_gettime();
    const char* path = std::getenv("ZK_CLOCK_SHIFT_FILE");
    if (path == nullptr)
        return;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    void* page = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (page != MAP_FAILED)
        shift_nanoseconds = static_cast<const std::int64_t*>(page);
}

bool monotonic(clockid_t id) {
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
           id == CLOCK_BOOTTIME;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* time) {
    // A library set up before this one may read the clock first.
    if (real_clock_gettime == nullptr)
        real_clock_gettime = find_real_clock_gettime();
    const int result = real_clock_gettime(id, time);
    if (result != 0 || shift_nanoseconds == nullptr || !monotonic(id))
        return result;
    constexpr std::int64_t second = 1'000'000'000;
    const std::int64_t shift = __atomic_load_n(shift_nanoseconds, __ATOMIC_ACQUIRE);
    const std::int64_t nanoseconds = time->tv_nsec + shift % second;
    time->tv_sec += static_cast<time_t>(shift / second + nanoseconds / second);
    time->tv_nsec = static_cast<long>(nanoseconds % second);
    return result;
}
