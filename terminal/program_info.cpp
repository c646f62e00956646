#include "terminal/program_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace zk {

namespace {

constexpr std::string_view folder_option = "--folder";

}  // namespace

InfoRequest info_option(std::string_view argument) {
    if (argument == "-h" || argument == "--help")
        return InfoRequest::help;
    if (argument == "--version")
        return InfoRequest::version;
    return InfoRequest::none;
}

namespace {

// The option that the argument names, and the word it carries behind "=".
const OwnOption* own_option_of(std::string_view argument, const std::vector<OwnOption>& own,
                               std::optional<std::string_view>& attached) {
    for (const OwnOption& option : own) {
        if (argument == option.name ||
            (!option.short_name.empty() && argument == option.short_name))
            return &option;
        // The size test keeps the index in range, and the "=" test rejects longer names: "--dry"
        // does not match "--dry-run", which has "-" at index 5. A flag given as "--flag=x" matches
        // nothing here and ends as an unknown option.
        if (option.takes != OwnOption::Takes::nothing && argument.starts_with(option.name) &&
            argument.size() > option.name.size() && argument[option.name.size()] == '=') {
            // "--name=" yields an empty word, which still counts as attached, so the next argument
            // is not consumed.
            attached = argument.substr(option.name.size() + 1);
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

ProgramOptions read_program_options(int argc, const char* const* argv,
                                    const std::vector<OwnOption>& own) {
    ProgramOptions options;
    const auto wrong = [&options](std::string text) {
        if (options.usage_error.empty())
            options.usage_error = std::move(text);
    };
    bool plain_only = false;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view argument = argv[i];
        if (plain_only || argument.empty() || argument.front() != '-') {
            options.words.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            plain_only = true;
            continue;
        }
        if (const InfoRequest info = info_option(argument); info != InfoRequest::none) {
            if (options.info == InfoRequest::none)
                options.info = info;
            continue;
        }
        std::optional<std::string_view> attached;
        if (const OwnOption* option = own_option_of(argument, own, attached)) {
            GivenOption given{option->name, std::nullopt};
            // "--" right behind the option ends the options, and the word behind it is the
            // option's own: how a word that starts with "-" is given.
            if (!attached && option->takes != OwnOption::Takes::nothing && i + 2 < argc &&
                argv[i + 1] != nullptr && argv[i + 2] != nullptr &&
                std::string_view(argv[i + 1]) == "--") {
                given.word = argv[i + 2];
                i += 2;
                plain_only = true;
                options.given.push_back(std::move(given));
                continue;
            }
            const bool next_is_word = i + 1 < argc && argv[i + 1] != nullptr;
            if (attached) {
                given.word = std::string(*attached);
            } else if (option->takes == OwnOption::Takes::word) {
                if (next_is_word)
                    given.word = argv[++i];
                else
                    wrong("\"" + std::string(option->name) + "\" needs its argument");
            } else if (option->takes == OwnOption::Takes::plain_word_if_any && next_is_word &&
                       argv[i + 1][0] != '-') {
                given.word = argv[++i];
            }
            options.given.push_back(std::move(given));
            continue;
        }
        std::optional<std::string_view> folder;
        if (argument == folder_option) {
            if (i + 1 < argc && argv[i + 1] != nullptr)
                folder = argv[++i];
        } else if (argument.starts_with(folder_option) && argument[folder_option.size()] == '=') {
            folder = argument.substr(folder_option.size() + 1);
        } else {
            wrong("unknown option \"" + std::string(argument) + "\"");
            continue;
        }
        if (!folder || folder->empty())
            wrong("--folder needs the name of a folder");
        else
            options.folder = std::string(*folder);
    }
    return options;
}

ExitStatus answer_info_request(InfoRequest request, std::string_view program_name,
                               std::string_view usage) {
    std::string text;
    if (request == InfoRequest::help)
        text = usage;
    else if (request == InfoRequest::version)
        text = std::string(program_name) + " " + ZK_VERSION + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // A full disk or a closed pipe shows only at the flush; help that never arrived is no
    // success.
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        // Saved before the fprintf, which may itself change errno.
        const int error = errno;
        std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                     static_cast<int>(program_name.size()), program_name.data(),
                     std::strerror(error));
        return ExitStatus::failed;
    }
    return ExitStatus::ok;
}

int program_main(const ProgramText& program, InfoRequest info, std::string_view usage_error,
                 const std::function<ExitStatus()>& run) {
    // A view need not end in a null character; this copy does, as "%s" requires.
    const auto name = std::string(program.name);
    if (info != InfoRequest::none)
        return exit_code(answer_info_request(info, program.name, program.usage));
    if (!usage_error.empty()) {
        std::fprintf(stderr, "%s: %.*s; see %s --help\n", name.c_str(),
                     static_cast<int>(usage_error.size()), usage_error.data(), name.c_str());
        return exit_code(ExitStatus::usage);
    }
    try {
        return exit_code(run());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.what());
        return exit_code(ExitStatus::failed);
    }
}

}  // namespace zk
