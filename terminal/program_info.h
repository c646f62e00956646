// "--help" and "--version", which every program answers before it does anything else:
// before it looks for its files and before it touches the terminal.
#pragma once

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

}  // namespace zk
