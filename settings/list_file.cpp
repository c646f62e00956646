#include "settings/list_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "settings/file_replace.h"
#include "settings/line_format.h"
#include "settings/line_reader.h"
#include "settings/name_index.h"
#include "settings/naming.h"

namespace zk {

namespace {

constexpr std::string_view pfkey = "PFKey";
constexpr std::string_view plain_pfkey_group = "Hi";
constexpr std::string_view line_end = "\r\n";

FileError read_failure(const std::string& path) {
    return FileError{FileError::Kind::cannot_open, path, reason_of(errno)};
}

bool begins_with(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

// Cuts the value of a "PFKey" item behind its fifth word and carries the rest into new
// items behind it, again and again, so that each holds at most five words. Returns the last
// node made (the item itself when nothing was cut).
ListNode* split_pfkey(NodeList& items, ListNode* item) {
    for (;;) {
        std::string& value = *item->value;
        std::size_t p = value.find(' ');
        if (p == std::string::npos)
            return item;
        for (int word = 0; word < 4; ++word) {
            while (p < value.size() && value[p] == ' ')
                ++p;
            if (p == value.size())
                return item;
            p = value.find(' ', p + 1);
            if (p == std::string::npos)
                return item;
        }
        std::size_t rest = p;
        while (rest < value.size() && value[rest] == ' ')
            ++rest;
        std::string tail = value.substr(rest);
        value.resize(p);
        item = items.insert_behind(item, std::string(pfkey), std::move(tail));
    }
}

// Finds a group's lines among whole lines that need no tidying (each ends in CR LF): by the
// group's prefix behind a LF, rather than line by line.
class GroupLines {
  public:
    explicit GroupLines(std::string_view group)
        : prefix_(group_prefix(group)),
          line_start_prefix_("\n" + prefix_),
          searcher_(line_start_prefix_.data(),
                    line_start_prefix_.data() + line_start_prefix_.size()) {}
    GroupLines(const GroupLines&) = delete;
    GroupLines& operator=(const GroupLines&) = delete;

    const std::string& prefix() const { return prefix_; }
    bool holds(std::string_view line) const { return begins_with(line, prefix_); }

    // The start of the group's first line at or behind the line that starts at `from`, or
    // npos.
    std::size_t next(std::string_view lines, std::size_t from) const {
        if (from == 0 && holds(lines))
            return 0;
        const char* end = lines.data() + lines.size();
        const char* found = std::search(lines.data() + (from == 0 ? 0 : from - 1), end, searcher_);
        return found == end ? lines.npos : static_cast<std::size_t>(found - lines.data()) + 1;
    }

    // Calls fn(start, text) for each of the group's lines in the whole lines: where it starts
    // and its text without CR LF.
    template <class Function>
    void for_each(std::string_view lines, Function&& fn) const {
        for (std::size_t start = next(lines, 0); start != lines.npos;) {
            const std::size_t lf = lines.find('\n', start);
            fn(start, lines.substr(start, lf - 1 - start));
            start = next(lines, lf + 1);
        }
    }

  private:
    std::string prefix_;
    std::string line_start_prefix_;  // LF and the prefix
    std::boyer_moore_horspool_searcher<const char*> searcher_;
};

// Builds a group's item list line by line, as load_items reads them.
class ItemReader {
  public:
    explicit ItemReader(std::string_view group)
        : lines_(group), split_(group != plain_pfkey_group) {}

    void line(std::string_view text) {
        if (!lines_.holds(text))
            return;
        as_read_.emplace_back(text);
        KeyValue kv = key_value_of(text, lines_.prefix().size());
        last_ = items_.insert_behind(last_, std::string(kv.key), std::string(kv.value));
        if (!kv.has_equals)
            last_->key_without_equals = last_->name;
        if (split_ && kv.key == pfkey)
            last_ = split_pfkey(items_, last_);
    }

    // Whole lines that need no tidying: only the group's are looked at.
    void clean_lines(std::string_view lines) {
        lines_.for_each(lines, [this](std::size_t, std::string_view text) { line(text); });
    }

    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;

    NodeList take() { return std::move(items_); }
    std::vector<std::string> take_lines_as_read() { return std::move(as_read_); }

  private:
    GroupLines lines_;
    bool split_;
    NodeList items_;
    ListNode* last_ = nullptr;
    std::vector<std::string> as_read_;
};

// --- writing the new content ---

class GroupWriter {
  public:
    GroupWriter(ByteSink& out, std::string_view group)
        : out_(out), group_(group), pfkey_joins_(group != plain_pfkey_group) {}

    void write_list(const ListNode* items) {
        for (const ListNode* node = items; node; node = node->next.get())
            write_item(*node);
    }

    // The step behind every line of the group and behind a list written at the end: an
    // open "PFKey" line gets its line end.
    void close_pfkey_line() {
        if (pfkey_joins_ && last_key_ == pfkey)
            out_.write(line_end);
        last_key_.clear();
    }

  private:
    void write_item(const ListNode& node) {
        const std::string_view value = node.value ? std::string_view(*node.value) : "";
        if (node.key_without_equals && *node.key_without_equals == node.name && value.empty()) {
            close_pfkey_line();
            write_line_start(node.name);
            out_.write(line_end);
            return;
        }
        if (pfkey_joins_ && node.name == pfkey) {
            if (last_key_ != pfkey) {
                write_line_start(node.name);
                out_.write("=");
            } else {
                out_.write(" ");
            }
            out_.write(value);
            last_key_ = node.name;
            return;
        }
        close_pfkey_line();
        last_key_ = node.name;
        write_line_start(node.name);
        out_.write("=");
        out_.write(value);
        out_.write(line_end);
    }

    void write_line_start(std::string_view key) {
        out_.write(group_);
        out_.write(".");
        out_.write(key);
    }

    ByteSink& out_;
    std::string_view group_;
    bool pfkey_joins_;
    std::string last_key_;
};

}  // namespace

namespace {

// A settings file's lines as they come, copied, with the group's lines replaced by the list
// at the place of its first line (or behind the last line when the group has none).
class GroupSaver {
  public:
    // kept: lines of the group that go behind the items as they stand.
    // seen: where the group's lines of the file go, when given.
    GroupSaver(ByteSink& out, std::string_view group, const ListNode* items,
               const std::vector<std::string>* kept = nullptr,
               std::vector<std::string>* seen = nullptr)
        : out_(out), lines_(group), items_(items), kept_(kept), seen_(seen), writer_(out, group) {}

    void line(std::string_view text) {
        if (line_end_owed_) {
            out_.write(line_end);
            line_end_owed_ = false;
        }
        if (!lines_.holds(text)) {
            out_.write(text);
            line_end_owed_ = true;
            return;
        }
        if (seen_ != nullptr)
            seen_->emplace_back(text);
        if (!written_) {
            write_group();
            written_ = true;
        }
        writer_.close_pfkey_line();
    }

    // Whole lines that need no tidying: those of other groups go over as they stand, in one
    // piece between the group's lines.
    void clean_lines(std::string_view lines) {
        std::size_t copy_from = 0;
        lines_.for_each(lines, [&](std::size_t start, std::string_view text) {
            copy(lines.substr(copy_from, start - copy_from));
            line(text);
            copy_from = start + text.size() + line_end.size();
        });
        copy(lines.substr(copy_from));
    }

    // A copied last line without LF keeps it so, unless the list is written behind it.
    void at_end(bool last_line_ended) {
        const bool anything = items_ != nullptr || (kept_ != nullptr && !kept_->empty());
        if (line_end_owed_ && (last_line_ended || (!written_ && anything)))
            out_.write(line_end);
        if (!written_)
            write_group();
    }

  private:
    void write_group() {
        writer_.write_list(items_);
        writer_.close_pfkey_line();
        if (kept_ == nullptr)
            return;
        for (const std::string& line : *kept_) {
            out_.write(line);
            out_.write(line_end);
        }
    }

    void copy(std::string_view lines) {
        if (lines.empty())
            return;
        if (line_end_owed_) {
            out_.write(line_end);
            line_end_owed_ = false;
        }
        out_.write(lines);
    }

    ByteSink& out_;
    GroupLines lines_;
    const ListNode* items_;
    const std::vector<std::string>* kept_;
    std::vector<std::string>* seen_;
    GroupWriter writer_;
    bool written_ = false;
    bool line_end_owed_ = false;
};

// The group names met so far, as the nodes that hold them.
class GroupIndex {
  public:
    explicit GroupIndex(std::size_t expected_groups) : names_(expected_groups) {
        nodes_.reserve(expected_groups);
    }

    static std::uint32_t hash(std::string_view name) { return NameIndex::hash(name); }

    // The node of the name, or nullptr.
    const ListNode* find(std::string_view name, std::uint32_t hash) const {
        const std::uint32_t number = names_.find(
            name, hash,
            [this](std::uint32_t n) -> std::string_view { return nodes_[n - 1]->name; });
        return number == 0 ? nullptr : nodes_[number - 1];
    }

    // The node's name must not be in the index yet.
    void insert(const ListNode* node, std::uint32_t hash) {
        nodes_.push_back(node);
        names_.insert(static_cast<std::uint32_t>(nodes_.size()), hash);
    }

    std::uint32_t touch(std::uint32_t hash) const { return names_.touch(hash); }

  private:
    NameIndex names_;
    std::vector<const ListNode*> nodes_;
};

// Builds the group index line by line: one node per distinct name, in the order of first
// lines. Lines that go on the group of the line before cost a comparison.
class GroupLoader {
  public:
    explicit GroupLoader(std::size_t expected_groups) : seen_(expected_groups) {}

    NodeList take() { return std::move(groups_); }

    void line(std::string_view text) {
        // An empty line holds no group: as the group "" its prefix "." would take in the
        // lines of every group whose name starts with ".".
        if (text.empty() || belongs_to_group(text, current_))
            return;
        const std::string_view name = group_name_of(text);
        if (name != current_)
            current_ = group_named(name, GroupIndex::hash(name));
    }

    // Whole lines with their line ends, CRs and all: first the names where the group
    // changes, then their slots in the index all at once, then the names in order.
    void raw_lines(std::string_view lines) {
        changes_.clear();
        std::string_view group = current_;
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t lf = lines.find('\n', at);
            std::string_view line = lines.substr(at, lf - at);
            at = lf + 1;
            // A line that starts with the group's name and "." goes on it, whatever CRs it
            // holds behind; the name holds none.
            if (belongs_to_group(line, group))
                continue;
            line = tidied_line(line, tidied_);
            if (line.empty())
                continue;
            std::string_view name = group_name_of(line);
            if (name == group)
                continue;
            if (line.data() == tidied_.data()) {
                // Kept for the rounds below, beyond this scratch text.
                names_.emplace_back(name);
                name = names_.back();
            }
            changes_.push_back({name, GroupIndex::hash(name)});
            group = name;
        }
        std::uint32_t touched = 0;
        for (const Change& change : changes_)
            touched ^= seen_.touch(change.hash);
        touched_ ^= touched;
        for (const Change& change : changes_)
            current_ = group_named(change.name, change.hash);
        names_.clear();
    }

  private:
    struct Change {
        std::string_view name;
        std::uint32_t hash;
    };

    // The name of the group's node, made when the name is new.
    std::string_view group_named(std::string_view name, std::uint32_t hash) {
        const ListNode* known = seen_.find(name, hash);
        if (known == nullptr) {
            last_ = groups_.insert_behind(last_, std::string(name));
            seen_.insert(last_, hash);
            known = last_;
        }
        return known->name;
    }

    NodeList groups_;
    GroupIndex seen_;
    ListNode* last_ = nullptr;
    std::string_view current_;  // the group of the line before: a node's own name
    std::vector<Change> changes_;
    std::string tidied_;             // a line with its CRs taken out
    std::deque<std::string> names_;  // the names of such lines, until they are looked up
    std::uint32_t touched_ = 0;      // keeps the reads ahead from being left out
};

// A guess at the number of groups of a file, for the index's first size: groups of a few
// lines of a few dozen bytes.
constexpr std::size_t bytes_per_group_guess = 256;

}  // namespace

std::string content_with_group(std::string_view text, std::string_view group, const ListNode* items,
                               std::size_t piece_size) {
    std::string out;
    StringSink sink(out);
    GroupSaver saver(sink, group, items);
    read_lines(text, saver, piece_size);
    return out;
}

FileResult<NodeList> load_groups(const std::string& path) {
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    GroupLoader loader(static_cast<std::size_t>(file->status.st_size) / bytes_per_group_guess);
    if (!read_lines_from(file->fd.get(), loader))
        return read_failure(path);
    return loader.take();
}

NodeList items_from_text(std::string_view text, std::string_view group) {
    ItemReader reader(group);
    read_lines(text, reader);
    return reader.take();
}

FileResult<GroupItems> load_items(const std::string& path, std::string_view group) {
    ItemReader reader(group);
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    if (!read_lines_from(file->fd.get(), reader))
        return read_failure(path);
    GroupItems loaded{reader.take(), false, reader.take_lines_as_read()};
    if (loaded.items.empty()) {
        loaded.items.insert_behind(nullptr, "Color", "WHITE");
        loaded.default_item_made = true;
    }
    return loaded;
}

namespace {

// Writes the new content into the temporary file: the file that `update` has open, read from
// where it stands, with the group's lines replaced. The group's lines as they stand in the
// file go to `seen`, when given.
FileResult<> write_group_into(SettingsUpdate& update, const std::string& path,
                              std::string_view group, const ListNode* items,
                              const std::vector<std::string>* kept,
                              std::vector<std::string>* seen = nullptr) {
    // The lines of other groups go from the old file to the new one as they are read.
    GroupSaver saver(update, group, items, kept, seen);
    if (!read_lines_from(update.fd(), saver))
        return read_failure(path);
    return {};
}

FileResult<> start_group_replacement(SettingsUpdate& update) {
    ReplaceOptions options;
    options.temporary_for = temporary_path_for;
    // The temporary file then holds the edited group complete: it stays for the user.
    options.keep_temporary_after_failed_rename = true;
    return update.start_replacement(options);
}

}  // namespace

std::optional<std::vector<std::string>> lines_added(const std::vector<std::string>& as_read,
                                                    const std::vector<std::string>& now) {
    std::vector<std::string> added;
    std::size_t matched = 0;
    for (const std::string& line : now) {
        if (matched < as_read.size() && line == as_read[matched])
            ++matched;
        else
            added.push_back(line);
    }
    if (matched < as_read.size())
        return std::nullopt;
    return added;
}

FileResult<> save_group(const std::string& path, std::string_view group, const ListNode* items,
                        const LockWait& wait) {
    // From the read to the rename the folder is locked: another save or ZKSETUP waits.
    SettingsUpdate update;
    if (auto opened = update.open(path, wait); !opened)
        return opened;
    if (auto started = start_group_replacement(update); !started)
        return started;
    if (auto written = write_group_into(update, path, group, items, nullptr); !written)
        return written;
    return update.commit();
}

FileResult<SaveOutcome> save_group(const std::string& path, std::string_view group,
                                   const ListNode* items,
                                   const std::vector<std::string>& lines_as_read,
                                   OtherChanges other_changes, const LockWait& wait) {
    SettingsUpdate update;
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    if (auto started = start_group_replacement(update); !started)
        return started.error();
    // Written as the user left the group while the group's lines in the file now are
    // gathered, under the lock; mostly they are as they were read, and this is the save.
    std::vector<std::string> now;
    if (auto written = write_group_into(update, path, group, items, nullptr, &now); !written)
        return written.error();
    const auto added = lines_added(lines_as_read, now);
    SaveOutcome outcome;
    if (!added && other_changes == OtherChanges::ask) {
        outcome.changed_by_another = true;
        return outcome;
    }
    if (added && !added->empty()) {
        // Lines that another program added go behind the items: written once more.
        if (auto rewound = update.rewind(); !rewound)
            return rewound.error();
        if (auto written = write_group_into(update, path, group, items, &*added); !written)
            return written.error();
        outcome.kept_lines = added->size();
    }
    if (auto committed = update.commit(); !committed)
        return committed.error();
    return outcome;
}

}  // namespace zk
