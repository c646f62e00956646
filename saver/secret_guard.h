// While the saver holds a password: no core file, no dump and no tracing of the process by
// other programs of the same user, and the pages with the secrets kept out of swap.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace zk {

class SecretGuard {
  public:
    // Makes the process undumpable (PR_SET_DUMPABLE 0, which also bars ptrace and
    // /proc/PID/mem to the same user) and sets the core file limit to 0.
    SecretGuard();
    // Unlocks the pages and gives back the earlier settings. The secrets must be wiped by
    // then.
    ~SecretGuard();
    SecretGuard(const SecretGuard&) = delete;
    SecretGuard& operator=(const SecretGuard&) = delete;

    // Keeps the pages of these bytes in memory, where the system allows it; a refusal (a
    // small RLIMIT_MEMLOCK) is no error.
    void lock_pages(const void* data, std::size_t size);

  private:
    struct Locked {
        const void* data;
        std::size_t size;
    };
    int previous_dumpable_ = 1;
    bool core_limit_known_ = false;
    rlimit previous_core_limit_{};
    std::vector<Locked> locked_;
};

}  // namespace zk
