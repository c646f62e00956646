#include "setup/merge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "settings/line_format.h"
#include "terminal/encoding.h"

namespace zk {

namespace {

constexpr std::size_t report_piece = std::size_t{1} << 20;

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

// What a group of the user's file holds, and what has been added to it, as a standard group's
// items are matched: a walk through the keys for small groups, flat tables where that would
// cost more. The tables hold places of lines, not keys: a key is read again from its line
// where its hash matches. Its storage is kept from group to group.
class Merge::HeldItems {
  public:
    HeldItems(const MergeFile& user, const MergeFile& standard)
        : user_(user), standard_(standard) {}

    // Where the new lines of the groups to come are kept.
    void keep_new_lines_in(const std::vector<MergeFile::LinePlace>& new_lines) {
        new_lines_ = &new_lines;
    }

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
            const ScannedLine line = user_.line_at(user_position(number), user_end_);
            next = line.next;
            return match_key_of(user_.match_text(line, name_size_, user_scratch_), name_size_) ==
                   key;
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
            if (line.cr_inside) {
                // The tidied text is kept as it was made, not copied.
                const std::string_view text =
                    standard_.match_text(line, standard_name_size, scratch_);
                keys_.push_back(match_key_of(
                    tidied_.emplace_back(text.data() == scratch_.data() ? std::move(scratch_)
                                                                        : std::string(text)),
                    standard_name_size));
            } else {
                keys_.push_back(key);
            }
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
        return tidied_.emplace_back(file.match_text(line, name_size_, scratch_));
    }

    MatchKey key_at(const MergeFile& file, const MergeFile::LinePlace& place,
                    std::size_t name_size) {
        const ScannedLine line = file.line_at(place);
        std::string& scratch = &file == &user_ ? user_scratch_ : scratch_;
        return match_key_of(file.match_text(line, name_size, scratch), name_size);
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
        const ScannedLine line = user_.line_at(at, user_end_);
        const std::string_view text = user_.match_text(line, name_size_, user_scratch_);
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
                hash_of(match_key_of(user_.match_text(line, name_size_, scratch_), name_size_));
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
    const std::vector<MergeFile::LinePlace>* new_lines_ = nullptr;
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
    std::vector<MergeFile::LinePlace> new_lines;  // where they stand in the standard file
};

// Matches chunks of groups, one after the other, on one thread.
class Merge::Matcher {
  public:
    explicit Matcher(Merge& merge)
        : merge_(merge), held_(merge.user_list(), merge.standard_list()) {}

    void match(std::uint32_t chunk_number) {
        Chunk& chunk = merge_.chunks_[chunk_number];
        held_.keep_new_lines_in(chunk.new_lines);
        const MergeFile& user = merge_.user_list();
        const MergeFile& standard = merge_.standard_list();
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
    const MergeFile& user = merge_.user_list();
    const MergeFile& standard = merge_.standard_list();
    const MergeFile::Group& mine = user.groups()[user_group];
    const std::size_t group_size = standard.name(standard_group).size();
    std::vector<MergeFile::LinePlace>& new_lines = chunk.new_lines;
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
        new_lines.push_back({line.begin, line.next});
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
        const std::string_view text = standard.match_text(line, group_size, scratch_);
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
    : user_list_(std::move(user)), standard_list_(std::move(standard)), threads_(threads) {}

Merge::~Merge() = default;

void Merge::match_in_chunks() {
    const auto groups = static_cast<std::uint32_t>(standard_list().groups().size());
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
    added_.assign(user_list().groups().size(), Added{});
    found_.assign(standard_list().groups().size(), 0);
    match_in_chunks();
    // The report, in the standard file's order.
    std::string scratch;
    any_new_ = false;
    for (const Chunk& chunk : chunks_) {
        std::size_t line = 0;
        for (std::uint32_t s = chunk.first_group; s < chunk.end_group && !cut_short_seen(); ++s) {
            const std::uint32_t found = found_[s];
            if (found == 0)
                continue;
            any_new_ = true;
            if (found == new_group) {
                report_new(user_path, standard_list().name(standard_list().groups()[s]), false,
                           " group\n", report);
                new_groups_.push_back(s);
                continue;
            }
            for (std::uint32_t i = 0; i < found; ++i, ++line) {
                standard_list().prefetch_line(chunk.new_lines, line + read_ahead_lines);
                const ScannedLine new_line = standard_list().line_at(chunk.new_lines[line]);
                report_new(user_path, new_line.raw(standard_list().bytes()), new_line.cr_inside,
                           "\n", report);
            }
        }
    }
    found_ = {};
    if (!report_lines_.empty())
        report.print(report_lines_);
    report_lines_.clear();
    return any_new_;
}

void Merge::report_new(std::string_view user_path, std::string_view text, bool cr_inside,
                       std::string_view suffix, Report& report) {
    // Many lines go to the report in one piece.
    report_lines_ += user_path;
    report_lines_ += " : new : ";
    if (text.size() <= report_piece) {
        std::string tidied;
        report.append_shown(report_lines_, cr_inside ? tidied_text(text, tidied) : text);
    } else {
        // A long line in pieces of its own, tidied of its CRs piece by piece and cut between
        // characters: it is never copied whole.
        std::string piece;
        for (std::size_t at = 0; at < text.size();) {
            while (at < text.size() && piece.size() < report_piece) {
                std::string_view part = text.substr(at, report_piece - piece.size());
                if (cr_inside)
                    part = part.substr(0, part.find('\r'));
                piece += part;
                at += part.size();
                if (cr_inside && at < text.size() && text[at] == '\r')
                    ++at;
            }
            // Whole characters go out; a lead byte at the piece's end waits for its trail byte.
            std::size_t cut = 0;
            while (cut < piece.size()) {
                const std::size_t length = sjis_char_length(piece, cut);
                if (at < text.size() && cut + 1 == piece.size() &&
                    is_sjis_lead_byte(static_cast<unsigned char>(piece[cut])))
                    break;
                cut += length;
            }
            report.append_shown(report_lines_, std::string_view(piece).substr(0, cut));
            piece.erase(0, cut);
            if (at < text.size()) {
                report.print(report_lines_);
                report_lines_.clear();
            }
        }
    }
    report_lines_ += suffix;
    if (report_lines_.size() >= report_piece) {
        report.print(report_lines_);
        report_lines_.clear();
    }
}

std::size_t Merge::group_count() const {
    return user_list().groups().size() + new_groups_.size();
}

void Merge::write(ByteSink& out) const {
    const auto& groups = user_list().groups();
    for (std::size_t g = 0; g < groups.size() && !cut_short_seen(); ++g) {
        user_list().append_group(groups[g], out);
        const Added& added = g < added_.size() ? added_[g] : Added{};
        const std::vector<MergeFile::LinePlace>& new_lines = chunks_[added.chunk].new_lines;
        for (std::uint32_t i = added.begin; i < added.end; ++i) {
            standard_list().prefetch_line(new_lines, i + read_ahead_lines);
            standard_list().write_line(standard_list().line_at(new_lines[i]), out);
        }
    }
    for (std::uint32_t s : new_groups_) {
        if (cut_short_seen())
            break;
        standard_list().append_group(standard_list().groups()[s], out);
    }
}

std::string Merge::text() const {
    std::string text;
    StringSink sink(text);
    write(sink);
    return text;
}

}  // namespace zk
