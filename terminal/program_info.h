// The programs' command lines: help and version are answered before any file or the terminal
// is touched, and a usage error before anything is read or written.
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

// An option of one program beside --folder: a flag, one that takes a word, or one that takes
// the next word only when it is a plain word.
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

// Options may stand anywhere; a "--" right behind an option gives its word ("--list -- -x"),
// so that a word that starts with "-" can be given, and ends the options.
struct ProgramOptions {
    InfoRequest info = InfoRequest::none;  // the first -h, --help or --version
    std::optional<std::string> folder;     // --folder DIR or --folder=DIR (the last one given)
    std::vector<GivenOption> given;        // the program's own options, in order
    std::vector<std::string> words;
    // What is wrong, if anything; help and version are answered all the same.
    std::string usage_error;
};

ProgramOptions read_program_options(int argc, const char* const* argv,
                                    const std::vector<OwnOption>& own = {});

// The usage text or "<program_name> <version>\n" on standard output; failed, with a message,
// when it could not be written.
ExitStatus answer_info_request(InfoRequest request, std::string_view program_name,
                               std::string_view usage);

// A program's name and its help text.
struct ProgramText {
    std::string_view name;
    std::string_view usage;
};

// A program's main, whose exit code it returns: `run` does the work unless help, version or
// a usage error come first; an exception it lets out is said in one line, never in the user's face.
int program_main(const ProgramText& program, InfoRequest info, std::string_view usage_error,
                 const std::function<ExitStatus()>& run);

}  // namespace zk
