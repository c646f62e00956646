// Writing settings files so that a failure never leaves a half file: the content goes to a
// temporary file beside the target, which is renamed over it only when it is complete. Both
// programs replace their settings files this way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zk {

// The temporary file beside a settings file: its name and ".$$$".
std::string replacement_path_for(const std::string& path);

struct ReplaceOptions {
    // Names the temporary file for the file really replaced (a link's target).
    std::string (*temporary_for)(const std::string& target) = replacement_path_for;
    // After a failed final rename the temporary file holds the complete new content; keep it
    // for the user instead of removing it.
    bool keep_temporary_after_failed_rename = false;
};

struct ReplaceFailure {
    enum class Step { read_only, create_temporary, write };
    Step step;
    std::string temporary_path;  // the temporary file that could not be made
    std::string reason;          // why, in words ("read-only file" or the system's text)
};

// Replaces the content of an existing file. A symbolic link is replaced at its target; the
// old file's permission bits (and owner, where allowed) carry over. A file whose permission
// bits do not let the user write it (DOS's read-only file) is left alone; root counts as its
// owner. On failure the file keeps its old content and the result says why.
std::optional<ReplaceFailure> replace_file_content(const std::string& path,
                                                   std::string_view content,
                                                   const ReplaceOptions& options = {});

// Makes a new file with the given content and the permissions a new file gets (0666 less
// the umask); never replaces a file that exists. On failure no file is left behind and the
// result says why.
std::optional<std::string> create_file_with(const std::string& path, std::string_view content);

}  // namespace zk
