// While the saver holds a password: no core file, no dump and no tracing of the process by
// other programs of the same user, and the pages with the secrets kept out of swap.
#pragma once

#include <cstddef>

namespace zk {

class SecretGuard {
  public:
    // Makes the process undumpable (PR_SET_DUMPABLE 0, which also bars ptrace and
    // /proc/PID/mem to the same user) and sets the core file limit to 0, both for the rest
    // of the process's life: the memory still holds the program's last steps, and a watcher
    // that waits for the lock to end must find it closed until the process is gone.
    SecretGuard();
    SecretGuard(const SecretGuard&) = delete;
    SecretGuard& operator=(const SecretGuard&) = delete;

    // Keeps the pages of these bytes in memory, where the system allows it; a refusal (a
    // small RLIMIT_MEMLOCK) is no error. They stay locked until the process ends.
    void lock_pages(const void* data, std::size_t size);
};

}  // namespace zk
