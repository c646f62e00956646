/*
 * Records where each group's lines stand during one scan and gives them back later as byte spans.
 * start() clears the layout, group_of() turns names into numbers, add_run() notes where a stretch
 * of lines begins, and finish() stores the end and the file state that describes() compares. Runs
 * live in two parallel arrays, begins and links; a group holds the first and last of its chain,
 * which runs_of() follows.
 */
#include "settings/group_layout.h"

#include <algorithm>
#include <cstring>

namespace zk {

namespace {

constexpr std::size_t name_block_size = std::size_t{1} << 20;
constexpr std::uint32_t no_run = static_cast<std::uint32_t>(-1);

}  // namespace

void GroupLayout::start(std::size_t expected_groups) {
    *this = GroupLayout();
    index_ = NameIndex(expected_groups);
    groups_.reserve(expected_groups);
}

std::string_view GroupLayout::keep_name(std::string_view name) {
    if (name_blocks_.empty() || block_used_ + name.size() > block_size_) {
        // A name larger than a usual block gets a block of its own size. The rest of the block
        // before stays unused, since names handed out still point into it.
        block_size_ = std::max(name_block_size, name.size());
        name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
        block_used_ = 0;
    }
    char* at = name_blocks_.back().get() + block_used_;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!name.empty())
        std::memcpy(at, name.data(), name.size());
    block_used_ += name.size();
    return {at, name.size()};
}

std::uint32_t GroupLayout::find(std::string_view name, std::uint32_t hash) const {
    return index_.find(name, hash, [this](std::uint32_t n) { return name_of(n - 1); });
}

std::uint32_t GroupLayout::group_of(std::string_view name, std::uint32_t hash, bool& made) {
    if (const std::uint32_t known = find(name, hash); known != 0) {
        made = false;
        return known - 1;
    }
    made = true;
    const std::string_view kept = keep_name(name);
    groups_.push_back(Group{kept.data(), static_cast<std::uint32_t>(kept.size()), no_run, no_run});
    // Taken after the push, this is the group's place plus one: the first group is stored as 1,
    // which leaves 0 to mean not found.
    const auto number = static_cast<std::uint32_t>(groups_.size());
    index_.insert(number, hash);
    return number - 1;
}

std::string_view GroupLayout::name_of(std::uint32_t group) const {
    return {groups_[group].name, groups_[group].name_size};
}

void GroupLayout::add_run(std::uint32_t group, std::uint64_t offset) {
    const auto run = static_cast<std::uint32_t>(run_begins_.size());
    run_begins_.push_back(offset);
    next_run_.push_back(no_run);
    // The begin is recorded even for no group, because it ends the run before it.
    if (group == no_group)
        return;
    Group& g = groups_[group];
    if (g.first_run == no_run)
        g.first_run = run;
    else
        next_run_[g.last_run] = run;
    g.last_run = run;
}

void GroupLayout::finish(std::uint64_t lines_end, bool clean, bool last_line_ended,
                         const struct stat& status) {
    lines_end_ = lines_end;
    clean_ = clean;
    last_line_ended_ = last_line_ended;
    status_ = status;
    made_ = true;
}

bool GroupLayout::describes(const struct stat& now) const {
    return made_ && now.st_dev == status_.st_dev && now.st_ino == status_.st_ino &&
           now.st_size == status_.st_size && now.st_mtim.tv_sec == status_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == status_.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == status_.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == status_.st_ctim.tv_nsec;
}

bool GroupLayout::can_tell(std::string_view group) {
    return !group.empty() && group.find('.', 1) == std::string_view::npos;
}

std::vector<FileSpan> GroupLayout::runs_of(std::string_view group) const {
    std::vector<FileSpan> runs;
    const std::uint32_t number = find(group, NameIndex::hash(group));
    if (number == 0)
        return runs;
    for (std::uint32_t r = groups_[number - 1].first_run; r != no_run; r = next_run_[r]) {
        // With runs beginning at 0, 40 and 100 and lines ending at 120, run 1 covers 60 bytes and
        // run 2, the last, covers 20.
        const std::uint64_t end = r + 1 < run_begins_.size() ? run_begins_[r + 1] : lines_end_;
        runs.push_back({run_begins_[r], end - run_begins_[r]});
    }
    return runs;
}

}  // namespace zk
