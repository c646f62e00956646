#include "settings/item_edits.h"

#include <deque>
#include <unordered_set>
#include <utility>

#include "settings/line_format.h"
#include "settings/line_reader.h"
#include "settings/naming.h"

namespace zk {

namespace {

constexpr std::string_view line_end = "\r\n";

// Hands views on to a sink, those that stand side by side in memory joined into one.
class Pieces {
  public:
    explicit Pieces(ByteSink& out) : out_(out) {}
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
    ~Pieces() { flush(); }

    void add(std::string_view piece) {
        if (piece.empty())
            return;
        if (!run_.empty() && piece.data() == run_.data() + run_.size()) {
            run_ = std::string_view(run_.data(), run_.size() + piece.size());
            return;
        }
        flush();
        run_ = piece;
    }

  private:
    void flush() {
        if (!run_.empty())
            out_.write(run_);
        run_ = {};
    }

    ByteSink& out_;
    std::string_view run_;
};

// A sink that only tells whether what it was given is the text, byte for byte.
class SameBytes : public ByteSink {
  public:
    explicit SameBytes(std::string_view text) : text_(text) {}
    void write(std::string_view bytes) override {
        if (!same_ || bytes.size() > text_.size() - at_)
            same_ = false;
        else if (bytes.data() != text_.data() + at_ && text_.substr(at_, bytes.size()) != bytes)
            same_ = false;
        at_ += bytes.size();
    }
    bool same() const { return same_ && at_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool same_ = true;
};

// A text as lines that keep their bytes: each line with its LF (the last may have none),
// what follows the last line (CRs alone, which make no line), and the bytes from a 1Ah on.
class RawLines {
  public:
    explicit RawLines(std::string_view text) {
        const std::size_t eof = text.find('\x1a');
        std::string_view body = text.substr(0, eof);
        if (eof != std::string_view::npos)
            tail_ = text.substr(eof);
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t lf = body.find('\n', at);
            if (lf == std::string_view::npos) {
                const std::string_view rest = body.substr(at);
                if (rest.find_first_not_of('\r') == std::string_view::npos)
                    remnant_ = rest;
                else
                    lines_.push_back(rest);
                break;
            }
            lines_.push_back(body.substr(at, lf + 1 - at));
            at = lf + 1;
        }
    }

    std::size_t size() const { return lines_.size(); }
    // The line's text: no LF, no CR.
    std::string_view text(std::size_t i) {
        std::string_view raw = lines_[i];
        if (raw.ends_with('\n'))
            raw.remove_suffix(1);
        return tidied_line(raw, scratch_);
    }
    bool ended(std::size_t i) const { return lines_[i].ends_with('\n'); }

    void replace(std::size_t i, std::string line) { lines_[i] = own(std::move(line)); }
    void remove(std::size_t i) { lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i)); }
    // A line ended by CR LF before line i (at the end for size()).
    void insert(std::size_t i, std::string line) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(i),
                      own(std::move(line) + std::string(line_end)));
    }

    // Lines that still stand side by side in the text read go out as one piece. A last line
    // without its line end gets one only when a line is written behind it, so that a line
    // added and removed again leaves the bytes as they were.
    void write(ByteSink& out) const {
        Pieces pieces(out);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            pieces.add(lines_[i]);
            if (i + 1 < lines_.size() && !ended(i))
                pieces.add(line_end);
        }
        pieces.add(remnant_);
        pieces.add(tail_);
    }

    // Whether write() would give the text's bytes.
    bool same_as(std::string_view text) const {
        SameBytes same(text);
        write(same);
        return same.same();
    }

    // Whether line i may belong to the group of the prefix: it starts with it, or a CR stands
    // where the prefix would (CRs count for nothing).
    bool may_start_with(std::size_t i, std::string_view prefix) const {
        const std::string_view head = lines_[i].substr(0, prefix.size());
        return head == prefix || head.find('\r') != std::string_view::npos;
    }

  private:
    std::string_view own(std::string line) { return made_.emplace_back(std::move(line)); }

    std::vector<std::string_view> lines_;
    std::string_view remnant_;
    std::string_view tail_;
    std::deque<std::string> made_;  // the lines written anew, where the views point
    std::string scratch_;
};

std::string line_of(const ItemName& item, std::string_view value) {
    return item.group + "." + item.key + "=" + std::string(value);
}

void set_item(RawLines& lines, const ItemEdit& edit) {
    const std::string prefix = group_prefix(edit.item.group);
    const bool repeatable = edit.item.key.starts_with('.');
    std::size_t first = lines.size();
    std::size_t behind_group = lines.size();
    bool group_seen = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines.may_start_with(i, prefix))
            continue;
        const std::string_view text = lines.text(i);
        if (!text.starts_with(prefix))
            continue;
        group_seen = true;
        behind_group = i + 1;
        const KeyValue kv = key_value_of(text, prefix.size());
        if (kv.key != edit.item.key)
            continue;
        if (repeatable && kv.value == edit.value)
            return;
        if (!repeatable && first == lines.size())
            first = i;
    }
    std::string line = line_of(edit.item, edit.value);
    if (first == lines.size()) {
        lines.insert(group_seen ? behind_group : lines.size(), std::move(line));
        return;
    }
    // A line that reads as the set would write it keeps its bytes, its line end too.
    if (lines.text(first) == line)
        return;
    if (lines.ended(first))
        line += line_end;
    lines.replace(first, std::move(line));
}

bool unset_item(RawLines& lines, const ItemName& item) {
    const std::string prefix = group_prefix(item.group);
    bool found = false;
    for (std::size_t i = 0; i < lines.size();) {
        if (!lines.may_start_with(i, prefix)) {
            ++i;
            continue;
        }
        const std::string_view text = lines.text(i);
        if (text.starts_with(prefix) && key_value_of(text, prefix.size()).key == item.key) {
            lines.remove(i);
            found = true;
        } else {
            ++i;
        }
    }
    return found;
}

// Applies the edits in order; the unsets that found nothing.
std::vector<std::size_t> apply_edits(RawLines& lines, const std::vector<ItemEdit>& edits) {
    std::vector<std::size_t> missing;
    for (std::size_t e = 0; e < edits.size(); ++e) {
        if (edits[e].kind == ItemEdit::Kind::set)
            set_item(lines, edits[e]);
        else if (!unset_item(lines, edits[e].item))
            missing.push_back(e);
    }
    return missing;
}

// Calls fn(key_value) for each line of the group, in order.
template <class Function>
void for_each_group_line(std::string_view text, std::string_view group, Function&& fn) {
    const std::string prefix = group_prefix(group);
    read_lines(text, [&](std::string_view line) {
        if (line.starts_with(prefix))
            fn(key_value_of(line, prefix.size()));
    });
}

}  // namespace

std::optional<ItemName> item_name_of(std::string_view text) {
    const std::string_view group = group_name_of(text);
    if (group.size() == text.size())
        return std::nullopt;
    return ItemName{std::string(group), std::string(text.substr(group.size() + 1))};
}

EditedText edited_text(std::string_view text, const std::vector<ItemEdit>& edits) {
    RawLines lines(text);
    EditedText edited;
    edited.missing = apply_edits(lines, edits);
    StringSink sink(edited.content);
    lines.write(sink);
    return edited;
}

std::vector<std::string> values_in_text(std::string_view text, const ItemName& item) {
    std::vector<std::string> values;
    for_each_group_line(text, item.group, [&](const KeyValue& kv) {
        if (kv.key == item.key)
            values.emplace_back(kv.value);
    });
    return values;
}

std::vector<std::string> group_lines_in_text(std::string_view text, std::string_view group) {
    std::vector<std::string> found;
    for_each_group_line(text, group, [&](const KeyValue& kv) {
        found.push_back(std::string(kv.key) + "=" + std::string(kv.value));
    });
    return found;
}

std::vector<std::string> groups_in_text(std::string_view text) {
    std::vector<std::string> groups;
    std::unordered_set<std::string> seen;
    read_lines(text, [&](std::string_view line) {
        const std::string_view group = group_name_of(line);
        if (group.size() < line.size() && seen.emplace(group).second)
            groups.emplace_back(group);
    });
    return groups;
}

FileResult<std::vector<std::size_t>> apply_item_edits(const std::string& path,
                                                      const std::vector<ItemEdit>& edits,
                                                      const LockWait& wait) {
    SettingsUpdate update;
    if (auto opened = update.open(path, wait); !opened)
        return opened.error();
    auto content = update.read_all();
    if (!content)
        return content.error();
    RawLines lines(*content);
    // One command's changes are saved together or not at all.
    std::vector<std::size_t> missing = apply_edits(lines, edits);
    if (!missing.empty() || lines.same_as(*content))
        return missing;
    ReplaceOptions options;
    options.temporary_for = temporary_path_for;
    if (auto started = update.start_replacement(options); !started)
        return started.error();
    // The lines go out as views of the file read, but for the few made anew.
    lines.write(update);
    if (auto committed = update.commit(); !committed)
        return committed.error();
    return missing;
}

}  // namespace zk
