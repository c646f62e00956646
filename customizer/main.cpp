// ZKCUSTOM [--folder DIR] [KIND]: the full-screen editor of one settings file, and its
// requests for scripts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "customizer/main_flow.h"
#include "customizer/scripted.h"
#include "terminal/console.h"
#include "terminal/controlling_terminal.h"
#include "terminal/encoding.h"
#include "terminal/escape_sequences.h"
#include "terminal/exit_status.h"
#include "terminal/program_info.h"
#include "terminal/terminal_capabilities.h"
#include "terminal/terminal_modes.h"
#include "terminal/write_all.h"

namespace {

// The help text is a raw string, so line breaks, quotes and backslashes are printed as they stand
// here; a closing bracket directly followed by a double quote would end it early. It describes
// behaviour that lives elsewhere and has to change with it: the choice of KIND, for example, is
// made by settings_kind_from, where "prefs" gives P and so ZK.PRF.
constexpr std::string_view usage = R"(Usage: ZKCUSTOM [--folder DIR] [KIND]
       ZKCUSTOM [--folder DIR] [KIND] --get GROUP.KEY | --list [GROUP]
       ZKCUSTOM [--folder DIR] [KIND] --set GROUP.KEY=VALUE... --unset GROUP.KEY...
Edit one settings file, group by group, on the full terminal screen; or, with
--get, --list, --set or --unset, read or change single items from a script.
Only the first letter of KIND counts, in either case: M edits ZK.MNU, P edits
ZK.PRF, any other letter or no KIND edits ZK.DEF.

  --folder DIR         the folder of the settings file (also ZK_FOLDER)
  --get GROUP.KEY      print each value of the key in the group, one a line
  --list [GROUP]       print the group names, or the group's lines as KEY=VALUE
  --set GROUP.KEY=VAL  change the key's first line, or add it behind the group
                       (or the group at the end); a key that starts with "."
                       is added unless the same key and value are there
  --unset GROUP.KEY    remove every line of the key in the group
  -h, --help           show this help and exit
  --version            show the version and exit

Several --set and --unset are applied together, in order, in one save: when
one of them cannot be made, none is written, and changes that leave the file as
it was write nothing; every other byte of the file stays as it was. Names and
values are taken and printed in the locale's character set (as bytes under the
C locale); a control character in them is refused. A GROUP that starts with "-"
is given behind "=" or behind "--": --set=-x.y=1, --list -- -x. These never
touch the terminal.

Without --folder or ZK_FOLDER the file is found beside the program, by the path
it was started as (links are not resolved). Its name comes from the program's
own name either way: /opt/zk/ZKCUSTOM edits /opt/zk/ZK.DEF, a copy or link
named ABCUSTOM edits AB.DEF.

The screens are drawn on the controlling terminal (/dev/tty), which must be
able to move its cursor (not TERM=dumb) and have at least 80 columns and 24
rows. Keys: Up/Down (or B/F) move, PageUp/PageDown (or P/N) page, Enter opens
or edits, D deletes, I inserts, R renames an item, Escape goes back; Escape in
the group menu ends the program. Ctrl-L draws the screen anew; Ctrl-C ends at
once. A typed line is edited with Left/Right, Home/End, Backspace, Delete,
Ctrl-U, Ctrl-K and Ctrl-W; Up puts the text being edited into the line.

Example: one colour for every user's folder:
  for d in /home/*/zk; do ZKCUSTOM P --folder "$d" --set Hi.Color=CYAN; done

Exit status: 0 all went well; 1 a file could not be read or written, a group
or key is missing, a name cannot be stored, or there is no terminal to draw
on; 2 a wrong option, or a program path that cannot be found or is too short
to name its file.
)";

}  // namespace

namespace zk {

namespace {

// The group index of a large file takes a while to free node by node, and the exit gives its
// memory back at once: it is left to the exit, still reachable, so no leak checker counts it.
void leave_to_the_exit(NodeList list) {
    static auto* const kept = new std::vector<NodeList>;  // never destroyed, on purpose
    kept->push_back(std::move(list));
}

// The settings files' stem: beside the program, or in the folder that the user named.
std::optional<std::string> customizer_stem(const char* argv0,
                                           const std::optional<std::string>& folder) {
    std::optional<std::string> own_path = own_program_path(argv0);
    if (!own_path) {
        std::fputs("ZKCUSTOM: cannot find the program's own path\n", stderr);
        return std::nullopt;
    }
    std::optional<std::string> stem = settings_stem(*own_path, "CUSTOM");
    if (!stem) {
        std::fprintf(stderr,
                     "ZKCUSTOM: the program path %s is too short to name its settings file\n",
                     own_path->c_str());
        return std::nullopt;
    }
    if (folder) {
        stem = stem_in_folder(*stem, *folder);
        if (!stem)
            std::fprintf(stderr, "ZKCUSTOM: cannot find the current folder for %s\n",
                         folder->c_str());
    }
    return stem;
}

// On a window too small for the screens, one line instead (CP932).
std::string small_window_line(WindowSize needed, WindowSize has) {
    const auto size = [](WindowSize s) {
        return std::to_string(s.columns) + "x" + std::to_string(s.rows);
    };
    return sjis("画面が小さすぎます: ") + size(needed) + sjis(" 必要 (現在 ") + size(has) + ")";
}

// What the run on the terminal kept for below the closing screen: its failures, then the
// file layer's notes.
struct FlowOutcome {
    std::vector<FileError> errors;
    std::vector<std::string> notes;
};

FlowOutcome edit_on_terminal(int terminal, SettingsKind kind, std::string settings_path) {
    TerminalModes modes(terminal, terminal);
    modes.enter_raw_mode(true);
    // A paste is marked, so that the line editor takes it as text.
    modes.push_sequence(bracketed_paste_on, bracketed_paste_off);
    // Ended early (Ctrl-C, Ctrl-\, a signal) or stopped, the program leaves the cursor below
    // its 80 x 25 screen, so the shell's lines never land inside a menu.
    modes.set_early_end_sequence(std::string(normal_attributes) + cursor_to(1, 25) + "\n");
    ConsoleOptions options;
    options.input_fd = terminal;
    options.output_fd = terminal;
    options.small_window = SmallWindow{80, 24, small_window_line};
    Console console(options, TerminalEncoding::from_locale());
    MainFlow flow(console, kind, std::move(settings_path));
    // A click chooses in the menus where the terminal reports a mouse.
    if (terminal_capabilities(std::getenv("TERM")).mouse)
        flow.screen.use_mouse(modes);
    flow.run();
    leave_to_the_exit(std::move(flow.group_list));
    return {std::move(flow.kept_errors), std::move(flow.notes)};
}

// The settings path from the program's own path or the folder named, then the scripted
// request without a terminal, or the run on the terminal with the failures below it.
ExitStatus run_customizer(const char* argv0, const ProgramOptions& options) {
    const SettingsKind kind = settings_kind_from(options.words);
    const std::optional<std::string> folder =
        named_folder(options.folder, std::getenv("ZK_FOLDER"));
    const std::optional<std::string> stem = customizer_stem(argv0, folder);
    if (!stem)
        return folder ? ExitStatus::failed : ExitStatus::usage;
    const std::string settings_path = settings_path_for(*stem, kind);
    std::string usage_error;
    const ScriptRequest script = script_request_of(options.given, usage_error);
    if (script.kind != ScriptRequest::Kind::none) {
        // For scripts: no terminal is needed, none is touched.
        std::signal(SIGXFSZ, SIG_IGN);
        const ExitStatus status =
            run_script(script, settings_path, {stdout, stderr, locale_named_charset()});
        if (status != ExitStatus::ok && !folder && !any_settings_file(*stem))
            std::fputs(folder_hint("ZKCUSTOM", *stem).c_str(), stderr);
        return status;
    }

    const ControllingTerminal terminal;
    if (terminal.fd() < 0) {
        std::fprintf(stderr, "ZKCUSTOM: no terminal: /dev/tty: %s\n",
                     std::strerror(terminal.error()));
        return ExitStatus::failed;
    }
    if (!terminal_capabilities(std::getenv("TERM")).moves_cursor) {
        std::fputs(cannot_move_cursor_message("ZKCUSTOM", std::getenv("TERM")).c_str(), stderr);
        return ExitStatus::failed;
    }
    // A file-size limit is a failed save like a full disk, reported on the screen, instead of
    // a kill that leaves the terminal raw.
    std::signal(SIGXFSZ, SIG_IGN);

    const FlowOutcome outcome = edit_on_terminal(terminal.fd(), kind, settings_path);
    const std::vector<FileError>& kept_errors = outcome.errors;
    // The terminal is back in its own modes: the failures stand below the closing screen, and
    // the notes behind them.
    std::string below;
    for (const FileError& error : kept_errors)
        below += error.message() + "\n";
    for (const std::string& note : outcome.notes)
        below += note + "\n";
    write_all(terminal.fd(), below);
    // Started from where it was installed, the program finds nothing of the user's.
    if (!folder && !any_settings_file(*stem))
        std::fputs(folder_hint("ZKCUSTOM", *stem).c_str(), stderr);
    return kept_errors.empty() ? ExitStatus::ok : ExitStatus::failed;
}

}  // namespace
}  // namespace zk

// Reads the options, checks that the script options fit together, and hands the help text, any
// usage error and the real work to program_main, whose result becomes the exit status.
int main(int argc, char** argv) {
    zk::ProgramOptions options = zk::read_program_options(argc, argv, zk::script_options());
    // Run only for the error text it may leave; the request itself is dropped, because
    // run_customizer builds it again from the same options. An error found while reading the
    // options is kept, since this check is then skipped.
    if (options.usage_error.empty())
        (void)zk::script_request_of(options.given, options.usage_error);
    // The work is passed as a callback, so program_main has the options and the error in hand
    // before it starts. The callback refers to `options` and `argv`, which live until main
    // returns.
    return zk::program_main({"ZKCUSTOM", usage}, options.info, options.usage_error,
                            [&] { return zk::run_customizer(argv[0], options); });
}
