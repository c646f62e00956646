// Settings read and changed from a script, one item at a time: the values of a key, the
// groups and lines of a file, and changes to single lines that leave every other byte of the
// file as it was. The changes are saved as ZKCUSTOM saves a group (under the folder's lock,
// through a temporary file, with what a rewrite carries over).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_error.h"
#include "settings/file_replace.h"

namespace zk {

// An item by its group's name and its key, CP932.
struct ItemName {
    std::string group;
    std::string key;
};

// "GROUP.KEY" split at its first "." from the second byte on, as a line splits; nullopt when
// there is no "." there.
std::optional<ItemName> item_name_of(std::string_view text);

// One change to a file's lines.
struct ItemEdit {
    enum class Kind {
        set,    // the key's first line gets the value, or a line is added
        unset,  // every line of the key goes
    };
    Kind kind = Kind::set;
    ItemName item;
    std::string value;  // for set
};

// What the edits did to a text.
struct EditedText {
    std::string content;
    // The unsets that found no line, by their place in the edits.
    std::vector<std::size_t> missing;
};

// The text with the edits applied in order, each to what the ones before left. A set
// changes the value of the key's first line in the group, in place; when the group has no
// such line, the line "GROUP.KEY=VALUE" goes behind the group's last line, or, when the text
// has no line of the group, at its end (a last line without a line end gets one first). A key
// that starts with "." may stand many times: its set adds the line unless the same key with
// the same value is there. A line that already reads as the set would write it keeps its
// bytes. An unset removes every line of the key in the group. Every other byte stays as it
// was, the bytes from a 1Ah on too; the lines written end in CR LF, and a last line without
// its line end gets one only when a line is written behind it.
EditedText edited_text(std::string_view text, const std::vector<ItemEdit>& edits);

// The values of the key's lines in the group, in file order ("" for a line without "=");
// empty when there is none.
std::vector<std::string> values_in_text(std::string_view text, const ItemName& item);

// The group's lines, each as KEY=VALUE (with the empty value for a line without "=").
std::vector<std::string> group_lines_in_text(std::string_view text, std::string_view group);

// The names of the groups that hold lines, in the order of their first lines: a line without
// a "." behind its first byte names no group here, as no item can be read from it.
std::vector<std::string> groups_in_text(std::string_view text);

// Applies the edits to the settings file in one save, under the lock of its folder. Nothing
// is written when an unset finds no line (the changes go together or not at all), nor when
// the edits leave every byte as it was. The result tells which unsets found nothing.
FileResult<std::vector<std::size_t>> apply_item_edits(const std::string& path,
                                                      const std::vector<ItemEdit>& edits,
                                                      const LockWait& wait = {});

}  // namespace zk
