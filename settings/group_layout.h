// Where each group's lines stand in a settings file, as one scan of the file found them, and
// which state of which file that was (device, inode, size, modification and change time).
// ZKCUSTOM keeps it from its first read: while the file is still in that state, a group is
// opened by reading its lines alone, and saved by copying the bytes around them in the
// kernel; a file in another state is read whole again, and the layout with it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/name_index.h"

namespace zk {

// Bytes of a file: whole lines, with their line ends.
struct FileSpan {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

class GroupLayout {
  public:
    GroupLayout() = default;
    GroupLayout(GroupLayout&&) noexcept = default;
    GroupLayout& operator=(GroupLayout&&) noexcept = default;

    // --- made by a scan, line by line ---

    // Forgets everything; expected_groups sizes the index.
    void start(std::size_t expected_groups);
    // The number of the group named name (its hash NameIndex::hash), made when the name is
    // new (made tells so). The name is kept: name_of() gives it back, as long as the layout
    // lives.
    std::uint32_t group_of(std::string_view name, std::uint32_t hash, bool& made);
    std::string_view name_of(std::uint32_t group) const;
    // The group's lines start at offset and go on to where the next run starts; no_group for
    // lines of no group's run (empty lines, groups without items).
    void add_run(std::uint32_t group, std::uint64_t offset);
    static constexpr std::uint32_t no_group = static_cast<std::uint32_t>(-1);
    void prefetch(std::uint32_t hash) const { index_.prefetch(hash); }
    // The scan ended: the lines end at lines_end; clean says whether every line ends in
    // CR LF and holds no other CR (the last may lack its LF, then last_line_ended is false),
    // so that the bytes can be copied as they stand; status is the file's state.
    void finish(std::uint64_t lines_end, bool clean, bool last_line_ended,
                const struct stat& status);

    // --- used ---

    // The layout was made of the file in the state `now`.
    bool describes(const struct stat& now) const;
    // The group is one of the file's kind, whose lines the layout can tell: a group name
    // as the file gives it, with no "." behind its first byte.
    static bool can_tell(std::string_view group);
    // The group's runs of lines in file order; none when the file holds no line of it.
    std::vector<FileSpan> runs_of(std::string_view group) const;
    bool clean() const { return clean_; }
    bool last_line_ended() const { return last_line_ended_; }
    std::uint64_t lines_end() const { return lines_end_; }
    // The layout describes no file any more (the file was written).
    void forget() { made_ = false; }

  private:
    struct Group {
        const char* name = nullptr;
        std::uint32_t name_size = 0;
        std::uint32_t first_run = 0;
        std::uint32_t last_run = 0;
    };

    std::string_view keep_name(std::string_view name);
    std::uint32_t find(std::string_view name, std::uint32_t hash) const;

    std::vector<Group> groups_;
    std::vector<std::uint64_t> run_begins_;  // in file order
    std::vector<std::uint32_t> next_run_;    // the group's next run (read up to last_run)
    NameIndex index_{0};                     // group number + 1 by name
    // The names, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> name_blocks_;
    std::size_t block_used_ = 0;
    std::size_t block_size_ = 0;
    std::uint64_t lines_end_ = 0;
    bool clean_ = false;
    bool last_line_ended_ = true;
    bool made_ = false;
    struct stat status_ {};
};

}  // namespace zk
