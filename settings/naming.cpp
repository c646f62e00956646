#include "settings/naming.h"

#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "terminal/ascii.h"

namespace zk {

namespace {

bool ends_with_exe(std::string_view name) {
    return name.size() >= 4 && equal_ignoring_ascii_case(name.substr(name.size() - 4), ".EXE");
}

std::optional<std::string> current_directory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            return std::string(buffer.data());
        if (errno != ERANGE)
            return std::nullopt;
        // ERANGE means that the path did not fit, so PATH_MAX is only a starting size and the call
        // is repeated with twice the room.
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> running_executable() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        // readlink cuts a long target without an error and writes no terminator. A result that
        // fills the buffer may therefore be incomplete, and only a shorter one is taken, by its
        // length.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> search_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return std::nullopt;
    std::string_view dirs(path);
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry in PATH, as between the colons of "/bin::/usr/bin", stands for the
        // current directory.
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

std::string_view kind_name(SettingsKind kind) {
    switch (kind) {
        case SettingsKind::DEF:
            return "DEF";
        case SettingsKind::MNU:
            return "MNU";
        case SettingsKind::PRF:
            return "PRF";
    }
    return "DEF";
}

namespace {

// Drops "." parts and repeated slashes, which change nothing; ".." stays, since taking it
// away would mean resolving links.
std::string without_dot_parts(std::string_view path) {
    // Each part that is kept gets a slash in front, so the result is absolute and ends in no
    // slash: "/x/./y//Z/" becomes "/x/y/Z". When no part is left, the path is the root.
    std::string out;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t slash = path.find('/', at);
        std::string_view part =
            path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        at = slash == std::string_view::npos ? path.size() : slash + 1;
        if (part.empty() || part == ".")
            continue;
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Device and inode together identify a file, and stat follows links, so a link equals its
    // target. A path that cannot be looked up equals nothing.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The path made absolute against the current directory, without resolving links.
std::optional<std::string> absolute_path(std::string_view path) {
    if (path.starts_with('/'))
        return without_dot_parts(path);
    auto cwd = current_directory();
    if (!cwd)
        return std::nullopt;
    return without_dot_parts(*cwd + "/" + std::string(path));
}

}  // namespace

std::optional<std::string> own_program_path(const char* argv0) {
    std::string_view given = argv0 ? argv0 : "";
    if (given.find('/') != std::string_view::npos)
        return absolute_path(given);
    // Started through PATH: the name found there keeps a link's own name (ABSETUP linked to
    // ZKSETUP works on AB.DEF), as long as it is the program that runs.
    auto exe = running_executable();
    if (!given.empty()) {
        auto found = search_path(given);
        // Another program of the same name may come first on PATH; it is a different file, so the
        // executable's path is returned instead. When that path is unknown, the one found is taken
        // without the comparison.
        if (found && (!exe || same_file(*found, *exe))) {
            if (auto path = absolute_path(*found))
                return path;
        }
    }
    return exe;
}

std::optional<std::string> settings_stem(std::string_view program_path, std::string_view tail) {
    auto slash = program_path.find_last_of("/\\");
    std::string_view name =
        slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
    // ZKSETUP.exe with the tail SETUP loses 5 + 4 = 9 of its 11 characters, which leaves ZK. Only
    // the tail's length counts here; its letters are not compared with the name.
    std::size_t cut = tail.size() + (ends_with_exe(name) ? 4 : 0);
    // Measured against the file name, not the whole path, so that the cut cannot reach into the
    // folder. A name exactly as long as the cut leaves the folder with its slash.
    if (name.size() < cut)
        return std::nullopt;
    return std::string(program_path.substr(0, program_path.size() - cut));
}

std::optional<std::string> named_folder(const std::optional<std::string>& option,
                                        const char* environment) {
    if (option)
        return option;
    if (environment != nullptr && *environment != '\0')
        return std::string(environment);
    return std::nullopt;
}

std::optional<std::string> stem_in_folder(std::string_view stem, std::string_view folder) {
    const auto slash = stem.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? stem : stem.substr(slash + 1);
    auto path = absolute_path(folder);
    if (!path)
        return std::nullopt;
    // absolute_path leaves a slash at the end only for the root, where adding another would give
    // "//ZK".
    if (path->back() != '/')
        *path += '/';
    return *path + std::string(name);
}

bool any_settings_file(std::string_view stem) {
    for (SettingsKind kind : {SettingsKind::DEF, SettingsKind::MNU, SettingsKind::PRF}) {
        struct stat st {};
        // lstat looks at the entry itself, so a link whose target is gone still counts as a
        // settings file.
        if (::lstat(settings_path_for(stem, kind).c_str(), &st) == 0)
            return true;
    }
    return false;
}

std::string folder_hint(std::string_view program_name, std::string_view stem) {
    const auto slash = stem.find_last_of('/');
    // For a stem such as /ZK the slash is at 0, and cutting there would leave an empty folder
    // name.
    const std::string folder(slash == std::string_view::npos || slash == 0 ? std::string_view("/")
                                                                           : stem.substr(0, slash));
    return std::string(program_name) + ": no settings file stands beside the program in " + folder +
           "; name the folder of the settings files with --folder DIR or ZK_FOLDER=DIR\n";
}

std::string settings_path_for(std::string_view stem, SettingsKind kind) {
    return std::string(stem) + "." + std::string(kind_name(kind));
}

std::string standard_path_for(std::string_view stem, SettingsKind kind) {
    return std::string(stem) + "_" + std::string(kind_name(kind)) + ".STD";
}

std::string replacement_path_for(std::string_view settings_path) {
    return std::string(settings_path) + ".$$$";
}

std::string temporary_path_for(std::string_view settings_path) {
    // Only the file name is cut: the temporary file stays in the settings file's folder
    // even when the name is shorter than three characters.
    const auto slash = settings_path.find_last_of('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t name_size = settings_path.size() - name_start;
    // ZK.DEF has 6 characters, so "ZK." stays in front of "$$$". For sub/d the name has 1, so keep
    // is name_start, 4, and only "sub/" stays.
    const std::size_t keep = name_size >= 3 ? settings_path.size() - 3 : name_start;
    return std::string(settings_path.substr(0, keep)) + "$$$";
}

std::string unique_temporary_name(std::string_view start, std::string_view unguessable) {
    // Room for the unguessable part within the longest name a folder takes.
    return std::string(start.substr(0, NAME_MAX - unguessable_size - 1)) + "-" +
           std::string(unguessable);
}

bool is_temporary_of(std::string_view entry, std::string_view name) {
    auto unguessable = [](std::string_view part) {
        return part.size() == unguessable_size && std::all_of(part.begin(), part.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9');
               });
    };
    for (const std::string& start : {temporary_path_for(name), replacement_path_for(name)}) {
        if (entry == start)
            return true;
        const std::string unique = unique_temporary_name(start, "");
        if (entry.starts_with(unique) && unguessable(entry.substr(unique.size())))
            return true;
    }
    return false;
}

std::string kept_edit_name(std::string_view name, std::time_t when) {
    struct tm local {};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(name) + ".kept-" + stamp;
}

bool is_kept_edit_of(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) &&
           entry.substr(name.size()).starts_with(".kept-");
}

}  // namespace zk
