// The customizer's file layer: the group index and the items of one group as doubly linked
// lists of ListNode, read from the settings file, and one group written back in place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_error.h"
#include "settings/file_replace.h"
#include "settings/list_node.h"

namespace zk {

class GroupLayout;

// The group index of the file: one node per distinct group name, in the order of first
// lines; or why the file could not be read. With layout, where each group's lines stand in
// the file is kept there too, for load_items and save_group.
FileResult<NodeList> load_groups(const std::string& path, GroupLayout* layout = nullptr);

// The items of a group, as load_items reads them.
struct GroupItems {
    NodeList items;
    // The file holds no item of the group: items is the single item "Color"="WHITE".
    bool default_item_made = false;
    // The group's lines as they were read, so that a save can tell what another program did
    // to the group meanwhile.
    std::vector<std::string> lines_as_read;
};

// The group's items, in file order; "PFKey" values outside the group "Hi" are split into
// items of at most five words. When the file holds none, the single item "Color"="WHITE".
// With a layout that load_groups made (see there), the group's lines alone are read where it
// says, while the file is still in the state it was made of; a file in another state is read
// whole, and the layout made anew.
FileResult<GroupItems> load_items(const std::string& path, std::string_view group,
                                  GroupLayout* layout = nullptr);

// Replaces the group's lines in the file by one line per item (consecutive "PFKey" items
// outside "Hi" share one line), at the place of the group's first line or at the end of the
// file; with items == nullptr the group's lines are removed. The other lines go from the old
// file into the temporary file beside it as they are read, and the temporary file is renamed
// over it, so on any failure (file unreadable or not writable by the user, temporary file
// not creatable, full disk, the file changed meanwhile) the settings file stays as it was
// and the error says why. The temporary file is removed, except when the final rename
// fails: then it stays with the new content. From the read to the rename the settings
// folder is locked; a save that finds it locked waits as `wait` says (and tells through
// wait.announce), and fails naming the file after its limit.
// With a layout (as for load_items, made anew under the lock when the file is in another
// state), the bytes around the group's lines are copied in the kernel as they stand, where
// every line of the file ends in CR LF; the layout then describes no file.
FileResult<> save_group(const std::string& path, std::string_view group, const ListNode* items,
                        const LockWait& wait = {}, GroupLayout* layout = nullptr);

// What a save of an opened group found that another program had done to the group since it
// was read.
struct SaveOutcome {
    // A line of the group was changed or removed meanwhile: nothing was written.
    bool changed_by_another = false;
    // Lines that were added to the group meanwhile, kept in the file behind the items (on an
    // overwrite too).
    std::size_t kept_lines = 0;
};

// Whether a save goes on over another program's change to the group.
enum class OtherChanges { ask, overwrite };

// save_group for a group opened with load_items: under the lock the group's lines in the
// file now are held against lines_as_read. Lines that another program added are kept behind
// the items (a merge only adds); any other change stops the save unless `other_changes` says
// overwrite, and then the lines it changed or removed are written as the items say, while
// the lines of items that it added (a key no line read had; a "." key with a value no line
// read had) are still kept behind them.
FileResult<SaveOutcome> save_group(const std::string& path, std::string_view group,
                                   const ListNode* items,
                                   const std::vector<std::string>& lines_as_read,
                                   OtherChanges other_changes, const LockWait& wait = {},
                                   GroupLayout* layout = nullptr);

// The lines of `now` that were added to `as_read`, in their order, when `now` holds every
// line of `as_read` in its order; nullopt when a line was changed or removed.
std::optional<std::vector<std::string>> lines_added(const std::vector<std::string>& as_read,
                                                    const std::vector<std::string>& now);

// The same two steps on texts, for callers that hold the file's bytes themselves:
// the items of the group in the text as load_items reads them (none when there are none;
// no default item), and the content that save_group writes for the text, taken in pieces of
// piece_size bytes as a file is read (0: the whole text at once).
NodeList items_from_text(std::string_view text, std::string_view group);
std::string content_with_group(std::string_view text, std::string_view group, const ListNode* items,
                               std::size_t piece_size = 0);

}  // namespace zk
