#include "settings/file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

namespace {

// As many links as the kernel follows in one path.
constexpr int most_links = 40;

FileError cannot_open(const std::string& path, std::string reason = {}) {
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

std::string joined(const std::string& folder, const std::string& relative) {
    return folder == "/" ? "/" + relative : folder + "/" + relative;
}

// follow_settings_links, also giving what the path's last part turned out to be.
FileResult<std::string> follow_links(const std::string& path, struct stat& status) {
    std::string current = path;
    for (int hop = 0; hop <= most_links; ++hop) {
        // The link itself, so that what is checked is what is read: it cannot change between.
        FileDescriptor node(::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node.valid() || ::fstat(node.get(), &status) != 0)
            return cannot_open(path);
        if (!S_ISLNK(status.st_mode))
            return current;
        if (!may_follow(status))
            return cannot_open(path, "a symbolic link that belongs to another user");
        auto text = link_text(node.get());
        if (!text || text->empty())
            return cannot_open(path);
        current = text->front() == '/' ? *text : joined(folder_of(current), *text);
    }
    return cannot_open(path, std::strerror(ELOOP));
}

}  // namespace

FileResult<std::string> follow_settings_links(const std::string& path) {
    struct stat status {};
    return follow_links(path, status);
}

FileResult<OpenedFile> open_settings_file(const std::string& path) {
    for (int attempt = 0; attempt < most_links; ++attempt) {
        struct stat status {};
        auto target = follow_links(path, status);
        if (!target)
            return target.error();
        if (!S_ISREG(status.st_mode))
            return cannot_open(path);
        // O_NOFOLLOW: a link put in the file's place meanwhile is followed (and checked) anew.
        FileDescriptor fd(::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP)
                continue;
            return cannot_open(path);
        }
        OpenedFile file;
        if (::fstat(fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode))
            return cannot_open(path);
        file.fd = std::move(fd);
        file.target = std::move(*target);
        return file;
    }
    return cannot_open(path, std::strerror(ELOOP));
}

FileResult<std::string> read_settings_file(const std::string& path) {
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    // Straight into the string; a file that grows meanwhile is read to its end.
    std::string content;
    if (!read_to_end(file->fd.get(), static_cast<std::size_t>(file->status.st_size), content))
        return cannot_open(path);
    return content;
}

bool read_to_end(int fd, std::size_t expected, std::string& content) {
    std::size_t used = content.size();
    // One byte more than expected, so that the end is seen without growing.
    content.resize(used + expected + 1);
    for (;;) {
        if (used == content.size())
            content.resize(content.size() * 2);
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            content.resize(used);
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return true;
}

}  // namespace zk
