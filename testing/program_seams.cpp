#include "testing/program_seams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zk::harness {

namespace {

void close_both(int (&ends)[2]) {
    for (int& end : ends) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

void close_one(int& end) {
    if (end >= 0)
        ::close(end);
    end = -1;
}

// Appends value to the variable with the separator (or sets it).
void add_to_variable(const char* name, const std::string& value, char separator) {
    const char* given = std::getenv(name);
    const std::string now = given && *given ? std::string(given) + separator + value : value;
    ::setenv(name, now.c_str(), 1);
}

}  // namespace

ProgramSeams::~ProgramSeams() {
    close_both(tell_);
    close_both(go_);
}

ProgramSeams& ProgramSeams::without_locks() {
    no_locks_ = true;
    return *this;
}

ProgramSeams& ProgramSeams::failing_allocations_from(std::size_t bytes) {
    failing_from_ = bytes;
    return *this;
}

ProgramSeams& ProgramSeams::pausing(Pause at) {
    pause_ = at;
    if (at != Pause::nowhere && (::pipe2(tell_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0))
        ADD_FAILURE() << "no pipe for the pause";
    return *this;
}

void ProgramSeams::in_child() const {
    add_to_variable("LD_PRELOAD", ZK_PROGRAM_SEAMS_LIBRARY, ':');
    // A sanitized program takes a library loaded before the sanitizer's runtime.
    add_to_variable("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
    if (no_locks_)
        ::setenv("ZK_SEAM_NO_LOCKS", "1", 1);
    if (failing_from_ != 0)
        ::setenv("ZK_SEAM_ALLOCATIONS_FROM", std::to_string(failing_from_).c_str(), 1);
    if (pause_ != Pause::nowhere) {
        // The program's ends stay open across the exec.
        ::fcntl(tell_[1], F_SETFD, 0);
        ::fcntl(go_[0], F_SETFD, 0);
        const std::string pause = std::string(pause_ == Pause::at_sync ? "sync" : "exchange") +
                                  ":" + std::to_string(tell_[1]) + ":" + std::to_string(go_[0]);
        ::setenv("ZK_SEAM_PAUSE", pause.c_str(), 1);
    }
}

void ProgramSeams::started() {
    close_one(tell_[1]);
    close_one(go_[0]);
}

bool ProgramSeams::paused(std::chrono::milliseconds within) {
    if (tell_[0] < 0)
        return false;
    pollfd told{tell_[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&told, 1, static_cast<int>(within.count())) == 1 &&
           ::read(tell_[0], &byte, 1) == 1;
}

void ProgramSeams::resume() {
    const char byte = 'g';
    if (go_[1] >= 0 && ::write(go_[1], &byte, 1) != 1)
        ADD_FAILURE() << "cannot let the program go on";
    close_one(go_[1]);
}

}  // namespace zk::harness
