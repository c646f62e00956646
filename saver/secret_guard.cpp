#include "saver/secret_guard.h"

#include <sys/mman.h>
#include <sys/prctl.h>

namespace zk {

SecretGuard::SecretGuard() {
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    previous_dumpable_ = dumpable == 1 ? 1 : 0;
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (::getrlimit(RLIMIT_CORE, &previous_core_limit_) == 0) {
        core_limit_known_ = true;
        rlimit none = previous_core_limit_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
}

SecretGuard::~SecretGuard() {
    for (const Locked& pages : locked_) {
        ::munlock(pages.data, pages.size);
    }
    if (core_limit_known_) {
        ::setrlimit(RLIMIT_CORE, &previous_core_limit_);
    }
    ::prctl(PR_SET_DUMPABLE, previous_dumpable_, 0, 0, 0);
}

void SecretGuard::lock_pages(const void* data, std::size_t size) {
    if (::mlock(data, size) == 0) {
        locked_.push_back({data, size});
    }
}

}  // namespace zk
