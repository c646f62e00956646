// The one loop that the screens, the signal handlers' restore and the settings files write
// through.
#pragma once

#include <string_view>

namespace zk {

// Goes on after a short write or EINTR, and waits in poll(2) on an output that another program
// left non-blocking. False, with errno, when a write failed. Async-signal-safe.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace zk
