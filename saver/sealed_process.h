// The lock's own process. What is typed for a lock is held only by a process that no other
// program could read or trace from its start: the saver makes itself undumpable (which bars
// ptrace and /proc/PID/mem to programs of the same user) and then forks; the child, born so,
// makes sure that nobody traces it and does the whole question and lock, while the parent,
// which others may have caught at its start, holds nothing and only waits for it.
#pragma once

#include <sys/types.h>

#include <functional>

#include "terminal/exit_status.h"

namespace zk {

// In the child: what `lock` returns. In the parent: the child's exit status once it has
// ended; a child ended by a signal ends the parent by the same signal. Meanwhile the parent
// passes the ending signals on to the child, and afterwards gives the terminal its modes
// back when the child was killed without a chance to do so (SIGKILL), and lets go of the
// terminal's exclusive use in any case. The passwords of the command line are overwritten
// in the parent's argv too. A process that is traced already (a tracer that attached before
// the saver could bar it) runs no lock: a message on standard error, status 1.
ExitStatus run_sealed(const std::function<ExitStatus()>& lock, int argc, char** argv);

// The process that traces this one (TracerPid of /proc/self/status); 0 when none, or when
// that cannot be read.
pid_t tracer_of_self();

}  // namespace zk
