/*
 * Keeps a 64-bit count of nanoseconds in a temporary file that is mapped shared, so that a store
 * here reaches a program already running with the same file mapped. The file's path has to be in
 * the program's environment before it starts; the shift can then grow while it runs. When the
 * set-up fails, the test is marked as failed and advancing does nothing.
 */
#include "testing/clock_shift.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace zk::harness {

namespace {

// Sets name in the options' environment to value, or appends value to what stands there
// (or in the test's own environment) with the separator.
void add_to_variable(Options& options, const std::string& name, const std::string& value,
                     char separator) {
    const auto given = std::find_if(options.env.begin(), options.env.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    if (given != options.env.end()) {
        given->second += separator + value;
        return;
    }
    const char* inherited = std::getenv(name.c_str());
    // The new entry starts with the inherited value, which it would otherwise hide: an inherited
    // "a" with ':' gives "a:" and then value. Unset or empty, it adds no separator.
    options.env.emplace_back(
        name, inherited && *inherited ? std::string(inherited) + separator + value : value);
}

}  // namespace

ClockShift::ClockShift() {
    std::string pattern = ::testing::TempDir() + "clock_shift_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        ADD_FAILURE() << "cannot make the clock's file " << pattern;
        return;
    }
    path_ = pattern;
    // Readable by the programs that a test runs as another user.
    ::fchmod(fd, 0644);
    void* page = MAP_FAILED;
    // Growing the empty file fills it with zeros, a shift of 0; touching a mapping of an empty
    // file would raise SIGBUS.
    if (::ftruncate(fd, sizeof(std::int64_t)) == 0)
        page = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (page == MAP_FAILED)
        ADD_FAILURE() << "cannot map the clock's file " << path_;
    else
        shift_nanoseconds_ = static_cast<std::int64_t*>(page);
}

ClockShift::~ClockShift() {
    if (shift_nanoseconds_ != nullptr)
        ::munmap(shift_nanoseconds_, sizeof(std::int64_t));
    if (!path_.empty())
        ::unlink(path_.c_str());
}

void ClockShift::add_to(Options& options) const {
    add_to_variable(options, "LD_PRELOAD", ZK_CLOCK_SHIFT_LIBRARY, ':');
    add_to_variable(options, "ASAN_OPTIONS", "verify_asan_link_order=0", ':');
    options.env.emplace_back("ZK_CLOCK_SHIFT_FILE", path_);
}

void ClockShift::add_to_environment() const {
    Options options;
    add_to(options);
    for (const auto& [name, value] : options.env)
        ::setenv(name.c_str(), value.c_str(), 1);
}

void ClockShift::advance(std::chrono::milliseconds by) {
    if (shift_nanoseconds_ == nullptr)
        return;
    // Load and store are two steps, so two threads advancing at once could lose one shift. Shifts
    // add up: 1000 ms twice gives 2'000'000'000.
    const std::int64_t shift = __atomic_load_n(shift_nanoseconds_, __ATOMIC_RELAXED) +
                               std::chrono::nanoseconds(by).count();
    __atomic_store_n(shift_nanoseconds_, shift, __ATOMIC_RELEASE);
}

}  // namespace zk::harness
