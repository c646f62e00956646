// The typed-line screens: an item's value or key edited as text, and a name to insert. The
// editing rules are pure functions, so that they are checked without a terminal.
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

// /old/new/ on the working copy; "\/" is a slash of the text. The line is left unescaped, as
// an incomplete command becomes the working copy. A 5Ch trail byte is no backslash.
SubstitutionOutcome substitute(std::string& working, std::string& line);

// One typed line of the editing screens.
enum class EditStep { accept, go_on };

// An empty line accepts, "@" restores the stored text, "/" substitutes, any other line
// replaces.
EditStep apply_typed_line(std::string& working, std::string_view stored, std::string line);

// Edits the item's value on the text screen; true when a different value was stored.
bool edit_value(Screen& screen, ListNode& item, std::string_view caption_word,
                std::string_view group_name);

// Edits the item's key on the text screen; true when a different key was stored.
bool rename_item(Screen& screen, ListNode& item, std::string_view group_name);

// True when a name was typed; `typed` holds the line either way.
bool prompt_insertion(Screen& screen, std::string_view caption, std::string& typed);

}  // namespace zk
