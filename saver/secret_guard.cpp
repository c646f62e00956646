/*
 * Asks the kernel to shield the process's memory, carrying on if refused.
 */
#include "saver/secret_guard.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace zk {

SecretGuard::SecretGuard() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        // Lowers the soft limit only; the hard limit goes back as read.
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }
}

void SecretGuard::lock_pages(const void* data, std::size_t size) {
    ::mlock(data, size);
}

}  // namespace zk
