// "--help" and "--version", which every program answers before it does anything else:
// before it looks for its files and before it touches the terminal.
#pragma once

#include <functional>
#include <string_view>

#include "terminal/exit_status.h"

namespace zk {

enum class InfoRequest { none, help, version };

// help or version only when the one argument is exactly "--help" or "--version"; every other
// command line (more arguments, another spelling) is the program's own as before.
InfoRequest info_request(int argc, const char* const* argv);

// Writes the usage text, or "<program_name> <version>\n", to standard output. The exit
// status: 0, or 1 with a message on standard error when the text could not be written.
ExitStatus answer_info_request(InfoRequest request, std::string_view program_name,
                               std::string_view usage);

// A program's main: a lone --help or --version is answered; any other command line is
// `run`'s, and an exception that escapes it ends with "<program_name>: <what>" on standard
// error and the status failed, never in the user's face. Returns the exit code.
int program_main(int argc, const char* const* argv, std::string_view program_name,
                 std::string_view usage, const std::function<ExitStatus()>& run);

}  // namespace zk
