// A settings file as ZKSETUP's merge holds it: its bytes once, its lines gathered by group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "settings/file_bytes.h"
#include "settings/file_replace.h"
#include "settings/line_scan.h"
#include "settings/name_index.h"

namespace zk {

// One file as the merge sees it: its bytes, held once (mapped where they can be), and its
// lines gathered by group as runs of lines that stand together in the bytes, found in one
// scan. Every line is an item of the group named by its text before the first "." (from its
// second byte on); a group's lines that do not stand together are gathered at its first
// line. Nothing from the first 1Ah on counts. A line's text is a view of the bytes; a line
// that does not end in CR LF, or holds another CR, is tidied only where its text is needed
// and when it is written (with CR LF), never as a copy of the file.
class MergeFile {
  public:
    struct Group {
        std::uint32_t first_run = 0;
        std::uint32_t last_run = 0;
    };

    // parts: how many parts the bytes are scanned in, each on a thread (0: as many as pay
    // off for their size on this machine).
    explicit MergeFile(FileBytes bytes, std::size_t parts = 0);
    explicit MergeFile(std::string bytes, std::size_t parts = 0)
        : MergeFile(FileBytes(std::move(bytes)), parts) {}
    MergeFile(const MergeFile&) = delete;
    MergeFile& operator=(const MergeFile&) = delete;

    const std::vector<Group>& groups() const { return groups_; }
    std::string_view name(const Group& group) const { return run_name(group.first_run); }
    // The group's number, or npos.
    std::size_t find(std::string_view name, std::uint32_t hash) const;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Calls fn(const ScannedLine&) for every line of the group, in file order.
    template <class LineFunction>
    void for_each_line(const Group& group, LineFunction&& fn) const;
    // The bytes the group's lines span, from its first line to behind its last.
    std::size_t span(const Group& group) const {
        return run_end(group.last_run) - run_begins_[group.first_run];
    }
    std::size_t first_line(const Group& group) const { return run_begins_[group.first_run]; }
    std::size_t line_count(const Group& group) const;
    std::string_view bytes() const { return bytes_.view(); }
    // The text of a line, its CRs dropped (in scratch when a CR stood inside it).
    std::string_view text(const ScannedLine& line, std::string& scratch) const {
        return line_text(bytes(), line, scratch);
    }
    // The same as far as the matching of an item of a group whose name is name_size bytes
    // long reads it: to the first "=" behind the group's name and its ".", or whole where
    // the value counts too (a key that starts with ".", a line without "="). A long line
    // with a CR inside is so never copied whole for its key.
    std::string_view match_text(const ScannedLine& line, std::size_t name_size,
                                std::string& scratch) const;
    // The line that starts at offset, which ends at limit at the latest.
    ScannedLine line_at(std::size_t offset, std::size_t limit) const;
    // Where a line stands: from its start to where the next begins.
    struct LinePlace {
        std::size_t begin = 0;
        std::size_t next = 0;
    };
    ScannedLine line_at(const LinePlace& place) const { return line_at(place.begin, place.next); }
    // Asks for the line at places[i] (if there is one) to be read ahead.
    void prefetch_line(const std::vector<LinePlace>& places, std::size_t i) const {
        if (i < places.size())
            __builtin_prefetch(bytes().data() + places[i].begin);
    }

    // The group's lines, each ended by CR LF (the group appended to the new file); a line,
    // ended by CR LF.
    void append_group(const Group& group, ByteSink& out) const;
    void write_line(const ScannedLine& line, ByteSink& out) const;
    // The file against the file as it was opened (FileBytes::state): another program that
    // cut it short or wrote it while it was held makes what was made of it void.
    FileBytes::State state() const { return bytes_.state(); }
    // Bytes of it went away meanwhile, as far as they were read: the loops over it stop.
    bool cut_short_seen() const { return bytes_.cut_short_seen(); }

  private:
    // A run: whole lines of one group, with their line ends, from where it begins to where
    // the next run begins. The group's name is its first bytes (as many as the run's mark
    // says), unless it was tidied of a CR: then it stands aside. Kept in two arrays of
    // begins and marks, which take less room than one of records.
    static constexpr std::uint32_t name_bits = (std::uint32_t{1} << 30) - 1;
    static constexpr std::uint32_t clean_bit = std::uint32_t{1} << 30;  // every line ends in
                                                                        // CR LF, no other CR
    static constexpr std::uint32_t aside_bit = std::uint32_t{1} << 31;

    // The scan's handler that cuts the lines into runs, and what it found in a part of the
    // bytes.
    class Reader;
    struct Runs;
    void join_runs(std::vector<Runs>& found);

    std::string_view run_name(std::uint32_t run) const;
    // The line's text without its CRs, and CR LF.
    void write_tidied(const ScannedLine& line, ByteSink& out) const;
    void gather_groups();
    std::uint32_t next_run(std::uint32_t run) const { return next_run_.at(run); }
    std::size_t run_end(std::uint32_t run) const {
        return run + 1 < run_begins_.size() ? run_begins_[run + 1] : lines_end_;
    }

    FileBytes bytes_;
    std::size_t lines_end_ = 0;  // behind the last line
    std::vector<std::uint64_t> run_begins_;
    std::vector<std::uint32_t> run_marks_;
    // The group's next run, for the runs of groups whose lines do not all stand together.
    std::unordered_map<std::uint32_t, std::uint32_t> next_run_;
    std::vector<Group> groups_;
    NameIndex index_{0};  // group number + 1 by name
    // Names of runs whose first line had a CR in its name, tidied: by run, in run order.
    std::vector<std::pair<std::uint32_t, std::string_view>> names_aside_;
    std::vector<std::deque<std::string>> tidied_names_;  // by part, never moved within
};

// --- inline ---

template <class LineFunction>
void MergeFile::for_each_line(const Group& group, LineFunction&& fn) const {
    for (std::uint32_t r = group.first_run;; r = next_run(r)) {
        for_each_line_in(bytes(), run_begins_[r], run_end(r), fn);
        if (r == group.last_run)
            break;
    }
}

}  // namespace zk
