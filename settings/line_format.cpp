#include "settings/line_format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zk {

bool LineSplitter::feed(std::string_view bytes) {
    if (ended_)
        return false;
    if (auto eof = bytes.find('\x1a'); eof != std::string_view::npos) {
        bytes = bytes.substr(0, eof);
        ended_ = true;
    }
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            partial_.append(bytes);
            break;
        }
        if (partial_.empty()) {
            emit(bytes.substr(0, lf));
        } else {
            partial_.append(bytes.substr(0, lf));
            emit(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(lf + 1);
    }
    return !ended_;
}

bool LineSplitter::finish() {
    ended_ = true;
    if (partial_.find_first_not_of('\r') == std::string::npos) {
        // What follows the last LF is a line only when it holds more than CR bytes.
        partial_.clear();
        return true;
    }
    emit(partial_);
    partial_.clear();
    return false;
}

void LineSplitter::emit(std::string_view piece) {
    auto cr = piece.find('\r');
    if (cr == std::string_view::npos) {
        visit_(context_, piece);
    } else if (cr + 1 == piece.size()) {
        visit_(context_, piece.substr(0, cr));
    } else {
        scratch_.clear();
        for (char c : piece) {
            if (c != '\r')
                scratch_.push_back(c);
        }
        visit_(context_, scratch_);
    }
}

SettingsLines split_settings_text(std::string_view raw) {
    SettingsLines result;
    result.last_line_ended = for_each_settings_line(
        raw, [&](std::string_view line) { result.lines.emplace_back(line); });
    return result;
}

bool feed_from(int fd, LineSplitter& splitter) {
    std::string buffer(std::size_t{1} << 16, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0 || !splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return true;
    }
}

FileResult<> visit_file_lines(const std::string& path, LineSplitter::Visitor visit, void* context) {
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    LineSplitter splitter(visit, context);
    if (!feed_from(file->fd.get(), splitter))
        return FileError{FileError::Kind::cannot_open, path, {}};
    splitter.finish();
    return {};
}

FileResult<SettingsLines> read_settings_lines(const std::string& path) {
    auto content = read_settings_file(path);
    if (!content)
        return content.error();
    return split_settings_text(*content);
}

LineEnds count_line_ends(std::string_view text) {
    LineEnds ends;
    if (text.empty())
        return ends;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t pairs_end = text.size() - 1;  // a pair starts before the last byte
    // Small counters over blocks of 255 bytes: the loop runs many bytes at a time.
    for (std::size_t at = 0; at < pairs_end;) {
        const std::size_t block = std::min<std::size_t>(pairs_end - at, 255);
        unsigned char lf = 0, cr = 0, pair = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            lf += bytes[i] == '\n';
            cr += bytes[i] == '\r';
            pair += (bytes[i] == '\r') & (bytes[i + 1] == '\n');
        }
        ends.lfs += lf;
        ends.crs += cr;
        ends.cr_lfs += pair;
        at += block;
    }
    ends.lfs += bytes[pairs_end] == '\n';
    ends.crs += bytes[pairs_end] == '\r';
    return ends;
}

std::string group_prefix(std::string_view group) {
    std::string prefix(group);
    prefix.push_back('.');
    return prefix;
}

}  // namespace zk
