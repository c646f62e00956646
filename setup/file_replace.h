// Writing settings files so that a failure never leaves a half file: the content goes to a
// temporary file beside the target, which is renamed over it only when it is complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zk {

// The temporary file beside a settings file.
std::string replacement_path_for(const std::string& path);

// Replaces the content of an existing file. A symbolic link is replaced at its target; the
// old file's permission bits (and owner, where allowed) carry over. A file whose permission
// bits do not let the user write it is left alone. On failure the file keeps its old
// content and the result says why.
std::optional<std::string> replace_file_content(const std::string& path, std::string_view content);

// Makes a new file with the given content and the permissions a new file gets (0666 less
// the umask); never replaces a file that exists. On failure no file is left behind.
std::optional<std::string> create_file_with(const std::string& path, std::string_view content);

}  // namespace zk
