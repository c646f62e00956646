#include "setup/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <future>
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

std::uint32_t hash_of(const MatchKey& key) {
    if (key.bare)
        return 1;
    const std::uint32_t h = hash_bytes(key.key);
    return key.value.empty() ? h : hash_bytes(key.value, h);
}

}  // namespace

// --- one file ---

// Cuts the scanned lines into runs of one group: a line that starts with the run's group name
// and "." goes on it, as does one whose name is the same.
class MergeFile::Reader {
  public:
    explicit Reader(MergeFile& file) : file_(file), bytes_(file.bytes()) {}

    void operator()(const ScannedLine& line) {
        const bool clean = line.clean(bytes_);
        const std::string_view text = file_.text(line, scratch_);
        std::vector<Run>& runs = file_.runs_;
        if (!runs.empty()) {
            // A line that starts with the group's name and "." belongs to it, as the name
            // holds no "." behind its first byte.
            if (belongs_to_group(text, current_)) {
                runs.back().clean &= clean;
                return;
            }
        }
        const std::string_view name = group_name_of(text);
        if (!runs.empty() && name == current_) {
            runs.back().clean &= clean;
            return;
        }
        Run run;
        run.begin = line.begin;
        run.clean = clean;
        if (line.raw(bytes_).starts_with(name) && name.size() < (std::uint64_t{1} << 32)) {
            run.name_size = static_cast<std::uint32_t>(name.size());
            current_ = bytes_.substr(line.begin, name.size());
        } else {
            // A CR in the name: the name is the tidied one.
            run.named_aside = true;
            current_ = file_.tidied_names_.emplace_back(name);
            file_.names_aside_.emplace_back(static_cast<std::uint32_t>(runs.size()), current_);
        }
        runs.push_back(run);
    }

  private:
    MergeFile& file_;
    std::string_view bytes_;
    std::string_view current_;  // the name of the last run's group
    std::string scratch_;
};

MergeFile::MergeFile(FileBytes bytes) : bytes_(std::move(bytes)) {
    // At most one run per line, and mostly several lines to a group: no more than a run per
    // 64 bytes is made room for at first.
    runs_.reserve(this->bytes().size() / 64 + 16);
    Reader reader(*this);
    lines_end_ = scan_lines(this->bytes(), true, reader).lines_end;
    gather_groups();
}

std::string_view MergeFile::run_name(std::uint32_t run) const {
    const Run& r = runs_[run];
    if (!r.named_aside)
        return bytes().substr(r.begin, r.name_size);
    const auto aside = std::lower_bound(
        names_aside_.begin(), names_aside_.end(), run,
        [](const std::pair<std::uint32_t, std::string_view>& a, std::uint32_t n) {
            return a.first < n;
        });
    return aside->second;
}

void MergeFile::gather_groups() {
    groups_.reserve(runs_.size());
    next_run_.assign(runs_.size(), 0);
    index_ = NameIndex(runs_.size());
    for (std::uint32_t r = 0; r < runs_.size(); ++r) {
        const std::string_view run_name = this->run_name(r);
        const std::uint32_t hash = NameIndex::hash(run_name);
        const std::size_t known = find(run_name, hash);
        if (known == npos) {
            groups_.push_back(Group{r, r, hash});
            index_.insert(static_cast<std::uint32_t>(groups_.size()), hash);
        } else {
            Group& group = groups_[known];
            next_run_[group.last_run] = r;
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
    for (std::uint32_t r = group.first_run;; r = next_run_[r]) {
        const std::string_view run = bytes().substr(runs_[r].begin, run_end(r) - runs_[r].begin);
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
    for (std::uint32_t r = group.first_run;; r = next_run_[r]) {
        const std::size_t begin = runs_[r].begin;
        if (runs_[r].clean) {
            out.write(bytes().substr(begin, run_end(r) - begin));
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
    HeldItems(const MergeFile& user, const MergeFile& standard, const std::vector<std::size_t>& new_lines)
        : user_(user), standard_(standard), new_lines_(new_lines) {}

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

    bool holds(const MatchKey& key) {
        if (!tabled_)
            return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
        const std::uint32_t hash = hash_of(key);
        auto user_key = [&](std::uint32_t number) {
            return key_at(user_, user_position(number), name_size_) == key;
        };
        auto new_key = [&](std::uint32_t number) {
            return key_at(standard_, new_lines_[first_new_ + number - 1], standard_name_size_) ==
                   key;
        };
        return user_table_.find(hash, user_key) != 0 || new_table_.find(hash, new_key) != 0;
    }

    // The standard group's line, added to the user's group as the new line number
    // first_new + count (counted from 0): a key that comes again is not added twice.
    void add(const MatchKey& key, const ScannedLine& line, std::size_t standard_name_size) {
        standard_name_size_ = standard_name_size;
        const std::size_t added = new_lines_.size() - first_new_;
        if (!tabled_) {
            keys_.push_back(line.cr_inside
                                ? match_key_of(tidied_.emplace_back(standard_.text(line, scratch_)),
                                               standard_name_size)
                                : key);
            if (keys_.size() > small_keys)
                switch_to_tables(added + 1);
            return;
        }
        new_table_.insert(static_cast<std::uint32_t>(added), hash_of(key));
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

    std::size_t user_position(std::uint32_t number) const {
        return wide_ ? positions_[number - 1] : base_ + number - 1;
    }

    void fill_tables() {
        base_ = user_.first_line(*group_);
        wide_ = user_.span(*group_) >= (std::uint64_t{1} << 32) - 1;
        positions_.clear();
        user_table_ = FlatIndex<std::uint32_t>(user_.line_count(*group_));
        new_table_ = FlatIndex<std::uint32_t>(0);
        user_.for_each_line(*group_, [&](const ScannedLine& line) {
            std::uint32_t number = 0;
            if (wide_) {
                positions_.push_back(line.begin);
                number = static_cast<std::uint32_t>(positions_.size());
            } else {
                number = static_cast<std::uint32_t>(line.begin - base_ + 1);
            }
            user_table_.insert(number, hash_of(match_key_of(user_.text(line, scratch_), name_size_)));
        });
    }

    // The keys walked so far go into tables; count new lines have been added.
    void switch_to_tables(std::size_t count) {
        tabled_ = true;
        fill_tables();
        for (std::size_t i = 0; i < count; ++i) {
            const MatchKey key = key_at(standard_, new_lines_[first_new_ + i], standard_name_size_);
            new_table_.insert(static_cast<std::uint32_t>(i + 1), hash_of(key));
        }
        keys_.clear();
    }

    const MergeFile& user_;
    const MergeFile& standard_;
    const std::vector<std::size_t>& new_lines_;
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
    bool wide_ = false;
    std::vector<std::size_t> positions_;
    FlatIndex<std::uint32_t> user_table_{0};
    FlatIndex<std::uint32_t> new_table_{0};
};

Merge::Merge(std::string user_bytes, std::string standard_bytes)
    : Merge(std::make_unique<MergeFile>(std::move(user_bytes)),
            std::make_unique<MergeFile>(std::move(standard_bytes))) {}

Merge::Merge(std::unique_ptr<MergeFile> user, std::unique_ptr<MergeFile> standard)
    : user_file_(std::move(user)),
      standard_file_(std::move(standard)),
      user_(*user_file_),
      standard_(*standard_file_),
      held_(std::make_unique<HeldItems>(user_, standard_, new_lines_)) {}

Merge::~Merge() = default;

bool Merge::run(std::string_view user_path, Report& report) {
    const auto& user_groups = user_.groups();
    added_.assign(user_groups.size(), Added{});
    const auto& standard_groups = standard_.groups();
    // The files mostly hold their groups in the same order: the group behind the last one
    // matched is looked at first.
    std::size_t expected = 0;
    for (std::uint32_t s = 0; s < standard_groups.size(); ++s) {
        const MergeFile::Group& group = standard_groups[s];
        const std::string_view name = standard_.name(group);
        // The empty lines of the standard file: no setting to add.
        if (name.empty())
            continue;
        std::size_t mine = MergeFile::npos;
        if (expected < user_groups.size() && user_groups[expected].hash == group.hash &&
            user_.name(user_groups[expected]) == name)
            mine = expected;
        else
            mine = user_.find(name, group.hash);
        if (mine != MergeFile::npos) {
            match_items(mine, group, user_path, report);
            expected = mine + 1;
            continue;
        }
        report_new(user_path, name, " group\n", report);
        new_groups_.push_back(s);
    }
    if (!report_lines_.empty())
        report.print(report_lines_);
    report_lines_.clear();
    return !new_groups_.empty() || !new_lines_.empty();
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

void Merge::match_items(std::size_t user_group, const MergeFile::Group& standard_group,
                        std::string_view user_path, Report& report) {
    const MergeFile::Group& mine = user_.groups()[user_group];
    const std::size_t group_size = standard_.name(standard_group).size();
    HeldItems& held = *held_;
    held.hold(mine, user_.name(mine).size(), standard_.span(standard_group), new_lines_.size());
    Added& added = added_[user_group];
    added.begin = static_cast<std::uint32_t>(new_lines_.size());
    standard_.for_each_line(standard_group, [&](const ScannedLine& line) {
        const std::string_view text = standard_.text(line, scratch_);
        const MatchKey key = match_key_of(text, group_size);
        if (held.holds(key))
            return;
        // A key that the standard group holds twice is added once, with its first value.
        new_lines_.push_back(line.begin);
        held.add(key, line, group_size);
        report_new(user_path, standard_.text(line, scratch_), "\n", report);
    });
    added.end = static_cast<std::uint32_t>(new_lines_.size());
}

std::size_t Merge::group_count() const {
    return user_.groups().size() + new_groups_.size();
}

void Merge::write(ByteSink& out) const {
    const auto& groups = user_.groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        user_.write_group(groups[g], out);
        const Added& added = g < added_.size() ? added_[g] : Added{};
        for (std::uint32_t i = added.begin; i < added.end; ++i)
            standard_.write_line(standard_.line_at(new_lines_[i]), out);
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

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "Can't write U: reason; outcome", saying what became of the user's file.
void complain_of_write(Report& report, const FileError& error, const std::string& user_path,
                       std::string_view outcome) {
    const FileError failed_write{FileError::Kind::cannot_write, user_path, error.reason};
    report.complain(failed_write.message() + "; " + std::string(outcome) + "\n");
}

// A failure to read is a report line, as the original program had it; a failure to write
// goes to the complaints.
void tell(Report& report, const FileError& error, const std::string& user_path,
          std::string_view outcome) {
    if (error.kind == FileError::Kind::cannot_open)
        report.print(error.message() + "\n");
    else
        complain_of_write(report, error, user_path, outcome);
}

FileResult<std::unique_ptr<MergeFile>> read_merge_file(const std::string& path) {
    auto bytes = read_settings_bytes(path);
    if (!bytes)
        return bytes.error();
    return std::make_unique<MergeFile>(std::move(*bytes));
}

// The user's file, opened for its replacement and read.
FileResult<std::unique_ptr<MergeFile>> open_merge_file(SettingsUpdate& update,
                                                       const std::string& path,
                                                       const LockWait& wait) {
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    FileBytes bytes;
    if (!FileBytes::take(update.fd(), static_cast<std::size_t>(update.status().st_size), bytes))
        return FileError{FileError::Kind::cannot_open, path, {}};
    return std::make_unique<MergeFile>(std::move(bytes));
}

// A file that another program cut short while the merge held it: a failed read of it.
bool cut_short(Report& report, const Merge& merge, const std::string& standard_path,
               const std::string& user_path) {
    report.print(cut_short_error(merge.user_cut_short() ? user_path : standard_path).message() +
                 "\n");
    return false;
}

bool copy_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                   const LockWait& wait) {
    auto content = read_settings_file(standard_path);
    if (!content) {
        report.print(content.error().message() + "\n");
        return false;
    }
    if (auto created = create_file_with(user_path, *content, wait); !created) {
        complain_of_write(report, created.error(), user_path, "no file was made");
        return false;
    }
    report.print(user_path + " : copied\n");
    return true;
}

}  // namespace

bool merge_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                    const LockWait& given_wait) {
    if (!exists(standard_path)) {
        report.print(FileError{FileError::Kind::cannot_open, standard_path, {}}.message() + "\n");
        return false;
    }
    LockWait wait = given_wait;
    if (!wait.announce) {
        wait.announce = [&report](const std::string& path) {
            report.announce(path + " : waiting for another program\n");
        };
    }
    if (!exists(user_path))
        return copy_standard(standard_path, user_path, report, wait);

    // The standard file is read and gathered on a thread of its own while the user's file
    // is locked, read and gathered here; the report keeps the files' order.
    auto standard_read = std::async(std::launch::async, read_merge_file, standard_path);
    // From the read of the user's file to its rename the folder is locked: ZKCUSTOM's save
    // of a group waits, and its edit is in the file that is read here, or comes after.
    SettingsUpdate update;
    auto user = open_merge_file(update, user_path, wait);
    auto standard = standard_read.get();
    if (!standard)
        report.print(standard.error().message() + "\n");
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

}  // namespace zk
