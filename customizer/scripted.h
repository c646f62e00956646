// ZKCUSTOM without its screens, for scripts: --get, --list, --set and --unset read or change
// single items of the settings file and never touch the terminal.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "terminal/exit_status.h"
#include "terminal/program_info.h"

namespace zk {

// What a command line asks of the settings file, its names as typed (in the locale's
// character set).
struct ScriptRequest {
    enum class Kind { none, get, list, edit };
    Kind kind = Kind::none;
    std::string item;                       // get: GROUP.KEY
    std::optional<std::string> list_group;  // list: the group whose lines are listed
    struct Edit {
        bool set = true;
        std::string text;  // set: GROUP.KEY=VALUE; unset: GROUP.KEY
    };
    std::vector<Edit> edits;  // edit: applied together, in order, in one save
};

// The options --get, --list, --set and --unset, which ZKCUSTOM has beside --folder.
const std::vector<OwnOption>& script_options();

// A query (--get or --list) stands alone, --set and --unset may come many times; usage_error
// says what is wrong before any file is looked for.
ScriptRequest script_request_of(const std::vector<GivenOption>& given, std::string& usage_error);

// Where the answers and the complaints go; no character set (the C locale): bytes as they are.
struct ScriptOutput {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::optional<std::string> charset;
};

// The changes of one request are written together or not at all, and nothing is written when
// they leave every byte of the file as it was.
ExitStatus run_script(const ScriptRequest& request, const std::string& settings_path,
                      const ScriptOutput& output);

}  // namespace zk
