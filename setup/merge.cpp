#include "setup/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "settings/line_format.h"

namespace zk {

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::size_t report_piece = std::size_t{1} << 16;
// Lines tidied for writing go out in pieces of about this size.
constexpr std::size_t write_piece = std::size_t{1} << 16;

// What an item is matched by within its group.
struct MatchKey {
    std::uint32_t tag = 0;  // from the sizes and last bytes: most keys differ in it already
    bool bare = false;      // no "." behind the line's first byte: the whole line names the group
    std::string_view key;
    std::string_view value;  // for keys that start with "." only

    friend bool operator==(const MatchKey&, const MatchKey&) = default;
};

std::uint32_t tag_of(std::string_view key, std::string_view value) {
    auto last = [](std::string_view text) -> std::uint32_t {
        return text.empty() ? 0 : static_cast<unsigned char>(text.back());
    };
    return static_cast<std::uint32_t>(key.size() << 17) ^ (last(key) << 8) ^
           static_cast<std::uint32_t>(value.size() << 24) ^ last(value) ^ 1;
}

MatchKey match_key_of(std::string_view line, std::size_t group_size) {
    if (group_size == line.size())
        return {0, true, {}, {}};
    const KeyValue kv = key_value_of(line, group_size + 1);
    if (!kv.key.starts_with('.'))
        return {tag_of(kv.key, {}), false, kv.key, {}};
    // "Menu..Sep" and "Menu..Sep=" are both the key ".Sep" with the empty value.
    return {tag_of(kv.key, kv.value), false, kv.key, kv.value};
}

// The new lines are read again for the report and the writing, long after they were
// matched: this many ahead are asked for meanwhile.
constexpr std::size_t read_ahead_lines = 8;

// What the matching found of a group of the standard file that the user's file lacks.
constexpr std::uint32_t new_group = static_cast<std::uint32_t>(-1);

// From this many bytes on, a file is scanned in parts on several threads.
constexpr std::size_t parallel_scan_from = std::size_t{32} << 20;

// From this many groups in the standard file on, they are matched on several threads.
constexpr std::uint32_t threads_from_groups = 16384;

// Lookups in a flat table are made this many at a time.
constexpr std::size_t lookups_ahead = 32;

std::uint32_t hash_of(const MatchKey& key) {
    if (key.bare)
        return 1;
    const std::uint32_t h = hash_bytes(key.key);
    return key.value.empty() ? h : hash_bytes(key.value, h);
}

}  // namespace

// A line of the standard group waiting for its lookup.
struct Merge::Pending {
    ScannedLine line;
    MatchKey key;
    std::uint32_t hash = 0;
};

// --- one file ---

// The runs that the scan of a part of the bytes found.
struct MergeFile::Runs {
    std::vector<std::uint64_t> begins;
    std::vector<std::uint32_t> marks;
    std::vector<std::pair<std::uint32_t, std::string_view>> names_aside;
    std::deque<std::string> tidied_names;
    std::size_t start = 0;  // where the part starts
    ScanEnd end;

    std::string_view name(std::string_view bytes, std::size_t run) const {
        if ((marks[run] & aside_bit) == 0)
            return bytes.substr(begins[run], marks[run] & name_bits);
        return std::lower_bound(names_aside.begin(), names_aside.end(), run,
                                [](const auto& a, std::size_t n) { return a.first < n; })
            ->second;
    }
};

// Cuts the scanned lines into runs of one group: a line that starts with the run's group name
// and "." goes on it, as does one whose name is the same.
class MergeFile::Reader {
  public:
    Reader(std::string_view bytes, Runs& runs) : bytes_(bytes), runs_(runs) {}

    void operator()(const ScannedLine& line) {
        const std::uint32_t clean = line.clean(bytes_) ? clean_bit : 0;
        const std::string_view text = line_text(bytes_, line, scratch_);
        std::vector<std::uint32_t>& marks = runs_.marks;
        if (!marks.empty()) {
            // A line that starts with the group's name and "." belongs to it, as the name
            // holds no "." behind its first byte.
            if (belongs_to_group(text, current_)) {
                marks.back() &= ~clean_bit | clean;
                return;
            }
        }
        const std::string_view name = group_name_of(text);
        if (!marks.empty() && name == current_) {
            marks.back() &= ~clean_bit | clean;
            return;
        }
        std::uint32_t mark = clean;
        if (line.raw(bytes_).starts_with(name) && name.size() <= name_bits) {
            mark |= static_cast<std::uint32_t>(name.size());
            current_ = bytes_.substr(line.begin, name.size());
        } else {
            // A CR in the name: the name is the tidied one.
            mark |= aside_bit;
            current_ = runs_.tidied_names.emplace_back(name);
            runs_.names_aside.emplace_back(static_cast<std::uint32_t>(marks.size()), current_);
        }
        runs_.begins.push_back(line.begin);
        marks.push_back(mark);
    }

  private:
    std::string_view bytes_;
    Runs& runs_;
    std::string_view current_;  // the name of the last run's group
    std::string scratch_;
};

MergeFile::MergeFile(FileBytes bytes, std::size_t parts) : bytes_(std::move(bytes)) {
    const std::string_view all = this->bytes();
    // A large file is scanned in parts on threads of their own, each part from a line's
    // start; their runs are joined where a group goes on from one part into the next.
    if (parts == 0) {
        parts = all.size() < parallel_scan_from
                    ? 1
                    : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    }
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t lf = all.find('\n', std::max(starts.back(), all.size() * k / parts));
        starts.push_back(lf == std::string_view::npos ? all.size() : lf + 1);
    }
    starts.push_back(all.size());
    std::vector<Runs> found(parts);
    auto scan_part = [&](std::size_t k) {
        Runs& runs = found[k];
        // At most one run per line, and mostly several lines to a group: no more than a run
        // per 64 bytes is made room for at first.
        runs.begins.reserve((starts[k + 1] - starts[k]) / 64 + 16);
        runs.marks.reserve((starts[k + 1] - starts[k]) / 64 + 16);
        Reader reader(all, runs);
        runs.start = starts[k];
        runs.end = scan_lines(all.substr(0, starts[k + 1]), true, reader, starts[k], all.size());
    };
    {
        std::vector<std::jthread> scanners;
        for (std::size_t k = 1; k < parts; ++k)
            scanners.emplace_back(scan_part, k);
        scan_part(0);
    }
    join_runs(found);
    gather_groups();
}

void MergeFile::join_runs(std::vector<Runs>& found) {
    if (found.size() == 1) {
        Runs& only = found.front();
        run_begins_ = std::move(only.begins);
        run_marks_ = std::move(only.marks);
        names_aside_ = std::move(only.names_aside);
        tidied_names_.push_back(std::move(only.tidied_names));
        lines_end_ = only.end.lines_end;
        return;
    }
    std::size_t total = 0;
    for (const Runs& runs : found)
        total += runs.begins.size();
    run_begins_.reserve(total);
    run_marks_.reserve(total);
    for (Runs& runs : found) {
        std::size_t first = 0;
        if (!run_begins_.empty() && !runs.begins.empty() &&
            run_name(static_cast<std::uint32_t>(run_begins_.size() - 1)) == runs.name(bytes(), 0)) {
            // The group of the part before goes on: one run.
            run_marks_.back() &= ~clean_bit | runs.marks[0];
            first = 1;
        }
        const auto base = static_cast<std::uint32_t>(run_begins_.size());
        for (const auto& [run, name] : runs.names_aside) {
            if (run >= first)
                names_aside_.emplace_back(base + run - static_cast<std::uint32_t>(first), name);
        }
        run_begins_.insert(run_begins_.end(), runs.begins.begin() + static_cast<long>(first),
                           runs.begins.end());
        run_marks_.insert(run_marks_.end(), runs.marks.begin() + static_cast<long>(first),
                          runs.marks.end());
        tidied_names_.push_back(std::move(runs.tidied_names));
        // The lines end behind the last line of the last part that holds one (what follows
        // it may be CRs alone, which make no line).
        if (runs.end.lines_end > runs.start)
            lines_end_ = runs.end.lines_end;
        const bool ended = runs.end.end_mark;
        runs = Runs{};
        // Nothing from a 1Ah byte on counts: the parts behind it are left out.
        if (ended)
            break;
    }
}

std::string_view MergeFile::run_name(std::uint32_t run) const {
    const std::uint32_t mark = run_marks_[run];
    if ((mark & aside_bit) == 0)
        return bytes().substr(run_begins_[run], mark & name_bits);
    const auto aside = std::lower_bound(names_aside_.begin(), names_aside_.end(), run,
                                        [](const std::pair<std::uint32_t, std::string_view>& a,
                                           std::uint32_t n) { return a.first < n; });
    return aside->second;
}

void MergeFile::gather_groups() {
    groups_.reserve(run_begins_.size());
    next_run_.clear();
    index_ = NameIndex(run_begins_.size());
    // The hashes of the runs a few places ahead, whose slots are read ahead meanwhile.
    constexpr std::uint32_t ahead = 16;
    std::uint32_t hashes[ahead];
    const auto count = static_cast<std::uint32_t>(run_begins_.size());
    for (std::uint32_t r = 0; r < std::min(ahead, count); ++r) {
        hashes[r] = NameIndex::hash(run_name(r));
        index_.prefetch(hashes[r]);
    }
    for (std::uint32_t r = 0; r < count; ++r) {
        const std::string_view run_name = this->run_name(r);
        const std::uint32_t hash = hashes[r % ahead];
        if (r + ahead < count) {
            hashes[r % ahead] = NameIndex::hash(this->run_name(r + ahead));
            index_.prefetch(hashes[r % ahead]);
        }
        const std::size_t known = find(run_name, hash);
        if (known == npos) {
            groups_.push_back(Group{r, r});
            index_.insert(static_cast<std::uint32_t>(groups_.size()), hash);
        } else {
            Group& group = groups_[known];
            next_run_.emplace(group.last_run, r);
            group.last_run = r;
        }
    }
}

std::size_t MergeFile::find(std::string_view wanted, std::uint32_t hash) const {
    const std::uint32_t number =
        index_.find(wanted, hash, [this](std::uint32_t n) { return name(groups_[n - 1]); });
    return number == 0 ? npos : number - 1;
}

std::size_t MergeFile::line_count(const Group& group) const {
    std::size_t lines = 0;
    for (std::uint32_t r = group.first_run;; r = next_run(r)) {
        const std::string_view run = bytes().substr(run_begins_[r], run_end(r) - run_begins_[r]);
        lines += static_cast<std::size_t>(std::count(run.begin(), run.end(), '\n'));
        if (!run.empty() && run.back() != '\n')
            ++lines;  // the last line, without LF
        if (r == group.last_run)
            break;
    }
    return lines;
}

ScannedLine MergeFile::line_at(std::size_t offset) const {
    const std::string_view all = bytes().substr(0, lines_end_);
    ScannedLine line;
    line.begin = offset;
    const auto lf = all.find('\n', offset);
    line.has_lf = lf != std::string_view::npos;
    line.end = line.has_lf ? lf : all.size();
    line.next = line.has_lf ? lf + 1 : all.size();
    if (line.end > offset && all[line.end - 1] == '\r')
        --line.end;
    line.cr_inside = std::memchr(all.data() + offset, '\r', line.end - offset) != nullptr;
    return line;
}

void MergeFile::write_line(const ScannedLine& line, ByteSink& out) const {
    if (line.clean(bytes())) {
        out.write(bytes().substr(line.begin, line.next - line.begin));
        return;
    }
    std::string scratch;
    out.write(text(line, scratch));
    out.write(line_end);
}

void MergeFile::write_group(const Group& group, ByteSink& out) const {
    std::string tidied;
    std::string scratch;
    for (std::uint32_t r = group.first_run;; r = next_run(r)) {
        const std::size_t begin = run_begins_[r];
        if ((run_marks_[r] & clean_bit) != 0) {
            // In pieces: one write(2) of a large part of a mapping copies far slower.
            for (std::size_t at = begin; at < run_end(r); at += write_piece * 4)
                out.write(bytes().substr(at, std::min(write_piece * 4, run_end(r) - at)));
        } else {
            for_each_line_in(bytes(), begin, run_end(r), [&](const ScannedLine& line) {
                tidied.append(text(line, scratch)).append(line_end);
                if (tidied.size() >= write_piece) {
                    out.write(tidied);
                    tidied.clear();
                }
            });
            out.write(tidied);
            tidied.clear();
        }
        if (r == group.last_run)
            break;
    }
}

// --- the merge ---

// What a group of the user's file holds, and what has been added to it, as a standard group's
// items are matched: a walk through the keys for small groups, flat tables where that would
// cost more. The tables hold places of lines, not keys: a key is read again from its line
// where its hash matches. Its storage is kept from group to group.
class Merge::HeldItems {
  public:
    HeldItems(const MergeFile& user, const MergeFile& standard)
        : user_(user), standard_(standard) {}

    // Where the new lines of the groups to come are kept.
    void keep_new_lines_in(const std::vector<std::size_t>& new_lines) { new_lines_ = &new_lines; }

    // The user's group, before the standard group's items are matched against it; the new
    // lines of the group will stand in new_lines from first_new on.
    void hold(const MergeFile::Group& group, std::size_t name_size, std::size_t standard_span,
              std::size_t first_new) {
        group_ = &group;
        name_size_ = name_size;
        first_new_ = first_new;
        keys_.clear();
        tidied_.clear();
        tabled_ = user_.span(group) + standard_span > small_span;
        if (tabled_) {
            fill_tables();
            return;
        }
        user_.for_each_line(group, [&](const ScannedLine& line) {
            keys_.push_back(match_key_of(kept_text(user_, line), name_size_));
        });
    }

    bool tabled() const { return tabled_; }

    // Where the files hold the items in the same order, the user's line behind the last one
    // matched holds the item: no lookup is needed.
    bool at_cursor(std::string_view text, const MatchKey& key) {
        return tabled_ && (same_line_at(cursor_, text) || matches_at(cursor_, key, cursor_));
    }

    // Reads ahead what a lookup will look at: its slots.
    void prefetch(std::uint32_t hash) const {
        user_table_.prefetch(hash);
        new_table_.prefetch(hash);
    }
    // The lines that the slots of the pending lookups most likely point to.
    void read_ahead(const std::vector<Pending>& pending) const {
        if (!tabled_ || pending.size() < 2)
            return;
        for (const Pending& p : pending) {
            if (const std::uint32_t n = user_table_.likely(p.hash); n != 0)
                __builtin_prefetch(user_.bytes().data() + user_position(n));
        }
    }

    // hash: the key's hash_of, where the group is held in tables.
    bool holds(const MatchKey& key, std::uint32_t hash) {
        if (!tabled_)
            return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
        std::size_t next = 0;
        auto user_key = [&](std::uint32_t number) {
            const ScannedLine line = user_.line_at(user_position(number));
            next = line.next;
            return match_key_of(user_.text(line, user_scratch_), name_size_) == key;
        };
        if (user_table_.find(hash, user_key) != 0) {
            cursor_ = next;
            return true;
        }
        auto new_key = [&](std::uint32_t number) {
            return key_at(standard_, (*new_lines_)[first_new_ + number - 1], standard_name_size_) ==
                   key;
        };
        return new_table_.find(hash, new_key) != 0;
    }

    // The standard group's line, just put behind the new lines kept: a key that comes again
    // is not added twice.
    void add(const MatchKey& key, std::uint32_t hash, const ScannedLine& line,
             std::size_t standard_name_size) {
        standard_name_size_ = standard_name_size;
        const std::size_t added = new_lines_->size() - first_new_;
        if (!tabled_) {
            keys_.push_back(line.cr_inside
                                ? match_key_of(tidied_.emplace_back(standard_.text(line, scratch_)),
                                               standard_name_size)
                                : key);
            if (keys_.size() > small_keys)
                switch_to_tables(added);
            return;
        }
        new_table_.insert(static_cast<std::uint32_t>(added), hash);
    }

  private:
    // Below this many bytes in the two groups together, a walk through the keys is cheaper
    // than tables; beyond this many keys, tables are.
    static constexpr std::size_t small_span = 2048;
    static constexpr std::size_t small_keys = 64;

    // The line's text, kept until the next group where it had to be tidied.
    std::string_view kept_text(const MergeFile& file, const ScannedLine& line) {
        if (!line.cr_inside)
            return line.raw(file.bytes());
        return tidied_.emplace_back(file.text(line, scratch_));
    }

    MatchKey key_at(const MergeFile& file, std::size_t offset, std::size_t name_size) {
        const ScannedLine line = file.line_at(offset);
        std::string& scratch = &file == &user_ ? user_scratch_ : scratch_;
        return match_key_of(file.text(line, scratch), name_size);
    }

    // The user's line at the cursor is the text itself, ended by CR LF or LF (so of the same
    // group, with the same key and value): the cursor goes behind it.
    bool same_line_at(std::size_t at, std::string_view text) {
        const std::string_view bytes = user_.bytes();
        if (at + text.size() >= user_end_ || bytes.compare(at, text.size(), text) != 0)
            return false;
        std::size_t end = at + text.size();
        if (bytes[end] == '\r' && end + 1 < user_end_)
            ++end;
        if (bytes[end] != '\n')
            return false;
        cursor_ = end + 1;
        return true;
    }

    // The user's line at `at` is one of the group's, with the key: next becomes the place
    // behind it.
    bool matches_at(std::size_t at, const MatchKey& key, std::size_t& next) {
        if (at >= user_end_)
            return false;
        const ScannedLine line = user_.line_at(at);
        const std::string_view text = user_.text(line, user_scratch_);
        const std::string_view name = user_.name(*group_);
        const bool in_group = name.empty()
                                  ? text.empty()
                                  : text.starts_with(name) &&
                                        (text.size() == name.size() || text[name.size()] == '.');
        if (!in_group || match_key_of(text, name_size_) != key)
            return false;
        next = line.next;
        return true;
    }

    std::size_t user_position(std::uint32_t number) const {
        return wide_ ? positions_[number - 1] : base_ + number - 1;
    }

    void fill_tables() {
        base_ = user_.first_line(*group_);
        cursor_ = base_;
        user_end_ = base_ + user_.span(*group_);
        wide_ = user_.span(*group_) >= (std::uint64_t{1} << 32) - 1;
        positions_.clear();
        user_table_ = FlatIndex<std::uint32_t>(user_.line_count(*group_));
        new_table_ = FlatIndex<std::uint32_t>(0);
        // Some at a time, their slots read ahead.
        std::pair<std::uint32_t, std::uint32_t> batch[lookups_ahead];
        std::size_t batched = 0;
        auto insert_batch = [&] {
            for (std::size_t i = 0; i < batched; ++i)
                user_table_.insert(batch[i].first, batch[i].second);
            batched = 0;
        };
        user_.for_each_line(*group_, [&](const ScannedLine& line) {
            std::uint32_t number = 0;
            if (wide_) {
                positions_.push_back(line.begin);
                number = static_cast<std::uint32_t>(positions_.size());
            } else {
                number = static_cast<std::uint32_t>(line.begin - base_ + 1);
            }
            const std::uint32_t hash =
                hash_of(match_key_of(user_.text(line, scratch_), name_size_));
            user_table_.prefetch(hash);
            batch[batched++] = {number, hash};
            if (batched == lookups_ahead)
                insert_batch();
        });
        insert_batch();
    }

    // The keys walked so far go into tables; count new lines have been added.
    void switch_to_tables(std::size_t count) {
        tabled_ = true;
        fill_tables();
        for (std::size_t i = 0; i < count; ++i) {
            const MatchKey key =
                key_at(standard_, (*new_lines_)[first_new_ + i], standard_name_size_);
            new_table_.insert(static_cast<std::uint32_t>(i + 1), hash_of(key));
        }
        keys_.clear();
    }

    const MergeFile& user_;
    const MergeFile& standard_;
    const std::vector<std::size_t>* new_lines_ = nullptr;
    const MergeFile::Group* group_ = nullptr;
    std::size_t name_size_ = 0;
    std::size_t standard_name_size_ = 0;
    std::size_t first_new_ = 0;
    bool tabled_ = false;
    std::vector<MatchKey> keys_;
    std::deque<std::string> tidied_;
    std::string scratch_;
    std::string user_scratch_;
    // The tables: user lines by their place from base_ (or, for a group that spans 4 GiB,
    // by their number in positions_), and the new lines by their number from first_new_.
    std::size_t base_ = 0;
    std::size_t user_end_ = 0;
    std::size_t cursor_ = 0;  // the user's line that the next item is looked for at first
    bool wide_ = false;
    std::vector<std::size_t> positions_;
    FlatIndex<std::uint32_t> user_table_{0};
    FlatIndex<std::uint32_t> new_table_{0};
};

// The matching of a range of the standard file's groups, on one thread: what it found new.
struct Merge::Chunk {
    std::uint32_t first_group = 0;  // of the standard file
    std::uint32_t end_group = 0;
    std::vector<std::size_t> new_lines;  // where they start in the standard file
};

// Matches chunks of groups, one after the other, on one thread.
class Merge::Matcher {
  public:
    explicit Matcher(Merge& merge) : merge_(merge), held_(merge.user_, merge.standard_) {}

    void match(std::uint32_t chunk_number) {
        Chunk& chunk = merge_.chunks_[chunk_number];
        held_.keep_new_lines_in(chunk.new_lines);
        const MergeFile& user = merge_.user_;
        const MergeFile& standard = merge_.standard_;
        const auto& user_groups = user.groups();
        const auto& standard_groups = standard.groups();
        // The files mostly hold their groups in the same order: the group behind the last
        // one matched is looked at first.
        std::size_t expected = user_groups.size();
        for (std::uint32_t s = chunk.first_group; s < chunk.end_group; ++s) {
            const MergeFile::Group& group = standard_groups[s];
            const std::string_view name = standard.name(group);
            // The empty lines of the standard file: no setting to add.
            if (name.empty())
                continue;
            std::size_t mine = MergeFile::npos;
            if (expected < user_groups.size() && user.name(user_groups[expected]) == name)
                mine = expected;
            else
                mine = user.find(name, NameIndex::hash(name));
            if (mine == MergeFile::npos) {
                merge_.found_[s] = new_group;
                continue;
            }
            const std::size_t before = chunk.new_lines.size();
            match_items(mine, group, chunk_number, chunk);
            merge_.found_[s] = static_cast<std::uint32_t>(chunk.new_lines.size() - before);
            expected = mine + 1;
        }
    }

  private:
    void match_items(std::size_t user_group, const MergeFile::Group& standard_group,
                     std::uint32_t chunk_number, Chunk& chunk);

    Merge& merge_;
    HeldItems held_;
    std::vector<Pending> pending_;  // lines of the standard group waiting for lookups
    std::string scratch_;           // a line tidied of its CRs
};

void Merge::Matcher::match_items(std::size_t user_group, const MergeFile::Group& standard_group,
                                 std::uint32_t chunk_number, Chunk& chunk) {
    const MergeFile& user = merge_.user_;
    const MergeFile& standard = merge_.standard_;
    const MergeFile::Group& mine = user.groups()[user_group];
    const std::size_t group_size = standard.name(standard_group).size();
    std::vector<std::size_t>& new_lines = chunk.new_lines;
    HeldItems& held = held_;
    held.hold(mine, user.name(mine).size(), standard.span(standard_group), new_lines.size());
    // Room for every line of a large group to be new, taken only as the lines come: the
    // places are never copied as they grow.
    if (held.tabled())
        new_lines.reserve(new_lines.size() + standard.line_count(standard_group));
    Added& added = merge_.added_[user_group];
    added.chunk = chunk_number;
    added.begin = static_cast<std::uint32_t>(new_lines.size());
    // A key that the standard group holds twice is added once, with its first value.
    auto add_new = [&](const MatchKey& key, std::uint32_t hash, const ScannedLine& line) {
        new_lines.push_back(line.begin);
        held.add(key, hash, line, group_size);
    };
    // Against tables, lines that the user's next line does not answer are looked up some at
    // a time: their slots and likely lines are read ahead first, so that the memory waits
    // overlap. (A line that the user's next line answers is held, whatever the lookups
    // still pending find: they only add what is not held.)
    auto settle = [&] {
        held.read_ahead(pending_);
        for (const Pending& p : pending_) {
            if (!held.holds(p.key, p.hash))
                add_new(p.key, p.hash, p.line);
        }
        pending_.clear();
    };
    standard.for_each_line(standard_group, [&](const ScannedLine& line) {
        const std::string_view text = standard.text(line, scratch_);
        const MatchKey key = match_key_of(text, group_size);
        if (!held.tabled()) {
            if (!held.holds(key, 0))
                add_new(key, 0, line);
            return;
        }
        if (held.at_cursor(text, key))
            return;
        if (line.cr_inside) {
            settle();
            if (const std::uint32_t hash = hash_of(key); !held.holds(key, hash))
                add_new(key, hash, line);
            return;
        }
        pending_.push_back({line, key, hash_of(key)});
        held.prefetch(pending_.back().hash);
        if (pending_.size() == lookups_ahead)
            settle();
    });
    settle();
    added.end = static_cast<std::uint32_t>(new_lines.size());
}

Merge::Merge(std::string user_bytes, std::string standard_bytes)
    : Merge(std::make_unique<MergeFile>(std::move(user_bytes)),
            std::make_unique<MergeFile>(std::move(standard_bytes))) {}

Merge::Merge(std::unique_ptr<MergeFile> user, std::unique_ptr<MergeFile> standard, unsigned threads)
    : user_file_(std::move(user)),
      standard_file_(std::move(standard)),
      user_(*user_file_),
      standard_(*standard_file_),
      threads_(threads) {}

Merge::~Merge() = default;

void Merge::match_in_chunks() {
    const auto groups = static_cast<std::uint32_t>(standard_.groups().size());
    unsigned threads = threads_;
    if (threads == 0) {
        // Threads pay off on large files only; a few are enough to match as fast as the
        // file is written.
        threads =
            groups < threads_from_groups ? 1 : std::min(std::thread::hardware_concurrency(), 8u);
    }
    threads = std::max(threads, 1u);
    const std::uint32_t chunk_count = threads == 1 ? 1 : threads * 8;
    chunks_.assign(chunk_count, Chunk{});
    for (std::uint32_t c = 0; c < chunk_count; ++c) {
        chunks_[c].first_group =
            static_cast<std::uint32_t>(std::uint64_t{groups} * c / chunk_count);
        chunks_[c].end_group =
            static_cast<std::uint32_t>(std::uint64_t{groups} * (c + 1) / chunk_count);
    }
    if (threads == 1) {
        Matcher matcher(*this);
        matcher.match(0);
        return;
    }
    std::atomic<std::uint32_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                try {
                    Matcher matcher(*this);
                    for (std::uint32_t c = next++; c < chunk_count; c = next++)
                        matcher.match(c);
                } catch (...) {
                    std::lock_guard lock(failure_mutex);
                    failure = std::current_exception();
                }
            });
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

bool Merge::run(std::string_view user_path, Report& report) {
    added_.assign(user_.groups().size(), Added{});
    found_.assign(standard_.groups().size(), 0);
    match_in_chunks();
    // The report, in the standard file's order.
    std::string scratch;
    bool any_new = false;
    for (const Chunk& chunk : chunks_) {
        std::size_t line = 0;
        for (std::uint32_t s = chunk.first_group; s < chunk.end_group; ++s) {
            const std::uint32_t found = found_[s];
            if (found == 0)
                continue;
            any_new = true;
            if (found == new_group) {
                report_new(user_path, standard_.name(standard_.groups()[s]), " group\n", report);
                new_groups_.push_back(s);
                continue;
            }
            for (std::uint32_t i = 0; i < found; ++i, ++line) {
                standard_.prefetch_line(chunk.new_lines, line + read_ahead_lines);
                const ScannedLine new_line = standard_.line_at(chunk.new_lines[line]);
                report_new(user_path, standard_.text(new_line, scratch), "\n", report);
            }
        }
    }
    found_ = {};
    if (!report_lines_.empty())
        report.print(report_lines_);
    report_lines_.clear();
    return any_new;
}

void Merge::report_new(std::string_view user_path, std::string_view text, std::string_view suffix,
                       Report& report) {
    // Many lines go to the report in one piece.
    report_lines_ += user_path;
    report_lines_ += " : new : ";
    report.append_shown(report_lines_, text);
    report_lines_ += suffix;
    if (report_lines_.size() >= report_piece) {
        report.print(report_lines_);
        report_lines_.clear();
    }
}

std::size_t Merge::group_count() const {
    return user_.groups().size() + new_groups_.size();
}

void Merge::write(ByteSink& out) const {
    const auto& groups = user_.groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        user_.write_group(groups[g], out);
        const Added& added = g < added_.size() ? added_[g] : Added{};
        const std::vector<std::size_t>& new_lines = chunks_[added.chunk].new_lines;
        for (std::uint32_t i = added.begin; i < added.end; ++i) {
            standard_.prefetch_line(new_lines, i + read_ahead_lines);
            standard_.write_line(standard_.line_at(new_lines[i]), out);
        }
    }
    for (std::uint32_t s : new_groups_)
        standard_.write_group(standard_.groups()[s], out);
}

std::string Merge::text() const {
    std::string text;
    StringSink sink(text);
    write(sink);
    return text;
}

// --- one kind ---

namespace {

// "Can't write U: reason; outcome", saying what became of the user's file.
void complain_of_write(Report& report, const FileError& error, const std::string& user_path,
                       std::string_view outcome) {
    const FileError failed_write{FileError::Kind::cannot_write, user_path, error.reason};
    report.complain(failed_write.message() + "; " + std::string(outcome) + "\n");
}

// A failure to read is the report's line "Can't open PATH", as the original program had it,
// with its reason among the complaints; a failure to write goes to the complaints whole.
void tell(Report& report, const FileError& error, const std::string& user_path,
          std::string_view outcome) {
    if (error.kind == FileError::Kind::cannot_open)
        report_read_failure(report, error);
    else
        complain_of_write(report, error, user_path, outcome);
}

// A merge file of the bytes, or the reason it could not be held.
FileResult<std::unique_ptr<MergeFile>> merge_file_of(FileResult<FileBytes> bytes,
                                                     const std::string& path) {
    if (!bytes)
        return bytes.error();
    try {
        return std::make_unique<MergeFile>(std::move(*bytes));
    } catch (const std::bad_alloc&) {
        return FileError{FileError::Kind::cannot_open, path, "out of memory"};
    }
}

FileResult<std::unique_ptr<MergeFile>> read_merge_file(const std::string& path) {
    return merge_file_of(read_settings_bytes(path), path);
}

// The user's file, opened for its replacement and read.
FileResult<std::unique_ptr<MergeFile>> open_merge_file(SettingsUpdate& update,
                                                       const std::string& path,
                                                       const LockWait& wait) {
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    return merge_file_of(
        FileBytes::of_file(update.fd(), static_cast<std::uint64_t>(update.status().st_size), path),
        path);
}

// A file that another program cut short while the merge held it: a failed read of it.
bool cut_short(Report& report, const Merge& merge, const std::string& standard_path,
               const std::string& user_path) {
    report_read_failure(report,
                        cut_short_error(merge.user_cut_short() ? user_path : standard_path));
    return false;
}

// The user's file as a dry run reads it: without the lock, and never to be written.
FileResult<std::unique_ptr<MergeFile>> read_for_preview(const std::string& path, OpenedFile& file) {
    auto opened = open_settings_file(path);
    if (!opened)
        return opened.error();
    file = std::move(*opened);
    return merge_file_of(
        FileBytes::of_file(file.fd.get(), static_cast<std::uint64_t>(file.status.st_size), path),
        path);
}

enum class Copy { made, failed, found_a_file };

// A missing user's file is made as a copy of the standard file; a file that another program
// made meanwhile is found instead, and left to the merge.
Copy copy_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                   const LockWait& wait, MergeMode mode) {
    auto content = read_settings_file(standard_path);
    if (!content) {
        report_read_failure(report, content.error());
        return Copy::failed;
    }
    if (mode == MergeMode::dry_run) {
        if (auto may = may_create(user_path); !may) {
            complain_of_write(report, may.error(), user_path, "no file was made");
            return Copy::failed;
        }
        report.print(user_path + " : would be copied\n");
        return Copy::made;
    }
    auto created = create_file_with(user_path, *content, wait);
    if (!created && created.error().kind == FileError::Kind::exists)
        return Copy::found_a_file;
    if (!created) {
        complain_of_write(report, created.error(), user_path, "no file was made");
        return Copy::failed;
    }
    report.print(user_path + " : copied\n");
    return Copy::made;
}

// Whether a file (or a link) stands at the path; errno says why not.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool merge_into_user_file(const std::string& standard_path, const std::string& user_path,
                          Report& report, const LockWait& wait, MergeMode mode) {
    // The standard file is read and gathered on a thread of its own while the user's file
    // is locked, read and gathered here; the report keeps the files' order.
    auto standard_read = std::async(std::launch::async, read_merge_file, standard_path);
    // From the read of the user's file to its rename the folder is locked: ZKCUSTOM's save
    // of a group waits, and its edit is in the file that is read here, or comes after. A dry
    // run takes no lock: it writes nothing.
    SettingsUpdate update;
    OpenedFile previewed;
    auto user = mode == MergeMode::dry_run ? read_for_preview(user_path, previewed)
                                           : open_merge_file(update, user_path, wait);
    auto standard = standard_read.get();
    if (!standard)
        report_read_failure(report, standard.error());
    if (!user) {
        tell(report, user.error(), user_path, "the file is left as it was");
        return false;
    }
    if (!standard) {
        report.print(user_path + " : none update\n");
        return false;
    }
    Merge merge(std::move(*user), std::move(*standard));
    const bool any_new = merge.run(user_path, report);
    if (merge.cut_short())
        return cut_short(report, merge, standard_path, user_path);
    if (!any_new) {
        report.print(user_path + " : none update\n");
        return true;
    }

    report.print(user_path + " : " + std::string(merge.group_count(), '>') + "\n");
    if (mode == MergeMode::dry_run) {
        // What would keep the real run from writing the file keeps the same status.
        if (auto may = may_replace(previewed, user_path); !may) {
            tell(report, may.error(), user_path, "the file is left as it was");
            return false;
        }
        report.print(user_path + " : would be updated\n");
        return true;
    }
    if (auto started = update.start_replacement(); !started) {
        tell(report, started.error(), user_path, "the file is left as it was");
        return false;
    }
    merge.write(update);
    // Nothing made of bytes that went away is put in place.
    if (merge.cut_short())
        return cut_short(report, merge, standard_path, user_path);
    if (auto committed = update.commit(); !committed) {
        tell(report, committed.error(), user_path, "the file is left as it was");
        return false;
    }
    report.print(user_path + " : updated\n");
    return true;
}

}  // namespace

void report_read_failure(Report& report, const FileError& error) {
    report.print(error.headline() + "\n");
    if (!error.reason.empty())
        report.complain("ZKSETUP: " + error.path + ": " + error.reason + "\n");
}

bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                    const LockWait& given_wait, MergeMode mode) {
    if (!exists(standard_path)) {
        report_read_failure(
            report, FileError{FileError::Kind::cannot_open, standard_path, reason_of(errno)});
        return false;
    }
    LockWait wait = given_wait;
    if (!wait.announce) {
        wait.announce = [&report](const std::string& path) {
            report.announce(path + " : waiting for another program\n");
        };
    }
    try {
        if (!exists(user_path)) {
            const Copy copy = copy_standard(standard_path, user_path, report, wait, mode);
            if (copy != Copy::found_a_file)
                return copy == Copy::made;
        }
        return merge_into_user_file(standard_path, user_path, report, wait, mode);
    } catch (const std::bad_alloc&) {
        // The files fitted, their merge did not: the kind fails alone, the file as it was.
        report_read_failure(report,
                            FileError{FileError::Kind::cannot_open, user_path, "out of memory"});
        return false;
    }
}

}  // namespace zk
