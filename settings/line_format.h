// The line format of the settings files, shared by ZKCUSTOM and ZKSETUP: how a file's bytes
// become lines, and how a line splits into group, key and value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

struct SettingsLines {
    std::vector<std::string> lines;  // without their LF
    bool last_line_ended = true;     // false when the file's last line had no LF
};

// CR bytes are dropped wherever they stand, a LF ends a line and a 1Ah byte ends the file.
// A last line without LF is a line like any other; lines have no length limit.
SettingsLines split_settings_text(std::string_view raw);

// The whole content of a regular file; nullopt when it cannot be opened or read
// (missing, a directory, no permission, a read error).
std::optional<std::string> read_whole_file(const std::string& path);

// Calls fn(std::string_view line) for every line, as split_settings_text gives them, without
// a string of its own for each: a line is a view into raw unless it holds a CR before its
// end. Returns whether the last line had its LF.
template <class LineFunction>
bool for_each_settings_line(std::string_view raw, LineFunction&& fn) {
    if (auto eof = raw.find('\x1a'); eof != std::string_view::npos)
        raw = raw.substr(0, eof);
    std::string scratch;
    auto without_cr = [&scratch](std::string_view piece) -> std::string_view {
        auto cr = piece.find('\r');
        if (cr == std::string_view::npos)
            return piece;
        if (cr + 1 == piece.size())
            return piece.substr(0, cr);
        scratch.clear();
        for (char c : piece) {
            if (c != '\r')
                scratch.push_back(c);
        }
        return scratch;
    };
    while (!raw.empty()) {
        auto lf = raw.find('\n');
        std::string_view line = without_cr(raw.substr(0, lf));
        if (lf == std::string_view::npos) {
            // What follows the last LF is a line only when it holds more than CR bytes.
            if (line.empty())
                return true;
            fn(line);
            return false;
        }
        fn(line);
        raw.remove_prefix(lf + 1);
    }
    return true;
}

// read_whole_file, then split_settings_text.
std::optional<SettingsLines> read_settings_lines(const std::string& path);

// The group name: the text before the first "." from the line's second byte on, or the
// whole line when there is none.
std::string_view group_name_of(std::string_view line);

// The group name followed by ".": a line belongs to the group when it begins with it.
std::string group_prefix(std::string_view group);

struct KeyValue {
    std::string_view key;
    std::string_view value;
    bool has_equals = false;
};

// Key and value of a line whose key starts at key_start (the length of its group prefix):
// the key runs up to the first "=" behind that place, the value is the rest. A line with no
// "=" there has the rest of the line as its key and an empty value. The search starts at the
// key, so a "=" inside the group name never cuts the key short.
KeyValue key_value_of(std::string_view line, std::size_t key_start);

}  // namespace zk
