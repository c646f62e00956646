// A clock that a test moves ahead under a built program, so that the program's fixed delays
// (the pause after a wrong password, the notice that another program holds the folder) are
// over without the test waiting them out.
//
// The program runs with a small library preloaded (clock_shift_preload.cpp) that adds the
// shift to what its monotonic clocks read; the shift lives in a file of the test's, which
// the library maps. The program's sleeps and polls are not shortened: a pass of the saver
// still takes its 40 ms. A program that cannot load the library (another user who cannot
// read it) runs on the real clock, and the test then waits the delay out after all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "testing/pty_screen.h"

namespace zk::harness {

class ClockShift {
  public:
    ClockShift();  // a shift of nothing yet, in a new file
    ~ClockShift();
    ClockShift(const ClockShift&) = delete;
    ClockShift& operator=(const ClockShift&) = delete;

    // What the program's environment needs: the preload, the file, and for a sanitized
    // program the leave to have a library loaded before the sanitizer's runtime.
    void add_to(Options& options) const;
    // The same in this process's own environment, for a child about to start the program.
    void add_to_environment() const;
    // From now on the program's clocks read that much later again.
    void advance(std::chrono::milliseconds by);

  private:
    std::string path_;
    std::int64_t* shift_nanoseconds_ = nullptr;  // the file, mapped
};

}  // namespace zk::harness
