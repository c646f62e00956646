#include "settings/list_file.h"

#include <cstdio>
#include <unordered_set>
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

void report_cant_open(std::string_view path) {
    report("Can't open " + std::string(path) + "\n");
}

void report_cant_write(std::string_view path, std::string_view reason) {
    report("Can't write " + std::string(path) + ": " + std::string(reason) + "\n");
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
    GroupWriter(std::string& out, std::string_view group)
        : out_(out), group_(group), pfkey_joins_(group != plain_pfkey_group) {}

    void write_list(const ListNode* items) {
        for (const ListNode* node = items; node; node = node->next)
            write_item(*node);
    }

    // The step behind every line of the group and behind a list written at the end: an
    // open "PFKey" line gets its line end.
    void close_pfkey_line() {
        if (pfkey_joins_ && last_key_ == pfkey)
            out_ += line_end;
        last_key_.clear();
    }

  private:
    void write_item(const ListNode& node) {
        const std::string_view value = node.value ? std::string_view(*node.value) : "";
        if (node.key_without_equals && *node.key_without_equals == node.name && value.empty()) {
            close_pfkey_line();
            append_line_start(node.name);
            out_ += line_end;
            return;
        }
        if (pfkey_joins_ && node.name == pfkey) {
            if (last_key_ != pfkey) {
                append_line_start(node.name);
                out_ += '=';
            } else {
                out_ += ' ';
            }
            out_ += value;
            last_key_ = node.name;
            return;
        }
        close_pfkey_line();
        last_key_ = node.name;
        append_line_start(node.name);
        out_ += '=';
        out_ += value;
        out_ += line_end;
    }

    void append_line_start(std::string_view key) {
        out_ += group_;
        out_ += '.';
        out_ += key;
    }

    std::string& out_;
    std::string_view group_;
    bool pfkey_joins_;
    std::string last_key_;
};

}  // namespace

std::string content_with_group(const SettingsLines& file, std::string_view group,
                               const ListNode* items) {
    const std::string prefix = group_prefix(group);
    std::string out;
    GroupWriter writer(out, group);
    bool written = items == nullptr;
    bool open_last_line = false;  // a copied last line without its LF
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        const std::string& line = file.lines[i];
        if (!begins_with(line, prefix)) {
            out += line;
            if (i + 1 < file.lines.size() || file.last_line_ended)
                out += line_end;
            else
                open_last_line = true;
            continue;
        }
        if (!written) {
            writer.write_list(items);
            written = true;
        }
        writer.close_pfkey_line();
    }
    if (!written) {
        if (open_last_line)
            out += line_end;
        writer.write_list(items);
        writer.close_pfkey_line();
    }
    return out;
}

bool load_groups(const std::string& path) {
    group_list = nullptr;
    std::unordered_set<std::string_view> seen;  // views of the nodes' own names
    ListNode* last = nullptr;
    auto read = for_each_line_of_file(path, [&](std::string_view line) {
        // An empty line holds no group: as the group "" its prefix "." would take in the
        // lines of every group whose name starts with ".".
        if (line.empty())
            return;
        const std::string_view name = group_name_of(line);
        // A group's lines mostly stand together.
        if ((last && name == last->name) || seen.contains(name))
            return;
        last = append_node(group_list, last, std::string(name), std::nullopt);
        seen.insert(last->name);
    });
    if (!read) {
        free_list(group_list);
        group_list = nullptr;
        report_cant_open(path);
        return false;
    }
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
    if (!for_each_line_of_file(path, reader)) {
        report_cant_open(path);
        return 0;
    }
    item_list = reader.take();
    if (!item_list) {
        item_list = new ListNode{nullptr, nullptr, "Color", "WHITE", std::nullopt};
        return 1;
    }
    return 0;
}

bool save_group(const std::string& path, std::string_view group, const ListNode* items) {
    auto file = read_settings_lines(path);
    if (!file) {
        report_cant_open(path);
        return false;
    }
    ReplaceOptions options;
    options.temporary_for = [](const std::string& target) { return temporary_path_for(target); };
    // ZK.$$$ then holds the edited group complete: it stays for the user.
    options.keep_temporary_after_failed_rename = true;
    auto failed = replace_file_content(path, content_with_group(*file, group, items), options);
    if (!failed)
        return true;
    // A failure to write is reported for the settings path: that is the file left unchanged.
    if (failed->step == ReplaceFailure::Step::create_temporary)
        report_cant_open(failed->temporary_path);
    else
        report_cant_write(path, failed->reason);
    return false;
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
