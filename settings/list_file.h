// The customizer's file layer: the group index and the items of one group as doubly linked
// lists of ListNode, read from the settings file, and one group written back in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_replace.h"
#include "settings/line_format.h"

namespace zk {

// One group, item or choice. A list is known by its first node; nullptr is the empty list.
// Groups have no value; items carry key (name) and value; choices carry label and value.
struct ListNode {
    ListNode* previous = nullptr;
    ListNode* next = nullptr;
    std::string name;
    std::optional<std::string> value;
    // Set for an item whose line had no "=": its key as read. While the key is unchanged and
    // the value empty, save_group writes the line back without "=" as it was.
    std::optional<std::string> key_without_equals;
};

// The group index (one node per distinct group name, in the order of first lines) and the
// items of the opened group. Program-wide; tests set them and free them with free_list.
extern ListNode* group_list;
extern ListNode* item_list;

// Messages of the file layer, each ending in "\n", in the order they arose: "Can't open %s\n"
// with the path, "Can't write %s: <reason>\n" when a save failed. Every message is also
// written to standard output while echo_file_messages is true (the default). A full-screen
// caller turns the echo off, takes the messages from here after each call and keeps them
// visible (its next screen would wipe standard output), then clears the vector.
extern std::vector<std::string> file_messages;
extern bool echo_file_messages;

// Rebuilds group_list from the file (it is set to nullptr first, not freed). False when the
// file cannot be read: "Can't open %s\n" is reported and group_list is empty.
bool load_groups(const std::string& path);

// Rebuilds item_list with the group's items (set to nullptr first, not freed); "PFKey"
// values outside the group "Hi" are split into items of at most five words. 1 when the
// file holds no item of the group and the single item "Color"="WHITE" was made, else 0.
// When the file cannot be read: "Can't open %s\n" is reported, item_list is empty, 0.
int load_items(const std::string& path, std::string_view group);

// Replaces the group's lines in the file by one line per item (consecutive "PFKey" items
// outside "Hi" share one line), at the place of the group's first line or at the end of the
// file; with items == nullptr the group's lines are removed. The other lines go from the old
// file into the temporary file beside it as they are read, and the temporary file is renamed
// over it, so on any failure (file unreadable or not writable by the user, temporary file
// not creatable, full disk, the file changed meanwhile) the settings file stays as it was,
// the failure is reported and false returned. The temporary file is removed, except when the
// final rename fails: then it stays with the new content. From the read to the rename the
// settings folder is locked; a save that finds it locked waits as `wait` says (and tells
// through wait.announce), and fails with a message naming the file after its limit.
bool save_group(const std::string& path, std::string_view group, const ListNode* items,
                const LockWait& wait = {});

// The same two steps on texts, for callers that hold the file's bytes themselves:
// the items of the group in the text as load_items reads them (nullptr when there are none;
// no default item), and the content that save_group writes for the text, taken in pieces of
// piece_size bytes as a file is read (0: the whole text at once).
ListNode* items_from_text(std::string_view text, std::string_view group);
std::string content_with_group(std::string_view text, std::string_view group, const ListNode* items,
                               std::size_t piece_size = 0);

// Releases every node from first onwards with its name and value. The caller's pointer is
// not changed.
void free_list(ListNode* first);

// --- single nodes, for the main flow ---

// A new node behind `behind` (at the front of the list when behind is nullptr; head is
// updated then). Returns the new node.
ListNode* insert_node_behind(ListNode*& head, ListNode* behind, std::string name,
                             std::optional<std::string> value = std::nullopt);

// Unlinks node from the list that head knows (head moves on when it was the first) and frees
// it. Returns the node that took its place (its next, or its previous when it was the last),
// nullptr when the list is now empty.
ListNode* unlink_node(ListNode*& head, ListNode* node);

// The node at the 1-based position, nullptr when the list is shorter.
ListNode* node_at(ListNode* first, int position);

// The number of nodes.
int list_length(const ListNode* first);

// Frees the list at head (and sets head to nullptr) when it goes out of scope: for the main
// flow's group_list and item_list, so every way out releases them.
class ScopedList {
  public:
    explicit ScopedList(ListNode*& head) : head_(head) {}
    ~ScopedList() { release(); }
    ScopedList(const ScopedList&) = delete;
    ScopedList& operator=(const ScopedList&) = delete;
    void release() {
        free_list(head_);
        head_ = nullptr;
    }

  private:
    ListNode*& head_;
};

}  // namespace zk
