#include "setup/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <new>
#include <unordered_set>
#include <utility>

#include "settings/line_format.h"
#include "settings/line_reader.h"

namespace zk {

namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::size_t report_piece = std::size_t{1} << 16;

std::size_t hash_of(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// What an item is matched by within its group.
struct MatchKey {
    std::uint32_t tag = 0;  // from the sizes and last bytes: most keys differ in it already
    bool bare = false;      // no "." behind the line's first byte: the whole line names the group
    std::string_view key;
    std::string_view value;  // for keys that start with "." only

    friend bool operator==(const MatchKey&, const MatchKey&) = default;
};

struct MatchKeyHash {
    std::size_t operator()(const MatchKey& k) const {
        return hash_of(k.key) * 31 + hash_of(k.value) + (k.bare ? 1 : 0);
    }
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

}  // namespace

// --- one file ---

// The buffer is kept so that every line ends in CR LF and holds no other CR. As long as the
// bytes read are so, they are the buffer; from the first line that is not, the buffer is a
// copy with every line tidied.
class MergeFile::Reader {
  public:
    Reader(MergeFile& file, std::string& bytes) : file_(file), bytes_(bytes) {}

    void clean_lines(std::string_view lines) {
        std::size_t begin = 0;
        if (in_place(lines)) {
            begin = kept_;
            kept_ += lines.size();
        } else {
            start_copy();
            begin = copy_.size();
            copy_.append(lines);
        }
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t lf = lines.find('\n', at);
            note(lines.substr(at, lf - 1 - at), begin + at);
            at = lf + 1;
        }
    }

    void line(std::string_view text) {
        if (in_place(text) && bytes_.compare(kept_ + text.size(), line_end.size(), line_end) == 0) {
            note(text, kept_);
            kept_ += text.size() + line_end.size();
            return;
        }
        start_copy();
        const std::size_t begin = copy_.size();
        copy_.append(text).append(line_end);
        note(text, begin);
    }

    // The bytes up to their last line, or the copy.
    std::string take() {
        if (copying_)
            return std::move(copy_);
        bytes_.resize(kept_);
        return std::move(bytes_);
    }

  private:
    // The lines stand in the bytes right behind what is kept of them.
    bool in_place(std::string_view lines) const {
        return !copying_ && lines.data() == bytes_.data() + kept_;
    }

    void start_copy() {
        if (copying_)
            return;
        copying_ = true;
        // Room for a CR more on lines of eight bytes and more, as a file of LF line ends needs.
        copy_.reserve(bytes_.size() + bytes_.size() / 8 + line_end.size());
        copy_.assign(bytes_, 0, kept_);
    }

    std::string_view buffer() const { return copying_ ? copy_ : bytes_; }

    // Starts a run where the line's group differs from the run's.
    void note(std::string_view text, std::size_t begin) {
        std::vector<Run>& runs = file_.runs_;
        std::string_view group;
        if (!runs.empty()) {
            group = buffer().substr(runs.back().begin, runs.back().name_size);
            // A line that starts with the group's name and "." belongs to it, as the name
            // holds no "." behind its first byte.
            if (belongs_to_group(text, group))
                return;
        }
        const std::string_view name = group_name_of(text);
        if (!runs.empty() && name == group)
            return;
        runs.push_back(Run{begin, static_cast<std::uint32_t>(name.size()), hash_of_name(name)});
    }

    MergeFile& file_;
    std::string& bytes_;
    std::size_t kept_ = 0;  // the bytes up to here are the buffer's, as they stand
    bool copying_ = false;
    std::string copy_;
};

MergeFile::MergeFile(std::string bytes) {
    // At most one run per line, and mostly several lines to a group: no more than a run per
    // 32 bytes is made room for.
    runs_.reserve(bytes.size() / 32 + 16);
    Reader reader(*this, bytes);
    read_lines(bytes, reader);
    bytes_ = reader.take();
    gather_groups();
}

std::uint32_t MergeFile::hash_of_name(std::string_view name) {
    return NameIndex::hash(name);
}

std::size_t MergeFile::run_end(std::uint32_t run) const {
    return run + 1 < runs_.size() ? runs_[run + 1].begin : bytes_.size();
}

std::string_view MergeFile::line_at(std::size_t offset) const {
    const std::size_t lf = bytes_.find('\n', offset);
    return std::string_view(bytes_.data() + offset, lf - 1 - offset);
}

std::string_view MergeFile::name(const Group& group) const {
    const Run& run = runs_[group.first_run];
    return std::string_view(bytes_.data() + run.begin, run.name_size);
}

void MergeFile::gather_groups() {
    groups_.reserve(runs_.size());
    next_run_.assign(runs_.size(), 0);
    index_ = NameIndex(runs_.size());
    for (std::uint32_t r = 0; r < runs_.size(); ++r) {
        const Run& run = runs_[r];
        const std::string_view run_name(bytes_.data() + run.begin, run.name_size);
        const std::size_t known = find(run_name, run.hash);
        if (known == npos) {
            groups_.push_back(Group{r, r});
            index_.insert(static_cast<std::uint32_t>(groups_.size()), run.hash);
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

void MergeFile::write_group(const Group& group, ByteSink& out) const {
    for (std::uint32_t r = group.first_run;; r = next_run_[r]) {
        out.write(std::string_view(bytes_).substr(runs_[r].begin, run_end(r) - runs_[r].begin));
        if (r == group.last_run)
            break;
    }
}

// --- the merge ---

// What a group of the user's file holds: a walk for small groups, a hash set where that would
// cost more. Its storage is kept from group to group.
class Merge::HeldItems {
  public:
    void clear() {
        keys_.clear();
        set_.clear();
        hashed_ = false;
    }
    // What the user's group holds; then start() with the number of items coming.
    void add(const MatchKey& key) {
        if (hashed_)
            set_.insert(key);
        else
            keys_.push_back(key);
    }
    void start(std::size_t coming) {
        hashed_ = (keys_.size() + coming) * coming > small_work;
        if (hashed_)
            set_.insert(keys_.begin(), keys_.end());
    }
    bool holds(const MatchKey& key) const {
        if (hashed_)
            return set_.contains(key);
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }

  private:
    // Below this many comparisons a walk through the group is cheaper than a hash set.
    static constexpr std::size_t small_work = 256;

    std::vector<MatchKey> keys_;
    std::unordered_set<MatchKey, MatchKeyHash> set_;
    bool hashed_ = false;
};

Merge::Merge(std::string user_bytes, std::string standard_bytes)
    : Merge(std::make_unique<MergeFile>(std::move(user_bytes)),
            std::make_unique<MergeFile>(std::move(standard_bytes))) {}

Merge::Merge(std::unique_ptr<MergeFile> user, std::unique_ptr<MergeFile> standard)
    : user_file_(std::move(user)),
      standard_file_(std::move(standard)),
      user_(*user_file_),
      standard_(*standard_file_),
      held_(std::make_unique<HeldItems>()) {}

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
        if (expected < user_groups.size() &&
            user_.hash(user_groups[expected]) == standard_.hash(group) &&
            user_.name(user_groups[expected]) == name)
            mine = expected;
        else
            mine = user_.find(name, standard_.hash(group));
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
    const std::size_t mine_size = user_.name(mine).size();
    HeldItems& held = *held_;
    held.clear();
    user_.for_each_line(
        mine, [&](std::string_view line, std::size_t) { held.add(match_key_of(line, mine_size)); });
    coming_.clear();
    standard_.for_each_line(standard_group, [&](std::string_view line, std::size_t offset) {
        coming_.emplace_back(line, offset);
    });
    held.start(coming_.size());

    const std::size_t group_size = standard_.name(standard_group).size();
    Added& added = added_[user_group];
    added.begin = static_cast<std::uint32_t>(new_lines_.size());
    for (const auto& [line, offset] : coming_) {
        const MatchKey key = match_key_of(line, group_size);
        if (held.holds(key))
            continue;
        // A key that the standard group holds twice is added once, with its first value.
        held.add(key);
        new_lines_.push_back(offset);
        report_new(user_path, line, "\n", report);
    }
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
        for (std::uint32_t i = added.begin; i < added.end; ++i) {
            out.write(standard_.line_at(new_lines_[i]));
            out.write(line_end);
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
FileResult<std::unique_ptr<MergeFile>> merge_file_of(FileResult<std::string> bytes,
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
    return merge_file_of(read_settings_file(path), path);
}

// The user's file, opened for its replacement and read.
FileResult<std::unique_ptr<MergeFile>> open_merge_file(SettingsUpdate& update,
                                                       const std::string& path,
                                                       const LockWait& wait) {
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    return merge_file_of(update.read_all(), path);
}

enum class Copy { made, failed, found_a_file };

// A missing user's file is made as a copy of the standard file; a file that another program
// made meanwhile is found instead, and left to the merge.
Copy copy_standard(const std::string& standard_path, const std::string& user_path, Report& report,
                   const LockWait& wait) {
    auto content = read_settings_file(standard_path);
    if (!content) {
        report_read_failure(report, content.error());
        return Copy::failed;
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
                          Report& report, const LockWait& wait) {
    // The standard file is read and gathered on a thread of its own while the user's file
    // is locked, read and gathered here; the report keeps the files' order.
    auto standard_read = std::async(std::launch::async, read_merge_file, standard_path);
    // From the read of the user's file to its rename the folder is locked: ZKCUSTOM's save
    // of a group waits, and its edit is in the file that is read here, or comes after.
    SettingsUpdate update;
    auto user = open_merge_file(update, user_path, wait);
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
    if (!merge.run(user_path, report)) {
        report.print(user_path + " : none update\n");
        return true;
    }

    report.print(user_path + " : " + std::string(merge.group_count(), '>') + "\n");
    if (auto started = update.start_replacement(); !started) {
        tell(report, started.error(), user_path, "the file is left as it was");
        return false;
    }
    merge.write(update);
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
                    const LockWait& given_wait) {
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
            const Copy copy = copy_standard(standard_path, user_path, report, wait);
            if (copy != Copy::found_a_file)
                return copy == Copy::made;
        }
        return merge_into_user_file(standard_path, user_path, report, wait);
    } catch (const std::bad_alloc&) {
        // The files fitted, their merge did not: the kind fails alone, the file as it was.
        report_read_failure(report,
                            FileError{FileError::Kind::cannot_open, user_path, "out of memory"});
        return false;
    }
}

}  // namespace zk
