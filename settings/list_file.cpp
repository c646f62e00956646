#include "settings/list_file.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <functional>
#include <utility>

#include "settings/file_replace.h"
#include "settings/line_format.h"
#include "settings/naming.h"

namespace zk {

ListNode* group_list = nullptr;
ListNode* item_list = nullptr;
std::vector<std::string> file_messages;
bool echo_file_messages = true;

namespace {

constexpr std::string_view pfkey = "PFKey";
constexpr std::string_view plain_pfkey_group = "Hi";
constexpr std::string_view line_end = "\r\n";

void report(std::string message) {
    if (echo_file_messages) {
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
    }
    file_messages.push_back(std::move(message));
}

void report(const FileError& error) {
    report(error.message() + "\n");
}

bool begins_with(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

// Appends behind last (the node appended last, nullptr for the first) and returns the new
// node; head is set when the list was empty.
ListNode* append_node(ListNode*& head, ListNode* last, std::string name,
                      std::optional<std::string> value) {
    auto* node = new ListNode{last, nullptr, std::move(name), std::move(value), std::nullopt};
    if (last)
        last->next = node;
    else
        head = node;
    return node;
}

// Cuts the value of a "PFKey" item behind its fifth word and carries the rest into new
// items behind it, again and again, so that each holds at most five words. Returns the last
// node made (the item itself when nothing was cut).
ListNode* split_pfkey(ListNode* item) {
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
        auto* node =
            new ListNode{item, item->next, std::string(pfkey), std::move(tail), std::nullopt};
        item->next = node;
        item = node;
    }
}

// Builds a group's item list line by line, as load_items reads them.
class ItemReader {
  public:
    explicit ItemReader(std::string_view group)
        : prefix_(group_prefix(group)), split_(group != plain_pfkey_group) {}

    void operator()(std::string_view line) {
        if (!begins_with(line, prefix_))
            return;
        KeyValue kv = key_value_of(line, prefix_.size());
        last_ = append_node(items_, last_, std::string(kv.key), std::string(kv.value));
        if (!kv.has_equals)
            last_->key_without_equals = last_->name;
        if (split_ && kv.key == pfkey)
            last_ = split_pfkey(last_);
    }

    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;
    ~ItemReader() { free_list(items_); }

    ListNode* take() { return std::exchange(items_, nullptr); }

  private:
    std::string prefix_;
    bool split_;
    ListNode* items_ = nullptr;
    ListNode* last_ = nullptr;
};

// --- writing the new content ---

class GroupWriter {
  public:
    GroupWriter(ByteSink& out, std::string_view group)
        : out_(out), group_(group), pfkey_joins_(group != plain_pfkey_group) {}

    void write_list(const ListNode* items) {
        for (const ListNode* node = items; node; node = node->next)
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
    GroupSaver(ByteSink& out, std::string_view group, const ListNode* items)
        : out_(out), prefix_(group_prefix(group)), items_(items), writer_(out, group) {}

    void operator()(std::string_view line) {
        if (line_end_owed_) {
            out_.write(line_end);
            line_end_owed_ = false;
        }
        if (!begins_with(line, prefix_)) {
            out_.write(line);
            line_end_owed_ = true;
            return;
        }
        if (!written_) {
            writer_.write_list(items_);
            written_ = true;
        }
        writer_.close_pfkey_line();
    }

    // A copied last line without LF keeps it so, unless the list is written behind it.
    void finish(bool last_line_ended) {
        if (line_end_owed_ && (last_line_ended || (!written_ && items_)))
            out_.write(line_end);
        if (!written_) {
            writer_.write_list(items_);
            writer_.close_pfkey_line();
        }
    }

  private:
    ByteSink& out_;
    std::string prefix_;
    const ListNode* items_;
    GroupWriter writer_;
    bool written_ = false;
    bool line_end_owed_ = false;
};

// The group names met so far, as the nodes that hold them: a flat table with open
// addressing, sized from the file and doubled when half full. Names are never empty.
class GroupIndex {
  public:
    explicit GroupIndex(std::size_t expected_groups)
        : slots_(std::bit_ceil(std::max<std::size_t>(expected_groups * 2, 64)), nullptr) {}

    bool contains(std::string_view name) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == nullptr)
                return false;
            if (slots_[i]->name == name)
                return true;
        }
    }

    // The node's name must not be in the index yet.
    void insert(const ListNode* node) {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        place(slots_, node);
        ++used_;
    }

  private:
    static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

    static void place(std::vector<const ListNode*>& slots, const ListNode* node) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = hash(node->name) & mask;
        while (slots[i] != nullptr)
            i = (i + 1) & mask;
        slots[i] = node;
    }

    void grow() {
        std::vector<const ListNode*> larger(slots_.size() * 2, nullptr);
        for (const ListNode* node : slots_) {
            if (node != nullptr)
                place(larger, node);
        }
        slots_.swap(larger);
    }

    std::vector<const ListNode*> slots_;
    std::size_t used_ = 0;
};

// A guess at the number of groups of a file, for the index's first size: groups of a few
// lines of a few dozen bytes.
constexpr std::size_t bytes_per_group_guess = 256;

}  // namespace

std::string content_with_group(std::string_view text, std::string_view group,
                               const ListNode* items) {
    std::string out;
    StringSink sink(out);
    GroupSaver saver(sink, group, items);
    saver.finish(for_each_settings_line(text, saver));
    return out;
}

bool load_groups(const std::string& path) {
    group_list = nullptr;
    OpenedFile file;
    if (auto error = open_settings_file(path, file)) {
        report(*error);
        return false;
    }
    GroupIndex seen(static_cast<std::size_t>(file.status.st_size) / bytes_per_group_guess);
    ListNode* last = nullptr;
    auto add_group = [&](std::string_view line) {
        // An empty line holds no group: as the group "" its prefix "." would take in the
        // lines of every group whose name starts with ".".
        if (line.empty())
            return;
        const std::string_view name = group_name_of(line);
        // A group's lines mostly stand together.
        if ((last && name == last->name) || seen.contains(name))
            return;
        last = append_node(group_list, last, std::string(name), std::nullopt);
        seen.insert(last);
    };
    LineSplitter splitter(
        [](void* f, std::string_view line) { (*static_cast<decltype(add_group)*>(f))(line); },
        &add_group);
    if (!feed_from(file.fd.get(), splitter)) {
        free_list(group_list);
        group_list = nullptr;
        report(FileError{FileError::Kind::cannot_open, path, {}});
        return false;
    }
    splitter.finish();
    return true;
}

ListNode* items_from_text(std::string_view text, std::string_view group) {
    ItemReader reader(group);
    for_each_settings_line(text, reader);
    return reader.take();
}

int load_items(const std::string& path, std::string_view group) {
    item_list = nullptr;
    ItemReader reader(group);
    if (auto error = for_each_line_of_file(path, reader)) {
        report(*error);
        return 0;
    }
    item_list = reader.take();
    if (!item_list) {
        item_list = new ListNode{nullptr, nullptr, "Color", "WHITE", std::nullopt};
        return 1;
    }
    return 0;
}

bool save_group(const std::string& path, std::string_view group, const ListNode* items,
                const LockWait& wait) {
    // From the read to the rename the folder is locked: another save or ZKSETUP waits.
    SettingsUpdate update;
    if (auto error = update.open(path, wait)) {
        report(*error);
        return false;
    }
    ReplaceOptions options;
    options.temporary_for = [](const std::string& name) { return temporary_path_for(name); };
    // ZK.$$$ then holds the edited group complete: it stays for the user.
    options.keep_temporary_after_failed_rename = true;
    if (auto error = update.start_replacement(options)) {
        report(*error);
        return false;
    }
    // The lines of other groups go from the old file to the new one as they are read.
    GroupSaver saver(update, group, items);
    LineSplitter splitter(
        [](void* s, std::string_view line) { (*static_cast<GroupSaver*>(s))(line); }, &saver);
    if (!feed_from(update.fd(), splitter)) {
        report(FileError{FileError::Kind::cannot_open, path, {}});
        return false;
    }
    saver.finish(splitter.finish());
    if (auto error = update.commit()) {
        report(*error);
        return false;
    }
    return true;
}

void free_list(ListNode* first) {
    while (first) {
        ListNode* next = first->next;
        delete first;
        first = next;
    }
}

ListNode* insert_node_behind(ListNode*& head, ListNode* behind, std::string name,
                             std::optional<std::string> value) {
    auto* node = new ListNode{behind, nullptr, std::move(name), std::move(value), std::nullopt};
    if (behind) {
        node->next = behind->next;
        behind->next = node;
    } else {
        node->next = head;
        head = node;
    }
    if (node->next)
        node->next->previous = node;
    return node;
}

ListNode* unlink_node(ListNode*& head, ListNode* node) {
    if (!node)
        return head;
    ListNode* replacement = node->next ? node->next : node->previous;
    if (node->previous)
        node->previous->next = node->next;
    else
        head = node->next;
    if (node->next)
        node->next->previous = node->previous;
    delete node;
    return replacement;
}

ListNode* node_at(ListNode* first, int position) {
    if (position < 1)
        return nullptr;
    for (int i = 1; first && i < position; ++i)
        first = first->next;
    return first;
}

int list_length(const ListNode* first) {
    int count = 0;
    for (; first; first = first->next)
        ++count;
    return count;
}

}  // namespace zk
