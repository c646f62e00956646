#include "settings/file_open.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace zk {

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string name_in_folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined_path(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string reason_of(int error) {
    return std::strerror(error);
}

std::string ResolvedPath::target() const {
    return joined_path(folder_path, name);
}

namespace {

// As many links as the kernel follows in one path.
constexpr int most_links = 40;

FileError cannot_open(const std::string& path, std::string reason) {
    return FileError{FileError::Kind::cannot_open, path, std::move(reason)};
}

bool may_follow(const struct stat& link) {
    return link.st_uid == ::geteuid() || link.st_uid == 0;
}

// The text of the link that fd (opened with O_PATH | O_NOFOLLOW) stands for.
std::optional<std::string> link_text(int fd) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// The names of a link's text, to be walked before `rest` (which holds the next name at its
// back). A text that names a folder alone ("/", ".") leaves "." to be walked.
void push_link_names(std::string_view text, std::vector<std::string>& rest) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string_view::npos)
            slash = text.size();
        const std::string_view name = text.substr(at, slash - at);
        if (!name.empty() && name != ".")
            names.emplace_back(name);
        at = slash + 1;
    }
    if (names.empty() && rest.empty())
        names.emplace_back(".");
    rest.insert(rest.end(), names.rbegin(), names.rend());
}

std::string not_regular_reason(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? reason_of(EISDIR) : "not a regular file";
}

}  // namespace

FileResult<ResolvedPath> resolve_settings_path(const std::string& path) {
    ResolvedPath where;
    where.folder_path = folder_of(path);
    where.folder.reset(::open(where.folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!where.folder.valid())
        return cannot_open(path, reason_of(errno));
    std::vector<std::string> rest{name_in_folder(path)};
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.back());
        rest.pop_back();
        // The name itself, so that what is checked is what is followed: it cannot change
        // between.
        FileDescriptor node(
            ::openat(where.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!node.valid() || ::fstat(node.get(), &status) != 0) {
            if (errno == ENOENT && links > 0)
                return cannot_open(path, "a symbolic link to a missing file");
            return cannot_open(path, reason_of(errno));
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > most_links)
                return cannot_open(path, reason_of(ELOOP));
            if (!may_follow(status))
                return cannot_open(path, "a symbolic link that belongs to another user");
            const auto text = link_text(node.get());
            if (!text)
                return cannot_open(path, reason_of(errno));
            if (text->empty())
                return cannot_open(path, reason_of(ENOENT));
            if (text->front() == '/') {
                where.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                where.folder_path = "/";
            }
            push_link_names(*text, rest);
            continue;
        }
        if (rest.empty()) {
            where.name = std::move(name);
            return where;
        }
        // A folder on the way to a link's target.
        if (!S_ISDIR(status.st_mode))
            return cannot_open(path, reason_of(ENOTDIR));
        where.folder = std::move(node);
        where.folder_path = joined_path(where.folder_path, name);
    }
    return cannot_open(path, reason_of(ENOENT));
}

FileResult<OpenedFile> open_regular_file_in(int folder_fd, const std::string& name,
                                            const std::string& path, bool& name_is_a_link) {
    name_is_a_link = false;
    // Looked at before it is opened: a FIFO or a device in the file's place is never opened.
    struct stat seen {};
    if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return cannot_open(path, reason_of(errno));
    if (S_ISLNK(seen.st_mode)) {
        name_is_a_link = true;
        return cannot_open(path, reason_of(ELOOP));
    }
    if (!S_ISREG(seen.st_mode))
        return cannot_open(path, not_regular_reason(seen));
    OpenedFile file;
    file.fd.reset(
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.fd.valid()) {
        name_is_a_link = errno == ELOOP;
        return cannot_open(path, reason_of(errno));
    }
    if (::fstat(file.fd.get(), &file.status) != 0)
        return cannot_open(path, reason_of(errno));
    if (!S_ISREG(file.status.st_mode))
        return cannot_open(path, not_regular_reason(file.status));
    return file;
}

FileResult<OpenedFile> open_settings_file(const std::string& path) {
    for (int attempt = 0; attempt < most_links; ++attempt) {
        auto where = resolve_settings_path(path);
        if (!where)
            return where.error();
        bool name_is_a_link = false;
        auto file = open_regular_file_in(where->folder.get(), where->name, path, name_is_a_link);
        // A link put in the file's place meanwhile is followed (and checked) anew.
        if (name_is_a_link)
            continue;
        if (file)
            file->where = std::move(*where);
        return file;
    }
    return cannot_open(path, reason_of(ELOOP));
}

namespace {

// A number from a line "Name:   1234 kB" of a /proc file, in bytes.
std::optional<std::uint64_t> proc_figure(const char* file, std::string_view name) {
    std::FILE* in = std::fopen(file, "re");
    if (in == nullptr)
        return std::nullopt;
    std::optional<std::uint64_t> figure;
    char line[256];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        const std::string_view text(line);
        if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ':')
            continue;
        unsigned long long value = 0;
        char unit[8] = {};
        const int read = std::sscanf(line + name.size() + 1, "%llu %7s", &value, unit);
        if (read >= 1)
            figure = value * (std::string_view(unit) == "kB" ? 1024u : 1u);
        break;
    }
    std::fclose(in);
    return figure;
}

// One number in a file of its own (a control group's limit); nullopt for "max" or none.
std::optional<std::uint64_t> file_number(const std::string& file) {
    std::FILE* in = std::fopen(file.c_str(), "re");
    if (in == nullptr)
        return std::nullopt;
    unsigned long long value = 0;
    const bool read = std::fscanf(in, "%llu", &value) == 1;
    std::fclose(in);
    return read ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// What the program's control group (version 2) lets it have beyond what it has.
std::optional<std::uint64_t> control_group_room() {
    std::FILE* in = std::fopen("/proc/self/cgroup", "re");
    if (in == nullptr)
        return std::nullopt;
    char line[4096];
    std::string group;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::string_view text(line);
        if (text.starts_with("0::")) {
            text.remove_prefix(3);
            while (!text.empty() && (text.back() == '\n' || text.back() == '/'))
                text.remove_suffix(1);
            group = text;
        }
    }
    std::fclose(in);
    const std::string folder = "/sys/fs/cgroup" + group + "/";
    const auto limit = file_number(folder + "memory.max");
    const auto used = file_number(folder + "memory.current");
    if (!limit || !used)
        return std::nullopt;
    return *limit > *used ? *limit - *used : 0;
}

}  // namespace

MemoryRoom memory_room() {
    MemoryRoom room;
    if (const auto available = proc_figure("/proc/meminfo", "MemAvailable")) {
        room.memory = *available;
    } else {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0)
            room.memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    if (const auto group = control_group_room())
        room.memory = std::min(room.memory, *group);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t used = proc_figure("/proc/self/status", "VmSize").value_or(0);
        room.address_space = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    }
    return room;
}

std::uint64_t most_bytes_held() {
    const MemoryRoom room = memory_room();
    return std::min(room.memory, room.address_space) / 2;
}

FileError too_large(const std::string& path, std::uint64_t size) {
    return cannot_open(path, "too large: " + size_in_words(size));
}

std::string size_in_words(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double size = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (size >= 1024 && unit + 1 < std::size(units)) {
        size /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", size, units[unit]);
    return text;
}

FileResult<std::string> read_whole_file(int fd, std::uint64_t expected, const std::string& path) {
    const std::uint64_t most = most_bytes_held();
    if (expected > most)
        return too_large(path, expected);
    std::string content;
    try {
        std::size_t used = 0;
        // One byte more than expected, so that the end is seen without growing.
        content.resize(static_cast<std::size_t>(expected) + 1);
        for (;;) {
            if (used == content.size()) {
                // A file that grows meanwhile is read to its end, within the same bound.
                if (content.size() > most / 2)
                    return too_large(path, content.size());
                content.resize(content.size() * 2);
            }
            const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return cannot_open(path, reason_of(errno));
            if (n == 0)
                break;
            used += static_cast<std::size_t>(n);
        }
        content.resize(used);
    } catch (const std::bad_alloc&) {
        return cannot_open(path, "out of memory");
    }
    return content;
}

FileResult<std::string> read_settings_file(const std::string& path) {
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    return read_whole_file(file->fd.get(), static_cast<std::uint64_t>(file->status.st_size), path);
}

}  // namespace zk
