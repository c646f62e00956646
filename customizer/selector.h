// The list selector of ZKCUSTOM: a list of ListNode shown in pages of 20 rows, a highlight
// moved with the keyboard, the highlighted node returned with the key that chose it.
#pragma once

#include <cstdint>
#include <string_view>

#include "settings/list_node.h"

namespace zk {

// Which keys besides CR return a node.
inline constexpr int select_mode_choice = 0;  // questions and choices: CR only
inline constexpr int select_mode_groups = 1;  // group menu: CR, "D", "I"
inline constexpr int select_mode_items = 2;   // item menu: CR, "D", "I", "R"

// Set just before a node is returned: its 1-based position in the whole list and the
// command that chose it (0Dh, 'D', 'I' or 'R'). Meaningful only after a return with a node.
extern int selected_position;
extern std::uint8_t selected_key;

// Shows the list from the page that holds start_position (a position behind the end takes
// the last node) under the caption (CP932) and runs the command loop on the current console.
// Returns the highlighted node, or nullptr on Escape or an empty list. The list is not
// changed, and the selector's screen is left standing.
const ListNode* select_node(int start_position, const ListNode* first, std::string_view caption,
                            int mode);
ListNode* select_node(int start_position, ListNode* first, std::string_view caption, int mode);

// The first 50 bytes of a value (the empty text for none), as shown in column 29.
std::string_view value_preview(const ListNode& node);

}  // namespace zk
