#include "setup/merge.h"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "settings/file_replace.h"

namespace zk {

std::string_view MergeItem::key() const {
    if (bare())
        return {};
    return std::string_view(line).substr(key_start, key_end - key_start);
}

std::string_view MergeItem::value() const {
    if (key_end >= line.size())
        return {};
    return std::string_view(line).substr(key_end + 1);
}

std::string_view MergeItem::match_text() const {
    if (bare())
        return {};
    std::string_view rest = std::string_view(line).substr(key_start);
    return rest.starts_with('.') ? rest : key();
}

MergeItem make_merge_item(std::string line) {
    MergeItem item;
    std::size_t group_size = group_name_of(line).size();
    item.key_start = group_size + 1;
    KeyValue kv = key_value_of(line, item.key_start);
    item.key_end = kv.has_equals ? item.key_start + kv.key.size() : line.size();
    item.line = std::move(line);
    return item;
}

MergeGroup* MergeList::find(std::string_view name) {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &groups[it->second];
}

MergeGroup& MergeList::append_group(MergeGroup group) {
    MergeGroup& added = groups.emplace_back(std::move(group));
    index.emplace(added.name, groups.size() - 1);
    return added;
}

MergeList groups_from_lines(std::vector<std::string> lines) {
    MergeList list;
    list.index.reserve(lines.size() / 4);
    MergeGroup* group = nullptr;  // the last line's: a group's lines mostly stand together
    for (std::string& line : lines) {
        MergeItem item = make_merge_item(std::move(line));
        std::string_view name = std::string_view(item.line).substr(0, item.key_start - 1);
        if (group == nullptr || group->name != name)
            group = list.find(name);
        if (group == nullptr)
            group = &list.append_group(MergeGroup{std::string(name), {}});
        group->items.push_back(std::move(item));
    }
    return list;
}

std::optional<MergeList> load_all_groups(const std::string& path, Report& report) {
    auto lines = read_settings_lines(path);
    if (!lines) {
        report.print("Can't open " + path + "\n");
        return std::nullopt;
    }
    return groups_from_lines(std::move(lines->lines));
}

namespace {

// What a group of the user's file already holds, as the items are matched against it.
class ItemIndex {
  public:
    ItemIndex(MergeGroup& group, std::size_t coming) : group_(group) {
        // No reallocation while the index views the items' lines.
        group_.items.reserve(group_.items.size() + coming);
        hashed_ = (group_.items.size() + coming) * coming > small_work;
        if (hashed_)
            seen_.reserve(group_.items.size() + coming);
        for (const MergeItem& item : group_.items)
            remember(item);
    }

    // Adds the item unless the group holds a match for it already; true when added.
    bool add(MergeItem& item) {
        if (holds(item))
            return false;
        remember(group_.items.emplace_back(std::move(item)));
        return true;
    }

  private:
    // Below this many comparisons a walk through the group is cheaper than a hash set.
    static constexpr std::size_t small_work = 256;

    bool holds(const MergeItem& item) const {
        if (item.bare())
            return has_bare_;
        if (hashed_)
            return seen_.contains(item.match_text());
        for (const MergeItem& held : group_.items) {
            if (!held.bare() && held.match_text() == item.match_text())
                return true;
        }
        return false;
    }

    void remember(const MergeItem& item) {
        if (item.bare()) {
            has_bare_ = true;
        } else if (hashed_) {
            seen_.insert(item.match_text());
        }
    }

    MergeGroup& group_;
    bool hashed_ = false;
    std::unordered_set<std::string_view> seen_;
    bool has_bare_ = false;
};

void report_new_item(Report& report, std::string_view user_path, const MergeItem& item) {
    std::string text(user_path);
    text += " : new : ";
    text += report.shown(item.line);
    text += "\n";
    report.print(text);
}

}  // namespace

bool merge_groups(MergeList& user, MergeList& standard, std::string_view user_path,
                  Report& report) {
    bool any_new = false;
    for (MergeGroup& group : standard.groups) {
        MergeGroup* mine = user.find(group.name);
        if (mine == nullptr) {
            report.print(std::string(user_path) + " : new : " + report.shown(group.name) +
                         " group\n");
            user.append_group(std::move(group));
            any_new = true;
            continue;
        }
        ItemIndex held(*mine, group.items.size());
        for (MergeItem& item : group.items) {
            if (held.add(item)) {
                report_new_item(report, user_path, mine->items.back());
                any_new = true;
            }
        }
    }
    return any_new;
}

void append_group(std::string& text, const MergeGroup& group) {
    for (const MergeItem& item : group.items) {
        text += item.line;
        text += "\r\n";
    }
}

std::string merged_text(const MergeList& list) {
    std::string text;
    for (const MergeGroup& group : list.groups)
        append_group(text, group);
    return text;
}

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::size_t text_size(const MergeList& list) {
    std::size_t size = 0;
    for (const MergeGroup& group : list.groups) {
        for (const MergeItem& item : group.items)
            size += item.line.size() + 2;
    }
    return size;
}

bool copy_standard(const std::string& standard_path, const std::string& user_path, Report& report) {
    auto content = read_whole_file(standard_path);
    if (!content) {
        report.print("Can't open " + standard_path + "\n");
        return false;
    }
    if (auto failed = create_file_with(user_path, *content)) {
        report.complain("Can't write " + user_path + ": " + *failed + "; no file was made\n");
        return false;
    }
    report.print(user_path + " : copied\n");
    return true;
}

}  // namespace

bool merge_standard(const std::string& standard_path, const std::string& user_path,
                    Report& report) {
    if (!exists(standard_path)) {
        report.print("Can't open " + standard_path + "\n");
        return false;
    }
    if (!exists(user_path))
        return copy_standard(standard_path, user_path, report);

    auto standard_list = load_all_groups(standard_path, report);
    auto user_list = load_all_groups(user_path, report);
    if (!user_list)
        return false;
    bool all_read = standard_list.has_value();
    if (!standard_list || !merge_groups(*user_list, *standard_list, user_path, report)) {
        report.print(user_path + " : none update\n");
        return all_read;
    }

    std::string progress = user_path + " : ";
    std::string text;
    text.reserve(text_size(*user_list));
    for (const MergeGroup& group : user_list->groups) {
        progress += ">";
        append_group(text, group);
    }
    report.print(progress + "\n");
    if (auto failed = replace_file_content(user_path, text)) {
        report.complain("Can't write " + user_path + ": " + failed->reason +
                        "; the file is left as it was\n");
        return false;
    }
    report.print(user_path + " : updated\n");
    return true;
}

}  // namespace zk
