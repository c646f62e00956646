// The exit status of the three programs.
#pragma once

namespace zk {

enum class ExitStatus : int {
    ok = 0,
    // A file could not be read or written; the saver could not start.
    failed = 1,
    // The command line or the program's own path does not allow the work.
    usage = 2,
};

constexpr int exit_code(ExitStatus status) {
    return static_cast<int>(status);
}

}  // namespace zk
