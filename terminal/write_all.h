// Writing every byte to a file descriptor: the one loop that the programs' output, the
// signal handlers' restore and the settings files go through.
#pragma once

#include <string_view>

namespace zk {

// Writes all of `bytes`, going on after a short write or EINTR, and waiting in poll(2) for
// room on an output that another program left non-blocking. False when a write failed (the
// rest is not written; errno tells why). Async-signal-safe.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace zk
