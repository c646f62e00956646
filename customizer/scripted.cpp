#include "customizer/scripted.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "settings/file_open.h"
#include "settings/item_edits.h"
#include "terminal/encoding.h"

namespace zk {

namespace {

// A complaint with the status it ends with.
struct Refusal {
    ExitStatus status;
    std::string message;
};

// Texts between the locale's character set and CP932, as the request and its answers cross
// the program's edge.
class ScriptText {
  public:
    // Without a character set no encoding is made, and texts pass through unchanged both ways.
    explicit ScriptText(const std::optional<std::string>& charset) {
        if (charset)
            encoding_.emplace(*charset);
    }

    // The argument in CP932, or why it cannot be stored.
    std::variant<std::string, Refusal> stored(const std::string& typed) const {
        if (!encoding_)
            return typed;
        LineConversion converted = encoding_->from_terminal(typed);
        if (!converted.refused)
            return std::move(converted.cp932);
        if (character_length(converted.refused_character, 0) == 0) {
            return Refusal{ExitStatus::failed, "not valid " + encoding_->charset() +
                                                   " in the locale's character set: '" +
                                                   shown_argument(typed) + "'"};
        }
        return Refusal{ExitStatus::failed, "code page 932 has no character \"" +
                                               converted.refused_character + "\" (in " + typed +
                                               ")"};
    }

    std::string shown(std::string_view cp932) const {
        return encoding_ ? encoding_->to_terminal(cp932) : std::string(cp932);
    }

    // An argument as a message quotes it: control bytes in ^ notation (^J, ^?), bytes that
    // are no character of the locale's set as \xNN.
    std::string shown_argument(std::string_view typed) const {
        std::string shown;
        for (std::size_t at = 0; at < typed.size();) {
            const auto byte = static_cast<unsigned char>(typed[at]);
            if (is_control_byte(byte)) {
                shown += '^';
                shown += static_cast<char>(byte ^ 0x40);
                ++at;
                continue;
            }
            const std::size_t n = encoding_ ? character_length(typed, at) : 1;
            if (n == 0) {
                static constexpr char hex[] = "0123456789ABCDEF";
                shown += "\\x";
                shown += hex[byte >> 4];
                shown += hex[byte & 0xF];
                ++at;
                continue;
            }
            shown += typed.substr(at, n);
            at += n;
        }
        return shown;
    }

  private:
    // The bytes of the locale's character at typed[at], CP932 or not; 0 when they are no
    // character of the set.
    std::size_t character_length(std::string_view typed, std::size_t at) const {
        constexpr std::size_t longest = 4;
        for (std::size_t n = 1; n <= longest && at + n <= typed.size(); ++n) {
            const TypedCharacter ch = encoding_->typed_character(typed.substr(at, n));
            if (ch.state == TypedCharacter::State::complete)
                return n;
            if (ch.state == TypedCharacter::State::refused)
                return ch.known ? n : 0;
        }
        return 0;
    }

    std::optional<TerminalEncoding> encoding_;
};

// A name or value with a control byte could not be typed, and would break the file's lines.
std::optional<Refusal> control_refusal(const ScriptText& text, std::string_view typed) {
    for (const char c : typed) {
        if (is_control_byte(static_cast<unsigned char>(c)))
            return Refusal{ExitStatus::failed,
                           "a control character in '" + text.shown_argument(typed) + "'"};
    }
    return std::nullopt;
}

// GROUP.KEY from an argument, checked: a key with "=" could not be read back.
std::variant<ItemName, Refusal> item_of(const ScriptText& text, const std::string& typed) {
    auto stored = text.stored(typed);
    if (auto* refusal = std::get_if<Refusal>(&stored))
        return std::move(*refusal);
    auto item = item_name_of(std::get<std::string>(stored));
    if (!item)
        return Refusal{ExitStatus::usage, "not an item as GROUP.KEY: " + typed};
    // Searching bytes is enough in CP932: the second byte of a double-byte character is 0x40 or
    // higher, so it cannot be mistaken for "=" (0x3D).
    if (item->key.find('=') != std::string::npos)
        return Refusal{ExitStatus::failed, "a key cannot hold \"=\": " + typed};
    return std::move(*item);
}

// GROUP.KEY=VALUE, split at the first "=" behind the group's ".".
std::variant<ItemEdit, Refusal> set_edit_of(const ScriptText& text, const std::string& typed) {
    auto stored = text.stored(typed);
    if (auto* refusal = std::get_if<Refusal>(&stored))
        return std::move(*refusal);
    auto item = item_name_of(std::get<std::string>(stored));
    // The key still carries the value here: "Hi.Color=A=B" has the key part "Color=A=B", cut at
    // the first "=" into "Color" and "A=B". With nothing behind the "=", the value is the empty
    // string.
    const std::size_t equals = item ? item->key.find('=') : std::string::npos;
    if (equals == std::string::npos)
        return Refusal{ExitStatus::usage, "not a setting as GROUP.KEY=VALUE: " + typed};
    ItemEdit edit{ItemEdit::Kind::set,
                  {item->group, item->key.substr(0, equals)},
                  item->key.substr(equals + 1)};
    return edit;
}

// One change as the command line gives it, checked and in CP932.
std::variant<ItemEdit, Refusal> edit_of(const ScriptText& text, const ScriptRequest::Edit& typed) {
    if (auto refusal = control_refusal(text, typed.text))
        return std::move(*refusal);
    if (typed.set)
        return set_edit_of(text, typed.text);
    auto item = item_of(text, typed.text);
    if (auto* refusal = std::get_if<Refusal>(&item))
        return std::move(*refusal);
    return ItemEdit{ItemEdit::Kind::unset, std::move(std::get<ItemName>(item)), {}};
}

class Script {
  public:
    Script(const std::string& path, const ScriptOutput& output)
        : path_(path), output_(output), text_(output.charset) {}

    ExitStatus run(const ScriptRequest& request) {
        switch (request.kind) {
            case ScriptRequest::Kind::get:
                return get(request.item);
            case ScriptRequest::Kind::list:
                return list(request.list_group);
            case ScriptRequest::Kind::edit:
                return edit(request.edits);
            case ScriptRequest::Kind::none:
                // A request without any option writes nothing and counts as a success.
                break;
        }
        return ExitStatus::ok;
    }

  private:
    ExitStatus get(const std::string& typed) {
        auto item = item_of(text_, typed);
        if (auto* refusal = std::get_if<Refusal>(&item))
            return refuse(*refusal);
        const ItemName& name = std::get<ItemName>(item);
        auto content = read_settings_file(path_);
        if (!content)
            return fail(content.error());
        const auto values = values_in_text(*content, name);
        // An item that is present with an empty value still gives one entry and is answered with
        // an empty line; no entry means the item was not found. The group is then looked up only
        // to word the complaint.
        if (values.empty()) {
            const bool group_there = !group_lines_in_text(*content, name.group).empty();
            // The typed argument is already in the locale's character set, but the group name was
            // converted to CP932 and has to be turned back.
            return refuse({ExitStatus::failed,
                           (group_there ? "no item " + typed : "no group " + shown(name.group)) +
                               " in " + path_});
        }
        // An item found more than once is answered with one line per value.
        for (const std::string& value : values)
            answer(shown(value));
        return ExitStatus::ok;
    }

    ExitStatus list(const std::optional<std::string>& typed_group) {
        if (!typed_group) {
            auto content = read_settings_file(path_);
            if (!content)
                return fail(content.error());
            for (const std::string& group : groups_in_text(*content))
                answer(shown(group));
            return ExitStatus::ok;
        }
        auto stored = text_.stored(*typed_group);
        if (auto* refusal = std::get_if<Refusal>(&stored))
            return refuse(*refusal);
        const std::string& group = std::get<std::string>(stored);
        if (group.find('.', 1) != std::string::npos)
            return refuse({ExitStatus::failed, "a group name cannot hold \".\": " + *typed_group});
        auto content = read_settings_file(path_);
        if (!content)
            return fail(content.error());
        const auto lines = group_lines_in_text(*content, group);
        if (lines.empty())
            return refuse({ExitStatus::failed, "no group " + *typed_group + " in " + path_});
        for (const std::string& line : lines)
            answer(shown(line));
        return ExitStatus::ok;
    }

    // The changes of one command are saved together or not at all: every change that cannot
    // be made is said, and then nothing is written.
    ExitStatus edit(const std::vector<ScriptRequest::Edit>& typed) {
        std::vector<ItemEdit> edits;
        std::vector<std::size_t> typed_index;  // of each edit made
        ExitStatus refused = ExitStatus::ok;
        for (std::size_t e = 0; e < typed.size(); ++e) {
            auto made = edit_of(text_, typed[e]);
            if (auto* refusal = std::get_if<Refusal>(&made)) {
                refuse(*refusal);
                refused = std::max(refused, refusal->status);
                continue;
            }
            edits.push_back(std::move(std::get<ItemEdit>(made)));
            typed_index.push_back(e);
        }
        if (refused != ExitStatus::ok) {
            say_missing(typed, typed_index, missing_without_saving(edits));
            return refused;
        }
        // What the file layer has to tell beside a failure goes to standard error.
        LockWait wait;
        wait.note = [this](const std::string& note) { complain(note); };
        auto applied = apply_item_edits(path_, edits, wait);
        if (!applied)
            return fail(applied.error());
        say_missing(typed, typed_index, *applied);
        return applied->empty() ? ExitStatus::ok : ExitStatus::failed;
    }

    // The unsets that would find nothing, when the command is refused all the same.
    std::vector<std::size_t> missing_without_saving(const std::vector<ItemEdit>& edits) {
        if (edits.empty())
            return {};
        auto content = read_settings_file(path_);
        if (!content) {
            fail(content.error());
            return {};
        }
        return edited_text(*content, edits).missing;
    }

    void say_missing(const std::vector<ScriptRequest::Edit>& typed,
                     const std::vector<std::size_t>& typed_index,
                     const std::vector<std::size_t>& missing) {
        for (std::size_t m : missing)
            complain("no item " + typed[typed_index[m]].text + " in " + path_);
    }

    std::string shown(std::string_view cp932) const { return text_.shown(cp932); }

    void answer(const std::string& line) {
        // Written by length, so a null byte inside a value does not cut the line short. The result
        // is not checked here; run_script looks at the stream's error state at the end.
        std::fwrite(line.data(), 1, line.size(), output_.out);
        std::fputc('\n', output_.out);
    }

    void complain(const std::string& message) {
        // Answers written so far go out first, so they stand before the complaint when both
        // streams lead to the same place.
        std::fflush(output_.out);
        std::fprintf(output_.err, "ZKCUSTOM: %s\n", message.c_str());
    }

    ExitStatus refuse(const Refusal& refusal) {
        complain(refusal.message);
        return refusal.status;
    }

    ExitStatus fail(const FileError& error) {
        complain(error.message());
        return ExitStatus::failed;
    }

    const std::string& path_;
    const ScriptOutput& output_;
    ScriptText text_;
};

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Only "--list" can stand without a word.
const std::vector<OwnOption>& script_options() {
    static const std::vector<OwnOption> options = {
        {"--get", {}, OwnOption::Takes::word},
        {"--set", {}, OwnOption::Takes::word},
        {"--unset", {}, OwnOption::Takes::word},
        {"--list", {}, OwnOption::Takes::plain_word_if_any},
    };
    return options;
}

namespace {

// Found before any file is looked at: the "." and "=" split the same in the locale's set as in
// CP932.
std::string usage_error_of(const ScriptRequest& request) {
    const auto needs = [](std::string_view option, std::string_view form, std::string_view word) {
        return "\"" + std::string(option) + "\" needs " + std::string(form) + ", not \"" +
               std::string(word) + "\"";
    };
    if (request.kind == ScriptRequest::Kind::get && !item_name_of(request.item))
        return needs("--get", "GROUP.KEY", request.item);
    for (const ScriptRequest::Edit& edit : request.edits) {
        const auto item = item_name_of(edit.text);
        if (edit.set && (!item || item->key.find('=') == std::string::npos))
            return needs("--set", "GROUP.KEY=VALUE", edit.text);
        if (!edit.set && !item)
            return needs("--unset", "GROUP.KEY", edit.text);
    }
    return {};
}

}  // namespace

ScriptRequest script_request_of(const std::vector<GivenOption>& given, std::string& usage_error) {
    ScriptRequest request;
    std::string_view first;
    for (const GivenOption& option : given) {
        const std::string word = option.word.value_or("");
        const bool query = option.name == "--get" || option.name == "--list";
        if (request.kind != ScriptRequest::Kind::none &&
            (query || request.kind != ScriptRequest::Kind::edit)) {
            usage_error = "\"" + std::string(option.name) + "\" cannot be given with \"" +
                          std::string(first) + "\" (--get and --list stand alone)";
            return {};
        }
        if (first.empty())
            first = option.name;
        if (option.name == "--get") {
            request.kind = ScriptRequest::Kind::get;
            request.item = word;
        } else if (option.name == "--list") {
            request.kind = ScriptRequest::Kind::list;
            request.list_group = option.word;
        } else {
            request.kind = ScriptRequest::Kind::edit;
            request.edits.push_back({option.name == "--set", word});
        }
    }
    usage_error = usage_error_of(request);
    return usage_error.empty() ? request : ScriptRequest{};
}

ExitStatus run_script(const ScriptRequest& request, const std::string& settings_path,
                      const ScriptOutput& output) {
    if (const std::string usage_error = usage_error_of(request); !usage_error.empty()) {
        std::fprintf(output.err, "ZKCUSTOM: %s\n", usage_error.c_str());
        return ExitStatus::usage;
    }
    Script script(settings_path, output);
    const ExitStatus status = script.run(request);
    if (std::fflush(output.out) != 0 || std::ferror(output.out)) {
        std::fputs("ZKCUSTOM: the answer could not be written\n", output.err);
        return ExitStatus::failed;
    }
    return status;
}

}  // namespace zk
