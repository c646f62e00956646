// The line-input screens of ZKCUSTOM: editing an item's value or key as text, and asking
// for the name of a group or item to insert. The editing rules (replace, "@" restores,
// /old/new/ substitutes) are pure functions below, so they can be checked without a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zk {

struct ListNode;
class Screen;

// What a typed "/old/new/" line did to the working copy.
enum class SubstitutionOutcome {
    replaced,    // the first occurrence of old was replaced by new
    not_found,   // old does not occur; the working copy is unchanged
    incomplete,  // the line lacks the end of old or of new: it is no command
};

// Applies a line that starts with "/" to the working copy. A "/" directly behind a "\"
// belongs to the text and that "\" is removed from the line; the line is left as this
// unescaping made it, which is what becomes the working copy of an incomplete command.
// Shift-JIS aware: a 5Ch trail byte is no backslash, and old matches only whole characters.
SubstitutionOutcome substitute(std::string& working, std::string& line);

// One typed line of the editing screens.
enum class EditStep { accept, go_on };

// Applies one typed line to the working copy: an empty line accepts it, exactly "@"
// restores the stored text, a line starting with "/" substitutes, any other line replaces it.
EditStep apply_typed_line(std::string& working, std::string_view stored, std::string line);

// Edits the item's value on the text screen; true when a different value was stored.
bool edit_value(Screen& screen, ListNode& item, std::string_view caption_word,
                std::string_view group_name);

// Edits the item's key on the text screen; true when a different key was stored.
bool rename_item(Screen& screen, ListNode& item, std::string_view group_name);

// Asks for a name to insert under the caption; the typed line is left in `typed` (empty
// when nothing was typed). True when the line is not empty.
bool prompt_insertion(Screen& screen, std::string_view caption, std::string& typed);

}  // namespace zk
