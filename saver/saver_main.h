// The saver's main flow: the command line, the machine set-up around the animation, the
// star as the first task, and the way back.
#pragma once

#include "saver/machine_services.h"
#include "saver/saver_state.h"
#include "saver/secret_guard.h"
#include "terminal/console.h"
#include "terminal/exit_status.h"
#include "terminal/terminal_modes.h"

namespace zk {

// The exit status: ok, or failed when there is no terminal, when a password was to be asked
// for and none was given, when the terminal or PAM cannot carry a lock, or when the task
// stacks could not be reserved. A lock runs in a process of its own (sealed_process.h). An
// ending signal ends the saver by that signal, after the wipe and the way back.
ExitStatus run_saver(int argc, char** argv);

// Asks for the password twice without echo and takes it when both agree; an empty answer
// means no lock, whatever password came before it. Before and after each read the
// terminal's modes are set again when another program changed them (stty echo from
// outside), and a line on which they echoed is taken away; in the background nothing is
// read (and the exclusive use, when given, let go of). False when the user gave up (Ctrl-C
// or the end of input) or an ending signal came. The guard, when given, keeps the typed
// lines' pages in memory.
bool ask_password(Console& console, TerminalModes& modes, SaverState& state,
                  SecretGuard* guard = nullptr, ExclusiveTerminal* exclusive = nullptr);

// The scheduler's pass hook: the pass's output, the pace, a change of the terminal, and the
// stop when the terminal has gone away. A pass that a new task cut short is joined to the
// next one: the same write, the same pause.
void saver_pass(SaverState& state, bool cut_short);

}  // namespace zk
