#include "settings/list_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "settings/file_replace.h"
#include "settings/group_layout.h"
#include "settings/line_format.h"
#include "settings/line_reader.h"
#include "settings/line_scan.h"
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

    // The group as the save writes it: the list, and behind it the kept lines (of the group,
    // as they stand), when there are any.
    void write_group(const ListNode* items, const std::vector<std::string>* kept) {
        write_list(items);
        close_pfkey_line();
        if (kept == nullptr)
            return;
        for (const std::string& line : *kept) {
            out_.write(line);
            out_.write(line_end);
        }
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
    void write_group() { writer_.write_group(items_, kept_); }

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

// The lines of a piece of the file where the run of lines changes (see GroupScanner), with
// their names: what the scan hands to the group index and the layout.
struct RunChanges {
    struct Change {
        std::uint64_t offset;   // where the line starts in the file
        std::uint32_t name_at;  // its name in names
        std::uint32_t name_size;
        std::uint32_t hash;
        bool prefixed;  // the run's lines begin with the name and "."
        bool empty;     // an empty line: no group at all
    };
    std::vector<Change> changes;
    std::string names;

    std::string_view name(const Change& change) const {
        return std::string_view(names).substr(change.name_at, change.name_size);
    }
};

// Finds in the scanned lines where the run of lines changes: a run holds the lines that begin
// with one group's name and "."; an empty line or one without "." behind its first byte (a
// group of its own that holds no items) is no group's run. Lines that go on the run of the
// line before cost a comparison.
class GroupScanner {
  public:
    void line(std::string_view bytes, const ScannedLine& scanned, std::uint64_t piece_offset) {
        lines_end_ = piece_offset + scanned.next;
        last_line_ended_ = scanned.has_lf;
        clean_ = clean_ && (scanned.clean(bytes) ||
                            (!scanned.has_lf && !scanned.cr_inside && scanned.end == scanned.next));
        const std::string_view text = line_text(bytes, scanned, tidied_);
        if (belongs_to_group(text, group_))
            return;
        const std::string_view name = group_name_of(text);
        // An empty line holds no group: as the group "" its prefix "." would take in the
        // lines of every group whose name starts with ".".
        const bool prefixed = belongs_to_group(text, name);
        // Still no group's run, and no name that the changes do not hold already.
        if (!prefixed && !in_run_ && (text.empty() || name == last_bare_))
            return;
        RunChanges::Change change{piece_offset + scanned.begin,
                                  static_cast<std::uint32_t>(found_.names.size()),
                                  static_cast<std::uint32_t>(name.size()),
                                  NameIndex::hash(name),
                                  prefixed,
                                  text.empty()};
        found_.names.append(name);
        found_.changes.push_back(change);
        // The names are kept with the changes, beyond the piece's bytes.
        in_run_ = prefixed;
        group_ = prefixed ? found_.name(found_.changes.back()) : std::string_view();
        last_bare_ = prefixed ? std::string_view() : found_.name(found_.changes.back());
    }

    // The changes found so far, handed over; the scan goes on with the group it is in.
    RunChanges take() {
        if (in_run_ && group_.data() != current_.data()) {
            current_.assign(group_);
            group_ = current_;
        }
        last_bare_ = std::string_view();
        return std::exchange(found_, RunChanges{});
    }

    void finish(GroupLayout& layout, const struct stat& status) const {
        layout.finish(lines_end_, clean_, last_line_ended_, status);
    }

  private:
    RunChanges found_;
    std::string_view group_;      // of the run of the line before
    bool in_run_ = false;         // the line before was in a group's run
    std::string current_;         // that group's name, held across pieces
    std::string_view last_bare_;  // the line before, when it was a group without items
    std::string tidied_;          // a line with its CRs taken out
    std::uint64_t lines_end_ = 0;
    bool clean_ = true;
    bool last_line_ended_ = true;
};

// Makes the group index and the layout of the changes: one node per distinct name, in the
// order of first lines, the names looked up a few changes after their slots in the index
// were asked for, so that the memory waits overlap.
class GroupLoader {
  public:
    // Without nodes, the layout alone.
    GroupLoader(GroupLayout& layout, std::size_t expected_groups, bool make_nodes)
        : layout_(layout), make_nodes_(make_nodes) {
        layout_.start(expected_groups);
    }

    NodeList take() { return std::move(groups_); }

    void add(const RunChanges& found) {
        const auto& changes = found.changes;
        for (std::size_t i = 0; i < std::min(lookups_ahead, changes.size()); ++i)
            layout_.prefetch(changes[i].hash);
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (i + lookups_ahead < changes.size())
                layout_.prefetch(changes[i + lookups_ahead].hash);
            const RunChanges::Change& change = changes[i];
            std::uint32_t group = GroupLayout::no_group;
            if (!change.empty) {
                bool made = false;
                group = layout_.group_of(found.name(change), change.hash, made);
                if (made && make_nodes_)
                    last_ = groups_.insert_behind(last_, std::string(found.name(change)));
            }
            layout_.add_run(change.prefixed ? group : GroupLayout::no_group, change.offset);
        }
    }

  private:
    static constexpr std::size_t lookups_ahead = 16;

    GroupLayout& layout_;
    bool make_nodes_;
    NodeList groups_;
    ListNode* last_ = nullptr;
};

// The changes of the pieces, from the thread that scans to the one that makes the index: a
// few pieces at most wait between them.
class ChangeQueue {
  public:
    void put(RunChanges found) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_.size() < most_waiting || stopped_; });
        waiting_.push_back(std::move(found));
        changed_.notify_all();
    }
    // False once the scan has ended and every piece was taken.
    bool take(RunChanges& found) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !waiting_.empty() || ended_; });
        if (waiting_.empty())
            return false;
        found = std::move(waiting_.front());
        waiting_.pop_front();
        changed_.notify_all();
        return true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // The index cannot take more (it failed): the scan stops waiting.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        waiting_.clear();
        changed_.notify_all();
    }

  private:
    static constexpr std::size_t most_waiting = 8;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RunChanges> waiting_;
    bool ended_ = false;
    bool stopped_ = false;
};

// Scans what fd holds from its start into the layout (and the group index, with
// make_nodes); status is the file's state for the layout.
FileResult<NodeList> scan_groups(int fd, const struct stat& status, const std::string& path,
                                 GroupLayout& layout, bool make_nodes);

// A guess at the number of groups of a file, for the index's first size: groups of a few
// lines of a few dozen bytes.
constexpr std::size_t bytes_per_group_guess = 256;

// From this size on, a file's group index is made on one thread while another scans.
constexpr std::uint64_t threaded_load_from = std::uint64_t{8} << 20;

}  // namespace

std::string content_with_group(std::string_view text, std::string_view group, const ListNode* items,
                               std::size_t piece_size) {
    std::string out;
    StringSink sink(out);
    GroupSaver saver(sink, group, items);
    read_lines(text, saver, piece_size);
    return out;
}

namespace {

FileResult<NodeList> scan_groups(int fd, const struct stat& status, const std::string& path,
                                 GroupLayout& layout, bool make_nodes) {
    GroupLoader loader(layout, static_cast<std::size_t>(status.st_size) / bytes_per_group_guess,
                       make_nodes);
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        layout.forget();
        return read_failure(path);
    }
    GroupScanner scanner;
    auto on_line = [&](std::string_view bytes, const ScannedLine& line,
                       std::uint64_t piece_offset) { scanner.line(bytes, line, piece_offset); };
    bool read = false;
    int read_error = 0;
    if (static_cast<std::uint64_t>(status.st_size) < threaded_load_from) {
        read = scan_file_lines(fd, on_line, [&](std::string_view) { loader.add(scanner.take()); });
        read_error = errno;
    } else {
        // A large file is scanned on a thread of its own while the index is made here.
        ChangeQueue queue;
        std::exception_ptr scan_failure;
        {
            std::jthread scan([&] {
                try {
                    read = scan_file_lines(fd, on_line,
                                           [&](std::string_view) { queue.put(scanner.take()); });
                    read_error = errno;
                } catch (...) {
                    scan_failure = std::current_exception();
                }
                queue.end();
            });
            try {
                for (RunChanges found; queue.take(found);)
                    loader.add(found);
            } catch (...) {
                queue.stop();
                throw;
            }
        }
        if (scan_failure)
            std::rethrow_exception(scan_failure);
    }
    if (!read) {
        layout.forget();
        errno = read_error;
        return read_failure(path);
    }
    scanner.finish(layout, status);
    return loader.take();
}

// The group's lines, as the layout says where they stand: the texts of those that begin with
// the group's prefix, as load_items reads them. False (errno set) when they cannot be read
// whole: the file is not what the layout says.
bool read_group_lines(int fd, const GroupLayout& layout, std::string_view group,
                      std::string& bytes) {
    bytes.clear();
    for (const FileSpan& run : layout.runs_of(group)) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(run.size));
        std::size_t used = 0;
        while (used < run.size) {
            const ssize_t n = ::pread(fd, bytes.data() + at + used, run.size - used,
                                      static_cast<off_t>(run.offset + used));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            used += static_cast<std::size_t>(n);
        }
    }
    return true;
}

// The new content, from the layout: the bytes around the group's runs copied in the kernel
// as they stand, the list (and the kept lines behind it) at the place of the group's first
// line, or at the end.
void write_group_by_layout(SettingsUpdate& update, const GroupLayout& layout,
                           std::string_view group, const ListNode* items,
                           const std::vector<std::string>* kept) {
    GroupWriter writer(update, group);
    auto write_group = [&] { writer.write_group(items, kept); };
    std::uint64_t at = 0;
    bool written = false;
    for (const FileSpan& run : layout.runs_of(group)) {
        update.copy_from_file(at, run.offset - at);
        if (!written)
            write_group();
        written = true;
        at = run.offset + run.size;
    }
    update.copy_from_file(at, layout.lines_end() - at);
    if (written)
        return;
    // A copied last line without LF keeps it so, unless the list is written behind it.
    const bool anything = items != nullptr || (kept != nullptr && !kept->empty());
    if (anything && layout.lines_end() > 0 && !layout.last_line_ended())
        update.write(line_end);
    write_group();
}

}  // namespace

FileResult<NodeList> load_groups(const std::string& path, GroupLayout* layout) {
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    GroupLayout own;
    return scan_groups(file->fd.get(), file->status, path, layout ? *layout : own, true);
}

NodeList items_from_text(std::string_view text, std::string_view group) {
    ItemReader reader(group);
    read_lines(text, reader);
    return reader.take();
}

FileResult<GroupItems> load_items(const std::string& path, std::string_view group,
                                  GroupLayout* layout) {
    ItemReader reader(group);
    auto file = open_settings_file(path);
    if (!file)
        return file.error();
    const int fd = file->fd.get();
    bool read = false;
    if (layout != nullptr && GroupLayout::can_tell(group)) {
        // A file that is not in the state the layout was made of is read whole again, and
        // the layout with it; then the group's lines alone.
        if (!layout->describes(file->status)) {
            if (auto scanned = scan_groups(fd, file->status, path, *layout, false); !scanned)
                return scanned.error();
        }
        std::string lines;
        read = read_group_lines(fd, *layout, group, lines);
        if (read)
            read_lines(lines, reader);
        else
            layout->forget();
    }
    if (!read && (::lseek(fd, 0, SEEK_SET) != 0 || !read_lines_from(fd, reader)))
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

namespace {

// An item as a merge tells it from another: by its key, and a key that starts with "." by its
// value too.
std::string item_identity(std::string_view line, std::size_t key_start) {
    const KeyValue kv = key_value_of(line, key_start);
    std::string identity(kv.key);
    if (kv.key.starts_with('.'))
        identity += "=" + std::string(kv.value);
    return identity;
}

// The lines of the group that another program wrote since `as_read` and that a save keeps
// behind the items: every line added, when it only added; on an overwrite of its other
// changes, the lines of items that no line read had. nullopt: the save must ask first.
std::optional<std::vector<std::string>> lines_to_keep(std::string_view group,
                                                      const std::vector<std::string>& as_read,
                                                      const std::vector<std::string>& now,
                                                      OtherChanges other_changes) {
    if (auto added = lines_added(as_read, now))
        return added;
    if (other_changes == OtherChanges::ask)
        return std::nullopt;
    const std::size_t key_start = group.size() + 1;
    std::unordered_set<std::string> known;
    for (const std::string& line : as_read)
        known.insert(item_identity(line, key_start));
    std::vector<std::string> kept;
    for (const std::string& line : now) {
        if (!known.contains(item_identity(line, key_start)))
            kept.push_back(line);
    }
    return kept;
}

// Under the lock, the layout made to describe the file that `update` has open, when it can
// tell the group's lines and the bytes around them can be copied as they stand; false when
// the save goes line by line instead.
FileResult<bool> layout_for_save(SettingsUpdate& update, const std::string& path,
                                 GroupLayout* layout, std::string_view group) {
    if (layout == nullptr || !GroupLayout::can_tell(group))
        return false;
    if (!layout->describes(update.status())) {
        if (auto scanned = scan_groups(update.fd(), update.status(), path, *layout, false);
            !scanned)
            return scanned.error();
    }
    if (!layout->clean())
        return false;
    return true;
}

// The save line by line reads the file from its start.
FileResult<> from_the_start(SettingsUpdate& update, const std::string& path) {
    if (::lseek(update.fd(), 0, SEEK_SET) != 0)
        return read_failure(path);
    return {};
}

}  // namespace

FileResult<> save_group(const std::string& path, std::string_view group, const ListNode* items,
                        const LockWait& wait, GroupLayout* layout) {
    // From the read to the rename the folder is locked: another save or ZKSETUP waits.
    SettingsUpdate update;
    if (auto opened = update.open(path, wait); !opened)
        return opened;
    if (auto started = start_group_replacement(update); !started)
        return started;
    auto by_layout = layout_for_save(update, path, layout, group);
    if (!by_layout)
        return by_layout.error();
    if (*by_layout) {
        write_group_by_layout(update, *layout, group, items, nullptr);
    } else {
        if (auto rewound = from_the_start(update, path); !rewound)
            return rewound;
        if (auto written = write_group_into(update, path, group, items, nullptr); !written)
            return written;
    }
    if (layout != nullptr)
        layout->forget();
    return update.commit();
}

FileResult<SaveOutcome> save_group(const std::string& path, std::string_view group,
                                   const ListNode* items,
                                   const std::vector<std::string>& lines_as_read,
                                   OtherChanges other_changes, const LockWait& wait,
                                   GroupLayout* layout) {
    SettingsUpdate update;
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    if (auto started = start_group_replacement(update); !started)
        return started.error();
    auto by_layout = layout_for_save(update, path, layout, group);
    if (!by_layout)
        return by_layout.error();
    if (*by_layout) {
        // The group's lines as they stand now are read where the layout says, and held
        // against those that were read; the bytes around them are copied in the kernel.
        std::string bytes;
        if (!read_group_lines(update.fd(), *layout, group, bytes))
            return read_failure(path);
        std::vector<std::string> now;
        ItemReader reader(group);
        read_lines(bytes, reader);
        now = reader.take_lines_as_read();
        const auto kept = lines_to_keep(group, lines_as_read, now, other_changes);
        SaveOutcome outcome;
        if (!kept) {
            outcome.changed_by_another = true;
            return outcome;
        }
        write_group_by_layout(update, *layout, group, items, kept->empty() ? nullptr : &*kept);
        outcome.kept_lines = kept->size();
        layout->forget();
        if (auto committed = update.commit(); !committed)
            return committed.error();
        return outcome;
    }
    if (layout != nullptr)
        layout->forget();
    if (auto rewound = from_the_start(update, path); !rewound)
        return rewound.error();
    // Written as the user left the group while the group's lines in the file now are
    // gathered, under the lock; mostly they are as they were read, and this is the save.
    std::vector<std::string> now;
    if (auto written = write_group_into(update, path, group, items, nullptr, &now); !written)
        return written.error();
    const auto kept = lines_to_keep(group, lines_as_read, now, other_changes);
    SaveOutcome outcome;
    if (!kept) {
        outcome.changed_by_another = true;
        return outcome;
    }
    if (!kept->empty()) {
        // Lines that another program added go behind the items: written once more.
        if (auto rewound = update.rewind(); !rewound)
            return rewound.error();
        if (auto written = write_group_into(update, path, group, items, &*kept); !written)
            return written.error();
        outcome.kept_lines = kept->size();
    }
    if (auto committed = update.commit(); !committed)
        return committed.error();
    return outcome;
}

}  // namespace zk
