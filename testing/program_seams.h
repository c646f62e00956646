// A built program let down by its system, or held at one moment while another program acts,
// as a test arranges it: flock(2) failing as on a file system without locks, every allocation
// from a size on failing, or a pause at the first sync of a regular file (the new file,
// complete, before the checks) or at the first exchange of two names (after them). A library
// preloaded under the program does it (program_seams_preload.cpp); the test starts the
// program in a child of its own and calls in_child() there before the exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zk::harness {

class ProgramSeams {
  public:
    enum class Pause { nowhere, at_sync, at_exchange };

    ProgramSeams() = default;
    ~ProgramSeams();
    ProgramSeams(const ProgramSeams&) = delete;
    ProgramSeams& operator=(const ProgramSeams&) = delete;

    ProgramSeams& without_locks();
    ProgramSeams& failing_allocations_from(std::size_t bytes);
    ProgramSeams& pausing(Pause at);

    // In the child, before the exec: the preload and what it is to do, in the environment.
    void in_child() const;
    // In the test, once the child runs.
    void started();
    // Whether the program stands at the pause (it is waited for that long).
    bool paused(std::chrono::milliseconds within = std::chrono::seconds(20));
    // Lets it go on.
    void resume();

  private:
    bool no_locks_ = false;
    std::size_t failing_from_ = 0;
    Pause pause_ = Pause::nowhere;
    int tell_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};

}  // namespace zk::harness
