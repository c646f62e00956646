#include "setup/merge_file.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "settings/line_format.h"

namespace zk {

namespace {

constexpr std::string_view line_end = "\r\n";
// Lines tidied for writing go out in pieces of about this size.
constexpr std::size_t write_piece = std::size_t{1} << 16;

// From this many bytes on, a file is scanned in parts on several threads.
constexpr std::size_t parallel_scan_from = std::size_t{32} << 20;

// The line's text without its CRs, from its start until done(size, byte) says that the text
// of that size, ending in that byte, is enough, or whole: in scratch, which takes no more
// room than the text.
template <class Done>
std::string_view tidied_until(std::string_view raw, std::string& scratch, Done&& done) {
    std::size_t end = 0;
    std::size_t size = 0;
    while (end < raw.size()) {
        const char c = raw[end++];
        if (c != '\r' && done(++size, c))
            break;
    }
    scratch.clear();
    scratch.reserve(size);
    for (const char c : raw.substr(0, end)) {
        if (c != '\r')
            scratch += c;
    }
    return scratch;
}

}  // namespace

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
        // What tells the line's group: its text to the first "." behind its first byte.
        const std::string_view text =
            line.cr_inside
                ? tidied_until(line.raw(bytes_), scratch_,
                               [](std::size_t size, char c) { return size > 1 && c == '.'; })
                : line.raw(bytes_);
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
        const bool in_place = line.raw(bytes_).starts_with(name);
        if (in_place && name.size() <= name_bits) {
            mark |= static_cast<std::uint32_t>(name.size());
            current_ = bytes_.substr(line.begin, name.size());
        } else {
            // A CR in the name: the name is the tidied one; a name too long for the mark
            // (a line of a GiB without ".") stands aside as the bytes it is.
            mark |= aside_bit;
            current_ = in_place ? bytes_.substr(line.begin, name.size())
                                : std::string_view(runs_.tidied_names.emplace_back(
                                      // The whole line tidied is the name: taken, not copied.
                                      name.size() == scratch_.size() ? std::move(scratch_)
                                                                     : std::string(name)));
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

std::string_view MergeFile::match_text(const ScannedLine& line, std::size_t name_size,
                                       std::string& scratch) const {
    if (!line.cr_inside)
        return line.raw(bytes());
    const std::string_view key_part = tidied_until(
        line.raw(bytes()), scratch,
        [name_size](std::size_t size, char c) { return size > name_size + 1 && c == '='; });
    // A key that starts with ".": its value counts too.
    if (key_part.size() > name_size + 1 && key_part[name_size + 1] == '.' && key_part.back() == '=')
        return text(line, scratch);
    return key_part;
}

ScannedLine MergeFile::line_at(std::size_t offset, std::size_t limit) const {
    // Never searched beyond where the line is known to end: the bytes of a file cut short
    // meanwhile read as zeros, and hold no line end.
    const std::string_view all = bytes().substr(0, std::min(limit, lines_end_));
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

void MergeFile::write_tidied(const ScannedLine& line, ByteSink& out) const {
    // Piece by piece between its CRs: a long line is never copied.
    std::string_view raw = line.raw(bytes());
    while (!raw.empty()) {
        const std::size_t cr = raw.find('\r');
        out.write(raw.substr(0, cr));
        if (cr == std::string_view::npos)
            break;
        raw.remove_prefix(cr + 1);
    }
    out.write(line_end);
}

void MergeFile::write_line(const ScannedLine& line, ByteSink& out) const {
    if (line.clean(bytes())) {
        out.write(bytes().substr(line.begin, line.next - line.begin));
        return;
    }
    write_tidied(line, out);
}

void MergeFile::append_group(const Group& group, ByteSink& out) const {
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
                if (line.end - line.begin >= write_piece) {
                    out.write(tidied);
                    tidied.clear();
                    write_tidied(line, out);
                    return;
                }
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
        // Bytes that went away read as zeros: what is made of them is void anyway.
        if (cut_short_seen())
            break;
    }
}

}  // namespace zk
