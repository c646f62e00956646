#include "setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "settings/file_open.h"
#include "settings/naming.h"
#include "terminal/write_all.h"

namespace zk {

namespace {

constexpr SettingsKind kinds_in_order[] = {SettingsKind::DEF, SettingsKind::PRF, SettingsKind::MNU};

// lstat does not follow links, so a link whose target is gone still counts as present.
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
    bool lock_given_up = false;
    ExitStatus status = ExitStatus::ok;
    std::vector<std::string> not_tried;
    for (SettingsKind kind : kinds_in_order) {
        if (lock_given_up) {
            not_tried.push_back(settings_path_for(*stem, kind));
            continue;
        }
        const MergeOutcome outcome = merge_standard(
            standard_path_for(*stem, kind), settings_path_for(*stem, kind), report, wait, mode);
        if (!outcome)
            status = ExitStatus::failed;
        lock_given_up = lock_given_up || outcome.lock_not_had;
    }
    // The run's wait for another program is spent: the kinds behind are not tried, and that
    // is said once.
    if (!not_tried.empty()) {
        std::string names;
        for (std::size_t i = 0; i < not_tried.size(); ++i)
            names += (i == 0 ? "" : i + 1 == not_tried.size() ? " and " : ", ") + not_tried[i];
        report.complain("ZKSETUP: another program kept the lock past the " +
                        std::to_string((wait.give_up_after.count() + 999) / 1000) + " s wait; " +
                        names + (not_tried.size() == 1 ? " was" : " were") + " not tried\n");
    }
    // Started from where it was installed, the program finds nothing of the user's.
    if (status != ExitStatus::ok && !folder && any_standard_file_missing(*stem) &&
        !any_settings_file(*stem)) {
        report.complain(folder_hint("ZKSETUP", *stem));
    }
    return status;
}

// On a terminal there is always an encoding; elsewhere shown_as_ stays empty when the locale names
// no charset, and append_shown then passes the bytes through.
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
    if (write_error_ != 0)
        return;
    buffer_ += text;
    if (buffer_.size() >= buffer_size)
        flush();
}

void StdoutReport::announce(std::string_view text) {
    print(text);
    flush();
}

void StdoutReport::complain(std::string_view text) {
    flush();
    write_all(STDERR_FILENO, text);
}

void StdoutReport::flush() {
    if (write_error_ == 0 && !write_all(STDOUT_FILENO, buffer_)) {
        // Said once; the rest of the report is not written.
        write_error_ = errno;
        write_all(STDERR_FILENO, "ZKSETUP: standard output: " + reason_of(write_error_) + "\n");
    }
    buffer_.clear();
}

bool StdoutReport::finish() {
    flush();
    return write_error_ == 0;
}

}  // namespace zk
