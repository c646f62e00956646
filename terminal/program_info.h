// The command line of the programs: "-h", "--help" and "--version", which every program
// answers before it does anything else (before it looks for its files and before it
// touches the terminal), the options of ZKSETUP and ZKCUSTOM, and a usage error for an
// option that a program does not have.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/exit_status.h"

namespace zk {

enum class InfoRequest { none, help, version };

// What the argument asks for when it is "-h", "--help" or "--version"; none for any other.
InfoRequest info_option(std::string_view argument);

// An option that one program has beside --folder: a flag, one that takes the next word (or
// "=WORD"), or one that takes the next word only when it is a plain word.
struct OwnOption {
    enum class Takes { nothing, word, plain_word_if_any };
    std::string_view name;        // "--dry-run"
    std::string_view short_name;  // "-n", or empty
    Takes takes = Takes::nothing;
};

// One of them as given: its long name, and its word.
struct GivenOption {
    std::string_view name;
    std::optional<std::string> word;
};

// The command line of ZKSETUP and ZKCUSTOM. Options may stand anywhere; every other word is
// a plain word, in order, and so is every word after "--". An option's word is given as
// "--set=WORD", as the next word, or behind a "--" that stands right behind the option
// ("--list -- -x"), which ends the options too.
struct ProgramOptions {
    InfoRequest info = InfoRequest::none;  // the first -h, --help or --version
    std::optional<std::string> folder;     // --folder DIR or --folder=DIR (the last one given)
    std::vector<GivenOption> given;        // the program's own options, in order
    std::vector<std::string> words;
    // Empty, or what is wrong: an option the program does not have, an option without its
    // word. Help and version are answered all the same.
    std::string usage_error;
};

ProgramOptions read_program_options(int argc, const char* const* argv,
                                    const std::vector<OwnOption>& own = {});

// Writes the usage text, or "<program_name> <version>\n", to standard output. The exit
// status: 0, or 1 with a message on standard error when the text could not be written.
ExitStatus answer_info_request(InfoRequest request, std::string_view program_name,
                               std::string_view usage);

// A program's name and its help text.
struct ProgramText {
    std::string_view name;
    std::string_view usage;
};

// A program's main: help or version is answered; a usage error is said on standard error
// with a pointer to --help and ends with status 2 before anything is read or written;
// otherwise `run` does the work, and an exception that escapes it ends with
// "<name>: <what>" on standard error and the status failed, never in the user's face.
// Returns the exit code.
int program_main(const ProgramText& program, InfoRequest info, std::string_view usage_error,
                 const std::function<ExitStatus()>& run);

}  // namespace zk
