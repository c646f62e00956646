// The standard-file merge of ZKSETUP: what a user's settings file lacks of a standard file is
// added to it, and nothing the user's file holds is changed or removed. These are the rules;
// the files are read, written and reported on in merge_standard.h.
//
// The two sides are the standard file's groups (standard_list) and the user's (user_list),
// each a MergeFile. Where the DOS program linked a MergeNode per group and item and moved
// the standard side's nodes over to the user's, the merge here moves nothing: it records,
// per group of user_list, which lines of standard_list it adds behind that group's own, and
// which groups of standard_list follow behind the user's, and writes the result from the two
// files' bytes. So there is no list to free item by item (free_merge_list): each side is one
// buffer and a few flat arrays, freed with its MergeFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "setup/merge_file.h"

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

// The merge of one standard file into one user's file.
class Merge {
  public:
    Merge(std::string user_bytes, std::string standard_bytes);
    // threads: how many match the groups (0: as many as pay off on this machine).
    Merge(std::unique_ptr<MergeFile> user, std::unique_ptr<MergeFile> standard,
          unsigned threads = 0);
    ~Merge();
    Merge(const Merge&) = delete;
    Merge& operator=(const Merge&) = delete;

    // Bytes of a file went away while it was held (another program cut it short): the
    // report and the writing stop, and what they made is void.
    bool cut_short_seen() const {
        return user_list().cut_short_seen() || standard_list().cut_short_seen();
    }

    // Adds every group and item that the user's file lacks, reporting each one as new; true
    // when anything was added (the report goes out in pieces, a long line cut between its
    // characters). Items are matched within their group by key, keys that start
    // with "." by key and value (a line without "=" has the empty value); a line with no "."
    // behind its first byte matches any such line of its group. Empty lines of the standard
    // file hold no setting: they are never added.
    bool run(std::string_view user_path, Report& report);

    // The two sides: the user's file, and the standard file.
    const MergeFile& user_list() const { return *user_list_; }
    const MergeFile& standard_list() const { return *standard_list_; }
    // Whether run() found anything that the user's file lacks.
    bool any_new() const { return any_new_; }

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
    // text: a new group's name, or a new line's raw text (with its CRs when cr_inside).
    void report_new(std::string_view user_path, std::string_view text, bool cr_inside,
                    std::string_view suffix, Report& report);

    std::unique_ptr<MergeFile> user_list_;
    std::unique_ptr<MergeFile> standard_list_;
    unsigned threads_;
    std::vector<Added> added_;   // per group of the user's file
    std::vector<Chunk> chunks_;  // the standard file's groups, as matched
    // Per group of the standard file, while it is matched: the number of its new lines, or
    // that it is new.
    std::vector<std::uint32_t> found_;
    std::vector<std::uint32_t> new_groups_;  // groups of the standard file, in its order
    bool any_new_ = false;
    std::string report_lines_;  // report lines not yet printed
};

}  // namespace zk
