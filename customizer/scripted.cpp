#include "customizer/scripted.h"

#include <string_view>
#include <utility>
#include <variant>

#include "settings/item_edits.h"
#include "settings/list_file.h"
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
    explicit ScriptText(const std::optional<std::string>& charset) {
        if (charset)
            encoding_.emplace(*charset);
    }

    // The argument in CP932, or why it cannot be stored.
    std::variant<std::string, Refusal> stored(const std::string& typed) const {
        if (!encoding_)
            return typed;
        LineConversion converted = encoding_->from_terminal(typed);
        if (converted.refused) {
            return Refusal{ExitStatus::failed, "code page 932 has no character \"" +
                                                   converted.refused_character + "\" (in " + typed +
                                                   ")"};
        }
        return std::move(converted.cp932);
    }

    std::string shown(std::string_view cp932) const {
        return encoding_ ? encoding_->to_terminal(cp932) : std::string(cp932);
    }

  private:
    std::optional<TerminalEncoding> encoding_;
};

// GROUP.KEY from an argument, checked: a key with "=" could not be read back.
std::variant<ItemName, Refusal> item_of(const ScriptText& text, const std::string& typed) {
    auto stored = text.stored(typed);
    if (auto* refusal = std::get_if<Refusal>(&stored))
        return std::move(*refusal);
    auto item = item_name_of(std::get<std::string>(stored));
    if (!item)
        return Refusal{ExitStatus::usage, "not an item as GROUP.KEY: " + typed};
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
    const std::size_t equals = item ? item->key.find('=') : std::string::npos;
    if (equals == std::string::npos)
        return Refusal{ExitStatus::usage, "not a setting as GROUP.KEY=VALUE: " + typed};
    ItemEdit edit{ItemEdit::Kind::set,
                  {item->group, item->key.substr(0, equals)},
                  item->key.substr(equals + 1)};
    return edit;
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
        if (values.empty()) {
            const bool group_there = !group_lines_in_text(*content, name.group).empty();
            return refuse({ExitStatus::failed,
                           (group_there ? "no item " + typed : "no group " + shown(name.group)) +
                               " in " + path_});
        }
        for (const std::string& value : values)
            answer(shown(value));
        return ExitStatus::ok;
    }

    ExitStatus list(const std::optional<std::string>& typed_group) {
        if (!typed_group) {
            auto groups = load_groups(path_);
            if (!groups)
                return fail(groups.error());
            for (const ListNode* g = groups->first(); g; g = g->next.get())
                answer(shown(g->name));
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

    ExitStatus edit(const std::vector<ScriptRequest::Edit>& typed) {
        std::vector<ItemEdit> edits;
        for (const ScriptRequest::Edit& e : typed) {
            if (e.set) {
                auto made = set_edit_of(text_, e.text);
                if (auto* refusal = std::get_if<Refusal>(&made))
                    return refuse(*refusal);
                edits.push_back(std::move(std::get<ItemEdit>(made)));
                continue;
            }
            auto item = item_of(text_, e.text);
            if (auto* refusal = std::get_if<Refusal>(&item))
                return refuse(*refusal);
            edits.push_back({ItemEdit::Kind::unset, std::move(std::get<ItemName>(item)), {}});
        }
        // What the file layer has to tell beside a failure goes to standard error.
        LockWait wait;
        wait.note = [this](const std::string& note) { complain(note); };
        auto applied = apply_item_edits(path_, edits, wait);
        if (!applied)
            return fail(applied.error());
        for (std::size_t missing : *applied)
            complain("no item " + typed[missing].text + " in " + path_);
        return applied->empty() ? ExitStatus::ok : ExitStatus::failed;
    }

    std::string shown(std::string_view cp932) const { return text_.shown(cp932); }

    void answer(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), output_.out);
        std::fputc('\n', output_.out);
    }

    void complain(const std::string& message) {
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

const std::vector<OwnOption>& script_options() {
    static const std::vector<OwnOption> options = {
        {"--get", {}, OwnOption::Takes::word},
        {"--set", {}, OwnOption::Takes::word},
        {"--unset", {}, OwnOption::Takes::word},
        {"--list", {}, OwnOption::Takes::plain_word_if_any},
    };
    return options;
}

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
    return request;
}

ExitStatus run_script(const ScriptRequest& request, const std::string& settings_path,
                      const ScriptOutput& output) {
    Script script(settings_path, output);
    const ExitStatus status = script.run(request);
    if (std::fflush(output.out) != 0 || std::ferror(output.out)) {
        std::fputs("ZKCUSTOM: the answer could not be written\n", output.err);
        return ExitStatus::failed;
    }
    return status;
}

}  // namespace zk
