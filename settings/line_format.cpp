#include "settings/line_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zk {

namespace {

// Closes the descriptor however the read ends.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

SettingsLines split_settings_text(std::string_view raw) {
    SettingsLines result;
    result.last_line_ended = for_each_settings_line(
        raw, [&](std::string_view line) { result.lines.emplace_back(line); });
    return result;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    // O_NONBLOCK so that a FIFO in a settings file's place cannot hang the open; only regular
    // files are read.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;

    // Read straight into the string; a file that grows meanwhile is read to its end.
    std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size())
            content.resize(content.size() * 2);
        ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return content;
}

std::optional<SettingsLines> read_settings_lines(const std::string& path) {
    auto content = read_whole_file(path);
    if (!content)
        return std::nullopt;
    return split_settings_text(*content);
}

std::string_view group_name_of(std::string_view line) {
    if (line.size() < 2)
        return line;
    auto dot = line.find('.', 1);
    return dot == std::string_view::npos ? line : line.substr(0, dot);
}

std::string group_prefix(std::string_view group) {
    std::string prefix(group);
    prefix.push_back('.');
    return prefix;
}

KeyValue key_value_of(std::string_view line, std::size_t key_start) {
    if (key_start >= line.size())
        return {};
    std::string_view rest = line.substr(key_start);
    auto equals = rest.find('=');
    if (equals == std::string_view::npos)
        return {rest, {}, false};
    return {rest.substr(0, equals), rest.substr(equals + 1), true};
}

}  // namespace zk
