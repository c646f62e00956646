// The standard-file merge of ZKSETUP: what a user's settings file lacks of a standard file is
// added to it, and nothing the user's file holds is changed or removed.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/line_format.h"

namespace zk {

// Where the report goes. print() takes the report lines (standard output); complain() takes
// messages about failures beyond them (standard error, after the report so far). Texts from
// the files (CP932) pass through shown() on their way in; paths do not.
class Report {
  public:
    virtual ~Report() = default;
    virtual void print(std::string_view text) = 0;
    virtual void complain(std::string_view text) = 0;
    virtual std::string shown(std::string_view cp932) const { return std::string(cp932); }
};

// One line of a file, kept byte for byte so that it is written back as it was read.
struct MergeItem {
    std::string line;
    std::size_t key_start = 0;  // behind the group prefix; the line's size for a bare line
    std::size_t key_end = 0;    // the first "=" behind key_start, or the line's size

    // A bare line has no "." after its first byte: the whole line names its group.
    bool bare() const { return key_start > line.size(); }
    std::string_view key() const;
    std::string_view value() const;
    // What the item is matched by within its group: the key, or for a key that starts with
    // "." the key, "=" and value together. Not meaningful for a bare line.
    std::string_view match_text() const;
};

MergeItem make_merge_item(std::string line);

struct MergeGroup {
    std::string name;
    std::vector<MergeItem> items;  // in file order, new ones behind
};

// The groups of one file in the order of their first lines, indexed by name.
struct MergeList {
    std::deque<MergeGroup> groups;  // a deque keeps the names that the index views in place
    std::unordered_map<std::string_view, std::size_t> index;

    MergeList() = default;
    MergeList(const MergeList&) = delete;
    MergeList& operator=(const MergeList&) = delete;
    MergeList(MergeList&&) = default;
    MergeList& operator=(MergeList&&) = default;

    MergeGroup* find(std::string_view name);
    MergeGroup& append_group(MergeGroup group);  // the name must not be in the list yet
};

// Every line becomes an item of the group named by its text before the first "."; lines of
// a group that do not stand together are gathered at the group's first line.
MergeList groups_from_lines(std::vector<std::string> lines);

// The groups of a file; nullopt, after "Can't open %s\n", when it cannot be read.
std::optional<MergeList> load_all_groups(const std::string& path, Report& report);

// Moves every group and item that user lacks from standard to user, reporting each one as
// new; true when anything moved. Standard's groups are left hollow.
bool merge_groups(MergeList& user, MergeList& standard, std::string_view user_path, Report& report);

// One line per item, each ended by CR LF.
void append_group(std::string& text, const MergeGroup& group);

// The whole file content of a list, group by group.
std::string merged_text(const MergeList& list);

// Merges one kind and prints its report; false when a file could not be read or written.
bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report);

}  // namespace zk
