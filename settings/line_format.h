// The line format of the settings files, shared by ZKCUSTOM and ZKSETUP: how a file's bytes
// become lines, and how a line splits into group, key and value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "settings/file_open.h"

namespace zk {

struct SettingsLines {
    std::vector<std::string> lines;  // without their LF
    bool last_line_ended = true;     // false when the file's last line had no LF
};

// CR bytes are dropped wherever they stand, a LF ends a line and a 1Ah byte ends the file.
// A last line without LF is a line like any other; lines have no length limit.
SettingsLines split_settings_text(std::string_view raw);

// Cuts bytes into lines as split_settings_text does, piece by piece: a file can be fed as it
// is read, so that each piece is scanned while it is still in the cache. Each line goes to
// the visitor as a view that is valid only during the call.
class LineSplitter {
  public:
    using Visitor = void (*)(void* context, std::string_view line);
    LineSplitter(Visitor visit, void* context) : visit_(visit), context_(context) {}

    // False once a 1Ah byte has ended the text: nothing after it counts.
    bool feed(std::string_view bytes);
    // Hands on the last line; returns whether it had its LF.
    bool finish();

  private:
    void emit(std::string_view piece);

    Visitor visit_;
    void* context_;
    std::string partial_;  // bytes of a line not yet ended
    std::string scratch_;  // a line with a CR inside it, CRs taken out
    bool ended_ = false;
};

// Calls fn(std::string_view line) for every line, as split_settings_text gives them, without
// a string of its own for each. Returns whether the last line had its LF.
template <class LineFunction>
bool for_each_settings_line(std::string_view raw, LineFunction&& fn) {
    using Function = std::remove_reference_t<LineFunction>;
    LineSplitter splitter(
        [](void* f, std::string_view line) { (*static_cast<Function*>(f))(line); }, &fn);
    splitter.feed(raw);
    return splitter.finish();
}

// Feeds the splitter what fd holds from where it stands to its end, piece by piece (and
// stops at a 1Ah); finish() is the caller's. False (errno set) on a read error.
bool feed_from(int fd, LineSplitter& splitter);

// The same as for_each_settings_line for a file, read piece by piece; the error when it
// cannot be opened or read (as read_settings_file).
FileResult<> visit_file_lines(const std::string& path, LineSplitter::Visitor visit, void* context);

template <class LineFunction>
FileResult<> for_each_line_of_file(const std::string& path, LineFunction&& fn) {
    using Function = std::remove_reference_t<LineFunction>;
    return visit_file_lines(
        path, [](void* f, std::string_view line) { (*static_cast<Function*>(f))(line); }, &fn);
}

// read_settings_file, then split_settings_text.
FileResult<SettingsLines> read_settings_lines(const std::string& path);

// The line ends of a text: LF bytes, CR bytes, and CRs directly followed by a LF. A text
// whose three counts agree ends every line in CR LF and holds no other CR, so its lines need
// no tidying. Counted many bytes at a time, for large files.
struct LineEnds {
    std::size_t lfs = 0;
    std::size_t crs = 0;
    std::size_t cr_lfs = 0;

    bool only_cr_lf() const { return lfs == crs && crs == cr_lfs; }
};
LineEnds count_line_ends(std::string_view text);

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
