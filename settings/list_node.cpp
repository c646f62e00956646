/*
 * Ownership runs forward through next, while previous is a plain back pointer. Insertion and
 * removal work on the owning pointer to a place, first_ or a node's next, so the front needs no
 * separate path.
 */
#include "settings/list_node.h"

#include <utility>

namespace zk {

ListNode::~ListNode() {
    std::unique_ptr<ListNode> rest = std::move(next);
    // Each node is freed only after its next has been moved out, so its own destructor finds
    // nothing to walk.
    while (rest)
        rest = std::move(rest->next);
}

ListNode* NodeList::insert_behind(ListNode* behind, std::string name,
                                  std::optional<std::string> value) {
    std::unique_ptr<ListNode>& place = behind ? behind->next : first_;
    auto node = std::make_unique<ListNode>();
    node->previous = behind;
    node->name = std::move(name);
    node->value = std::move(value);
    node->next = std::move(place);
    if (node->next)
        node->next->previous = node.get();
    place = std::move(node);
    return place.get();
}

ListNode* NodeList::unlink(ListNode* node) {
    if (!node)
        return first_.get();
    ListNode* previous = node->previous;
    std::unique_ptr<ListNode>& place = previous ? previous->next : first_;
    // Keeps the node alive until the return, so that its next can still be moved into its place.
    std::unique_ptr<ListNode> unlinked = std::move(place);
    place = std::move(unlinked->next);
    if (place)
        place->previous = previous;
    return place ? place.get() : previous;
}

int list_length(const ListNode* first) {
    int count = 0;
    for (; first; first = first->next.get())
        ++count;
    return count;
}

}  // namespace zk
