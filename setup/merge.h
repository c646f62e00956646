// The standard-file merge of ZKSETUP: what a user's settings file lacks of a standard file is
// added to it, and nothing the user's file holds is changed or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/file_replace.h"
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

// One file as the merge sees it: its bytes in one buffer, and its lines gathered by group as
// runs of lines that stand together in the buffer. Every line is an item of the group named
// by its text before the first "." (from its second byte on); a group's lines that do not
// stand together are gathered at its first line.
class MergeFile {
  public:
    struct Group {
        std::uint32_t first_run = 0;
        std::uint32_t last_run = 0;
    };

    // Takes the file's bytes, read through the line reader: nothing from the first 1Ah on
    // counts, and every line is kept ended by CR LF with no other CR in it (a file that is so
    // already is kept as it is; any other is tidied into a copy), so that a line's text is a
    // view of the buffer and a run of lines is written as it stands.
    explicit MergeFile(std::string bytes);
    MergeFile(const MergeFile&) = delete;
    MergeFile& operator=(const MergeFile&) = delete;

    const std::vector<Group>& groups() const { return groups_; }
    std::string_view name(const Group& group) const;
    std::uint32_t hash(const Group& group) const { return runs_[group.first_run].hash; }
    // The group's number, or npos; hash is the name's hash_of_name.
    std::size_t find(std::string_view name, std::uint32_t hash) const;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static std::uint32_t hash_of_name(std::string_view name);

    // Calls fn(std::string_view line, std::size_t offset) for every line of the group, in
    // file order: its text without CRs and LF, and where it starts in the buffer.
    template <class LineFunction>
    void for_each_line(const Group& group, LineFunction&& fn) const;
    // The text of the line that starts at offset.
    std::string_view line_at(std::size_t offset) const;

    // The group's lines, each ended by CR LF.
    void write_group(const Group& group, ByteSink& out) const;

  private:
    // Whole lines of the buffer of one group, with their line ends, from begin to where the
    // next run begins; the group's name is the first name_size bytes.
    struct Run {
        std::size_t begin;
        std::uint32_t name_size;
        std::uint32_t hash;
    };

    // The line reader's handler that lays out the buffer and cuts it into runs.
    class Reader;

    void gather_groups();
    std::size_t run_end(std::uint32_t run) const;

    std::string bytes_;  // every line ended by CR LF, with no other CR
    std::vector<Run> runs_;
    std::vector<std::uint32_t> next_run_;  // the group's next run (read up to last_run)
    std::vector<Group> groups_;
    NameIndex index_{0};  // group number + 1 by name
};

// The merge of one standard file into one user's file.
class Merge {
  public:
    Merge(std::string user_bytes, std::string standard_bytes);
    Merge(std::unique_ptr<MergeFile> user, std::unique_ptr<MergeFile> standard);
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
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
    };

    void match_items(std::size_t user_group, const MergeFile::Group& standard_group,
                     std::string_view user_path, Report& report);
    void report_new(std::string_view user_path, std::string_view text, std::string_view suffix,
                    Report& report);

    // What a group of the user's file holds, as a standard group's items are matched.
    class HeldItems;

    std::unique_ptr<MergeFile> user_file_;
    std::unique_ptr<MergeFile> standard_file_;
    const MergeFile& user_;
    const MergeFile& standard_;
    std::vector<Added> added_;               // per group of the user's file, in new_lines_
    std::vector<std::size_t> new_lines_;     // where they start in the standard file
    std::vector<std::uint32_t> new_groups_;  // groups of the standard file, in its order
    std::unique_ptr<HeldItems> held_;
    std::vector<std::pair<std::string_view, std::size_t>> coming_;  // the standard group's
    std::string report_lines_;                                      // report lines not yet printed
};

// Merges one kind and prints its report; false when a file could not be read or written.
// The user's file is read and replaced under the lock of its folder; while another program
// holds it, "%s : waiting for another program\n" is announced after wait.announce_after
// (unless wait.announce says otherwise), and when the wait's limit is reached the kind
// fails. A missing user's file is made as a copy of the standard file; when another program
// makes it meanwhile, the standard file is merged into that file. A file too large to be
// held, or whose merge finds no memory, fails its kind alone.
bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                    const LockWait& wait = {});

// "Can't open PATH" on the report, and its reason among the complaints as
// "ZKSETUP: PATH: reason".
void report_read_failure(Report& report, const FileError& error);

// --- inline ---

template <class LineFunction>
void MergeFile::for_each_line(const Group& group, LineFunction&& fn) const {
    for (std::uint32_t r = group.first_run;; r = next_run_[r]) {
        const std::size_t run_end = this->run_end(r);
        for (std::size_t at = runs_[r].begin; at < run_end;) {
            const std::size_t lf = bytes_.find('\n', at);
            fn(std::string_view(bytes_.data() + at, lf - 1 - at), at);
            at = lf + 1;
        }
        if (r == group.last_run)
            break;
    }
}

}  // namespace zk
