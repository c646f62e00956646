#include "setup/setup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "settings/naming.h"

namespace zk {

ExitStatus run_setup(std::string_view program_path, Report& report) {
    report.print("--- ZKSETUP 1.01a ---\n");
    auto stem = settings_stem(program_path, "SETUP");
    if (!stem) {
        report.complain("ZKSETUP: cannot make the settings file names from the program path " +
                        std::string(program_path) + "\n");
        return ExitStatus::usage;
    }
    // Another program's lock is waited for 30 s in the whole run, not for each kind.
    LockWait wait;
    wait.give_up_at = std::chrono::steady_clock::now() + wait.give_up_after;
    ExitStatus status = ExitStatus::ok;
    for (SettingsKind kind : {SettingsKind::DEF, SettingsKind::PRF, SettingsKind::MNU}) {
        if (!merge_standard(standard_path_for(*stem, kind), settings_path_for(*stem, kind), report,
                            wait)) {
            status = ExitStatus::failed;
        }
    }
    return status;
}

StdoutReport::StdoutReport() {
    if (::isatty(STDOUT_FILENO))
        terminal_.emplace(TerminalEncoding::from_locale());
}

void StdoutReport::append_shown(std::string& text, std::string_view cp932) const {
    if (!terminal_) {
        text += cp932;
        return;
    }
    text += terminal_->to_terminal(without_controls(cp932));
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
