// The line format of the settings files, shared by ZKCUSTOM and ZKSETUP: how a line splits
// into group, key and value. How a file's bytes become lines is the line reader's
// (settings/line_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zk {

// The group name: the text before the first "." from the line's second byte on, or the
// whole line when there is none.
inline std::string_view group_name_of(std::string_view line) {
    if (line.size() < 2)
        return line;
    auto dot = line.find('.', 1);
    return dot == std::string_view::npos ? line : line.substr(0, dot);
}

// The group name followed by ".": a line belongs to the group when it begins with it.
std::string group_prefix(std::string_view group);

// The line begins with the group's name and "." (the group's prefix, without making it): the
// line belongs to the group. The empty name has no lines of its own here.
inline bool belongs_to_group(std::string_view line, std::string_view group) {
    const std::size_t n = group.size();
    if (n == 0 || line.size() <= n || line[n] != '.')
        return false;
    // Names are short: two words that cover the name compare faster than a call.
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, line.data(), 8);
        std::memcpy(&b, group.data(), 8);
        std::memcpy(&c, line.data() + n - 8, 8);
        std::memcpy(&d, group.data() + n - 8, 8);
        return a == b && c == d;
    }
    return line.starts_with(group);
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
    bool has_equals = false;
};

// Key and value of a line whose key starts at key_start (the length of its group prefix):
// the key runs up to the first "=" behind that place, the value is the rest. A line with no
// "=" there has the rest of the line as its key and an empty value. The search starts at the
// key, so a "=" inside the group name never cuts the key short.
inline KeyValue key_value_of(std::string_view line, std::size_t key_start) {
    if (key_start >= line.size())
        return {};
    const std::string_view rest = line.substr(key_start);
    // Keys are short: a plain walk finds the "=" sooner than a call would.
    std::size_t equals = 0;
    while (equals < rest.size() && rest[equals] != '=')
        ++equals;
    if (equals == rest.size())
        return {rest, {}, false};
    return {rest.substr(0, equals), rest.substr(equals + 1), true};
}

}  // namespace zk
