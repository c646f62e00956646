// The standard-file merge of ZKSETUP: what a user's settings file lacks of a standard file is
// added to it, and nothing the user's file holds is changed or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/file_bytes.h"
#include "settings/file_replace.h"
#include "settings/line_scan.h"
#include "settings/name_index.h"

namespace zk {

// Where the report goes. print() takes the report lines (standard output); announce() a line
// that must be seen at once (it is flushed); complain() takes messages about failures beyond
// them (standard error, after the report so far). Texts from the files (CP932) pass through
// append_shown() on their way in; paths do not.
class Report {
  public:
    virtual ~Report() = default;
    virtual void print(std::string_view text) = 0;
    virtual void announce(std::string_view text) { print(text); }
    virtual void complain(std::string_view text) = 0;
    virtual void append_shown(std::string& text, std::string_view cp932) const { text += cp932; }
};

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
    // The line that starts at offset.
    ScannedLine line_at(std::size_t offset) const;
    // Asks for the line that starts at offsets[i] (if there is one) to be read ahead.
    void prefetch_line(const std::vector<std::size_t>& offsets, std::size_t i) const {
        if (i < offsets.size())
            __builtin_prefetch(bytes().data() + offsets[i]);
    }

    // The group's lines, each ended by CR LF; a line, ended by CR LF.
    void write_group(const Group& group, ByteSink& out) const;
    void write_line(const ScannedLine& line, ByteSink& out) const;
    // Another program cut the file short while it was held: what was made of it is void.
    bool cut_short() const { return bytes_.cut_short(); }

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

// The merge of one standard file into one user's file.
class Merge {
  public:
    Merge(std::string user_bytes, std::string standard_bytes);
    // Another program cut a file short while it was held: the merge is void.
    bool cut_short() const { return user_cut_short() || standard_.cut_short(); }
    bool user_cut_short() const { return user_.cut_short(); }
    // threads: how many match the groups (0: as many as pay off on this machine).
    Merge(std::unique_ptr<MergeFile> user, std::unique_ptr<MergeFile> standard,
          unsigned threads = 0);
    ~Merge();
    Merge(const Merge&) = delete;
    Merge& operator=(const Merge&) = delete;

    // Adds every group and item that the user's file lacks, reporting each one as new; true
    // when anything was added. Items are matched within their group by key, keys that start
    // with "." by key and value (a line without "=" has the empty value); a line with no "."
    // behind its first byte matches any such line of its group. Empty lines of the standard
    // file hold no setting: they are never added.
    bool run(std::string_view user_path, Report& report);

    // The groups of the merged file.
    std::size_t group_count() const;
    // The merged file: the user's groups in their order, each with its lines and then its
    // new ones, then the new groups in the standard file's order.
    void write(ByteSink& out) const;
    std::string text() const;

  private:
    struct Added {
        std::uint32_t chunk = 0;
        std::uint32_t begin = 0;  // in the chunk's new_lines
        std::uint32_t end = 0;
    };
    struct Chunk;
    class Matcher;
    // What a group of the user's file holds, as a standard group's items are matched.
    class HeldItems;
    struct Pending;

    void match_in_chunks();
    void report_new(std::string_view user_path, std::string_view text, std::string_view suffix,
                    Report& report);

    std::unique_ptr<MergeFile> user_file_;
    std::unique_ptr<MergeFile> standard_file_;
    const MergeFile& user_;
    const MergeFile& standard_;
    unsigned threads_;
    std::vector<Added> added_;   // per group of the user's file
    std::vector<Chunk> chunks_;  // the standard file's groups, as matched
    // Per group of the standard file, while it is matched: the number of its new lines, or
    // that it is new.
    std::vector<std::uint32_t> found_;
    std::vector<std::uint32_t> new_groups_;  // groups of the standard file, in its order
    std::string report_lines_;               // report lines not yet printed
};

// Merges one kind and prints its report; false when a file could not be read or written.
// The user's file is read and replaced under the lock of its folder; while another program
// holds it, "%s : waiting for another program\n" is announced after wait.announce_after
// (unless wait.announce says otherwise), and when the wait's limit is reached the kind
// fails. A missing user's file is made as a copy of the standard file; when another program
// makes it meanwhile, the standard file is merged into that file. A file too large to be
// held, or whose merge finds no memory, fails its kind alone.
//
// A dry run reads the files without the lock, prints the same report, and writes, creates
// and removes nothing: "%s : would be copied\n" and "%s : would be updated\n" stand for
// "copied" and "updated", and what would keep the real run from writing (a read-only file,
// a folder the user may not write) fails the kind as it would have.
enum class MergeMode { write, dry_run };
bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                    const LockWait& wait = {}, MergeMode mode = MergeMode::write);

// "Can't open PATH" on the report, and its reason among the complaints as
// "ZKSETUP: PATH: reason".
void report_read_failure(Report& report, const FileError& error);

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
