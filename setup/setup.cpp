#include "setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "settings/naming.h"

namespace zk {

namespace {

constexpr SettingsKind kinds_in_order[] = {SettingsKind::DEF, SettingsKind::PRF, SettingsKind::MNU};

bool any_standard_file_missing(std::string_view stem) {
    for (SettingsKind kind : kinds_in_order) {
        struct stat st {};
        if (::lstat(standard_path_for(stem, kind).c_str(), &st) != 0)
            return true;
    }
    return false;
}

}  // namespace

ExitStatus run_setup(std::string_view program_path, const std::optional<std::string>& folder,
                     Report& report, MergeMode mode) {
    report.print("--- ZKSETUP 1.01a ---\n");
    auto stem = settings_stem(program_path, "SETUP");
    if (!stem) {
        report.complain("ZKSETUP: cannot make the settings file names from the program path " +
                        std::string(program_path) + "\n");
        return ExitStatus::usage;
    }
    if (folder) {
        stem = stem_in_folder(*stem, *folder);
        if (!stem) {
            report.complain("ZKSETUP: cannot find the current folder for " + *folder + "\n");
            return ExitStatus::failed;
        }
    }
    // Another program's lock is waited for 30 s in the whole run, not for each kind.
    LockWait wait;
    wait.give_up_at = std::chrono::steady_clock::now() + wait.give_up_after;
    ExitStatus status = ExitStatus::ok;
    for (SettingsKind kind : kinds_in_order) {
        if (!merge_standard(standard_path_for(*stem, kind), settings_path_for(*stem, kind), report,
                            wait, mode)) {
            status = ExitStatus::failed;
        }
    }
    // Started from where it was installed, the program finds nothing of the user's.
    if (status != ExitStatus::ok && !folder && any_standard_file_missing(*stem) &&
        !any_settings_file(*stem)) {
        report.complain(folder_hint("ZKSETUP", *stem));
    }
    return status;
}

StdoutReport::StdoutReport() : on_terminal_(::isatty(STDOUT_FILENO) == 1) {
    if (on_terminal_)
        shown_as_.emplace(TerminalEncoding::from_locale());
    else if (auto charset = locale_named_charset())
        shown_as_.emplace(*charset);
}

void StdoutReport::append_shown(std::string& text, std::string_view cp932) const {
    if (!shown_as_)
        text += cp932;
    else if (on_terminal_)
        shown_as_->append_to_terminal(text, without_controls(cp932));
    else
        shown_as_->append_to_terminal(text, cp932);
}

void StdoutReport::print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void StdoutReport::announce(std::string_view text) {
    print(text);
    std::fflush(stdout);
}

void StdoutReport::complain(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool StdoutReport::finish() {
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace zk
