// The list selector of ZKCUSTOM: pages of 20 rows, a highlight moved by key or mouse, the
// node returned with the key that chose it.
#pragma once

#include <cstdint>
#include <string_view>

#include "settings/list_node.h"

namespace zk {

class Screen;

// Which keys besides CR return a node.
enum class SelectMode {
    choice,  // questions and choices: CR only
    groups,  // group menu: CR, "D", "I"
    items,   // item menu: CR, "D", "I", "R"
};

// No node on Escape or for an empty list; the position is 1-based in the whole list.
template <class Node>
struct Selection {
    Node* node = nullptr;
    int selected_position = 0;
    std::uint8_t selected_key = 0;

    explicit operator bool() const { return node != nullptr; }
};

// From the page of start_position (behind the end: the last node); the list is not changed
// and the screen is left standing.
Selection<const ListNode> select_node(Screen& screen, int start_position, const ListNode* first,
                                      std::string_view caption, SelectMode mode);
// The same on a list that the caller may change afterwards through the node returned.
Selection<ListNode> select_node(Screen& screen, int start_position, ListNode* first,
                                std::string_view caption, SelectMode mode);

// The first 50 bytes of a value (the empty text for none), as shown in column 29.
std::string_view value_preview(const ListNode& node);

}  // namespace zk
