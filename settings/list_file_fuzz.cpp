// Loading a group's items and saving them unchanged, on any file: the group's lines come back
// (a "PFKey" run of lines keeps its words), every other line stays where it was, and saving
// again soon changes nothing.
#include <string>
#include <vector>

#include "settings/line_format.h"
#include "settings/line_reader.h"
#include "settings/list_file.h"
#include "testing/fuzz_check.h"

using zk::fuzz::check;

namespace {

struct GroupParts {
    std::vector<std::string> group_lines;
    std::vector<std::string> other_lines;
    std::size_t others_before_group = 0;
};

GroupParts parts_of(const std::vector<std::string>& lines, const std::string& prefix) {
    GroupParts parts;
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) {
            parts.group_lines.push_back(line);
        } else {
            if (parts.group_lines.empty())
                ++parts.others_before_group;
            parts.other_lines.push_back(line);
        }
    }
    return parts;
}

std::vector<std::string> words_of(std::string_view value) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < value.size();) {
        std::size_t end = value.find(' ', at);
        if (end == std::string_view::npos)
            end = value.size();
        if (end > at)
            words.emplace_back(value.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The group's lines as the customizer sees them: each consecutive run of "PFKey=" lines is
// one list of words, every other line stands as it is.
std::vector<std::string> meaning_of(const std::vector<std::string>& lines, std::size_t key_start,
                                    bool pfkey_joins) {
    std::vector<std::string> meaning;
    bool in_run = false;
    for (const std::string& line : lines) {
        zk::KeyValue kv = zk::key_value_of(line, key_start);
        if (!pfkey_joins || kv.key != "PFKey" || !kv.has_equals) {
            meaning.push_back(line);
            in_run = false;
            continue;
        }
        if (!in_run)
            meaning.push_back("PFKey words:");
        for (std::string& word : words_of(kv.value))
            meaning.back() += " [" + word + "]";
        in_run = true;
    }
    return meaning;
}

// A "PFKey" line that needs no rewriting: single spaces between words, and no "PFKey" line
// just before it.
bool written_as_read(const std::vector<std::string>& lines, std::size_t key_start) {
    bool previous_pfkey = false;
    for (const std::string& line : lines) {
        zk::KeyValue kv = zk::key_value_of(line, key_start);
        bool pfkey = kv.key == "PFKey" && kv.has_equals;
        if (pfkey && (previous_pfkey || kv.value.starts_with(' ') || kv.value.ends_with(' ') ||
                      kv.value.find("  ") != std::string_view::npos))
            return false;
        previous_pfkey = pfkey;
    }
    return true;
}

std::string load_and_save(std::string_view text, std::string_view group) {
    const zk::NodeList items = zk::items_from_text(text, group);
    return zk::content_with_group(text, group, items.first());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = zk::fuzz::bytes_of(data, size);
    zk::SettingsLines file = zk::split_settings_text(text);
    if (file.lines.empty() || file.lines.front().empty())
        return 0;
    const std::string group(zk::group_name_of(file.lines.front()));
    const std::string prefix = zk::group_prefix(group);
    const bool pfkey_joins = group != "Hi";

    std::string saved = load_and_save(text, group);
    {
        // However the file is cut into pieces as it is read, the same content is written.
        const zk::NodeList items = zk::items_from_text(text, group);
        for (std::size_t piece = 1; piece <= 7; ++piece)
            check(zk::content_with_group(text, group, items.first(), piece) == saved,
                  "a save gives the same content however the file is read");
    }
    zk::SettingsLines result = zk::split_settings_text(saved);
    GroupParts before = parts_of(file.lines, prefix);
    // A copied last line keeps its missing LF; a group line gets its line end.
    const bool last_is_group = file.lines.back().starts_with(prefix);
    check(result.last_line_ended == (file.last_line_ended || last_is_group),
          "written lines end with their line end");
    GroupParts after = parts_of(result.lines, prefix);
    check(after.other_lines == before.other_lines, "the other lines stay as they were");
    if (!before.group_lines.empty())
        check(after.others_before_group == before.others_before_group,
              "the group stays at its first line");
    check(meaning_of(after.group_lines, prefix.size(), pfkey_joins) ==
              meaning_of(before.group_lines, prefix.size(), pfkey_joins),
          "the group's lines come back");
    if (!pfkey_joins || written_as_read(before.group_lines, prefix.size()))
        check(after.group_lines == before.group_lines, "plain group lines come back as read");

    // Runs of spaces where a value was cut become single spaces on the first save, and an
    // empty item from trailing spaces adds one; from the second save on nothing changes.
    std::string again = load_and_save(saved, group);
    GroupParts after_again = parts_of(zk::split_settings_text(again).lines, prefix);
    check(meaning_of(after_again.group_lines, prefix.size(), pfkey_joins) ==
              meaning_of(before.group_lines, prefix.size(), pfkey_joins),
          "a second load and save keeps the group's lines");
    check(load_and_save(again, group) == again, "a third load and save changes nothing");
    return 0;
}
