// Where the programs find their files: every settings, standard and temporary path is made
// from the program's own path, so a copy named ABSETUP works on AB.DEF and AB_DEF.STD; a
// folder named by the user (an installed program in /usr/bin) takes the place of the
// program's own folder.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

enum class SettingsKind { DEF, MNU, PRF };

// "DEF", "MNU" or "PRF".
std::string_view kind_name(SettingsKind kind);

// The program's own path: argv[0] when it holds a "/", made absolute against the current
// directory without resolving links; otherwise the running executable (/proc/self/exe, or a
// search of PATH). nullopt when none can be had.
std::optional<std::string> own_program_path(const char* argv0);

// The part of the program path that the settings files share: the path less the program's
// own tail ("CUSTOM" or "SETUP"), together with ".EXE" when the name ends in it (any case).
// So /opt/zk/ZKSETUP and C:\TOOLS\ZKSETUP.EXE both give the stem ending in "ZK". nullopt
// when the file name is shorter than what is to be cut.
std::optional<std::string> settings_stem(std::string_view program_path, std::string_view tail);

// The folder that the user named for the settings files: the --folder option, or else the
// environment variable ZK_FOLDER (its value, null when it is not set; an empty one names
// none). nullopt when neither names one.
std::optional<std::string> named_folder(const std::optional<std::string>& option,
                                        const char* environment);

// The stem in another folder: the folder, made absolute against the current directory
// without resolving links, then the stem's own file name (ZK from /usr/bin/ZK), which still
// comes from the program's name. nullopt when the current directory cannot be had.
std::optional<std::string> stem_in_folder(std::string_view stem, std::string_view folder);

// Whether a settings file of any kind (stem + ".DEF", ".MNU" or ".PRF") is there.
bool any_settings_file(std::string_view stem);

// What a program adds on standard error when a file it looked for beside itself is missing
// and no settings file stands there: how to name the folder of the settings files.
std::string folder_hint(std::string_view program_name, std::string_view stem);

// stem + ".DEF", ".MNU" or ".PRF".
std::string settings_path_for(std::string_view stem, SettingsKind kind);

// stem + "_DEF.STD", "_MNU.STD" or "_PRF.STD".
std::string standard_path_for(std::string_view stem, SettingsKind kind);

// The settings path less its last three characters, then "$$$": ZK.DEF, ZK.MNU and ZK.PRF
// all share ZK.$$$. A file name shorter than three characters is replaced whole, so the
// temporary file always stands in the file's own folder (sub/d gives sub/$$$).
std::string temporary_path_for(std::string_view settings_path);

// ZKSETUP's temporary file name for a settings file: the path and ".$$$" (ZK.DEF.$$$), so
// that it never meets ZKCUSTOM's.
std::string replacement_path_for(std::string_view settings_path);

// A temporary file's name is one of the two above, "-" and this many letters and digits
// that nobody can guess (ZK.$$$-x7Qa0bLm); it is cut where the name would not fit a folder.
inline constexpr std::size_t unguessable_size = 8;
std::string unique_temporary_name(std::string_view start, std::string_view unguessable);

// Whether `entry` of a folder is a temporary file name that either program makes for the
// settings file `name` there: ZK.$$$ or ZK.DEF.$$$, alone or with its unguessable part.
bool is_temporary_of(std::string_view entry, std::string_view name);

// The name under which an edit is kept for the user after its save failed, beside the
// settings file `name`, from the local time `when`: ZK.PRF.kept-20250103-101500. No program
// removes such a file.
std::string kept_edit_name(std::string_view name, std::time_t when);
bool is_kept_edit_of(std::string_view entry, std::string_view name);

}  // namespace zk
