// The customizer's list record: the group index, the items of a group and the fixed choice
// lists are doubly linked lists of ListNode, each owned by its NodeList.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zk {

// One group, item or choice. Groups have no value; items carry key (name) and value; choices
// carry label and value. Each node owns the node behind it; the list owns the first.
struct ListNode {
    ListNode* previous = nullptr;
    std::unique_ptr<ListNode> next;
    std::string name;
    std::optional<std::string> value;
    // Set for an item whose line had no "=": its key as read. While the key is unchanged and
    // the value empty, save_group writes the line back without "=" as it was.
    std::optional<std::string> key_without_equals;

    // The nodes behind go one by one, not in a recursion as deep as the list is long.
    ~ListNode();
};

// A list and its nodes, known by its first node (none: the empty list).
class NodeList {
  public:
    NodeList() = default;
    NodeList(NodeList&&) noexcept = default;
    NodeList& operator=(NodeList&&) noexcept = default;

    ListNode* first() { return first_.get(); }
    const ListNode* first() const { return first_.get(); }
    bool empty() const { return first_ == nullptr; }

    // A new node behind `behind` (at the front of the list when behind is nullptr). Returns
    // the new node.
    ListNode* insert_behind(ListNode* behind, std::string name,
                            std::optional<std::string> value = std::nullopt);

    // Unlinks the node and frees it. Returns the node that took its place (its next, or its
    // previous when it was the last), nullptr when the list is now empty.
    ListNode* unlink(ListNode* node);

  private:
    std::unique_ptr<ListNode> first_;
};

// The number of nodes.
int list_length(const ListNode* first);

}  // namespace zk
