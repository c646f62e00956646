// Scripts for a built program on a terminal, as the end-to-end tests write them: each step
// types keys (or signals the program, resizes its terminal, moves its clock) and then awaits
// a screen (rows, the highlighted row, the cursor, the bells, the program's end) and checks
// the terminal and the files of the folder the program works in; a table of scripts, keys in
// and screens and files out, runs through the one runner. In every text of a step "@DIR@"
// stands for that folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/clock_shift.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"

namespace zk::harness {

// A row of the screen as a step awaits it: containing the text, reading exactly the text
// (trailing blanks trimmed), beginning with it, or reading exactly a line that the terminal
// wraps onto the rows below when it is longer than a row (a path of any length).
struct RowText {
    enum class Match { contains, whole, begins, wraps };
    int row = 0;
    std::string text;
    Match match = Match::contains;
};

inline RowText shows(int row, std::string text) {
    return {row, std::move(text), RowText::Match::contains};
}
inline RowText reads(int row, std::string text) {
    return {row, std::move(text), RowText::Match::whole};
}
inline RowText begins(int row, std::string text) {
    return {row, std::move(text), RowText::Match::begins};
}
inline RowText wraps(int row, std::string text) {
    return {row, std::move(text), RowText::Match::wraps};
}

// A file of the folder as a step finds it: its bytes, or nullopt for no such file.
struct FileText {
    std::string name;
    std::optional<std::string> bytes;
};

using Folder = std::filesystem::path;

// A state of the screen that a step awaits beside its rows, named for the failure message.
struct Awaited {
    std::string what;
    std::function<bool(const PtyScreen&)> holds;
};

struct Step {
    // Done before the keys: another program at work on the folder, a file's rights changed.
    std::function<void(const Folder&)> first{};
    // Then done to the program on its terminal: a signal sent, the terminal resized or hung
    // up, the output read for a while.
    std::function<void(PtyScreen&)> act{};
    // Then the program's clock moved on once by this much.
    std::chrono::milliseconds clock_move{0};
    std::string keys{};
    // The program has ended with this status, or by this signal (before its last screen is
    // looked at).
    std::optional<int> exit{};
    std::optional<int> killed_by{};
    // The screen awaited, all of it at once.
    std::vector<RowText> rows{};
    int highlight = 0;  // the one row of the list whose column 2 stands in reverse video
    std::optional<Position> cursor{};
    std::optional<int> bells{};  // BEL bytes since the start
    std::string output{};        // bytes that the output since the start holds
    std::optional<Awaited> until{};
    // While the screen has not come, the program's clock is moved on by this much at a time
    // (a move made before the program has begun to wait counts for nothing).
    std::chrono::milliseconds clock_step{0};
    std::chrono::milliseconds timeout = default_timeout;  // for the screen to come
    // Then, the terminal as it stands: its screen, its cursor, the background of every cell
    // (a palette index, -1 for the terminal's own), its modes as a program that changes
    // nothing leaves them.
    std::optional<bool> alternate_screen{};
    std::optional<bool> cursor_visible{};
    std::optional<int> background{};
    bool modes_untouched = false;
    // And the files as they stand.
    std::vector<FileText> files{};
    // Anything else about that screen.
    std::function<testing::AssertionResult(const PtyScreen&, const Folder&)> also{};
};

// A table's row: the program's arguments, the files of its folder at the start and the
// steps.
struct Script {
    const char* name;
    std::vector<std::string> args;
    std::vector<FileText> files;
    std::vector<Step> steps;
    // After the files are laid out and before the program starts.
    std::function<void(const Folder&)> before{};
    // Set in the program's environment, over what ProgramFolder sets (TERM, say).
    std::vector<std::pair<std::string, std::string>> env{};
};

inline void PrintTo(const Script& script, std::ostream* os) {
    *os << script.name;
}

// The steps of several parts, one after the other.
std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts);

// A built program as a user meets it: copied into a new scratch folder, beside the files it
// finds beside itself, and started there on an 80x25 terminal in the C.UTF-8 locale,
// without ZK_FOLDER.
class ProgramFolder {
  public:
    ProgramFolder(const std::filesystem::path& program, std::string_view prefix);

    const Folder& path() const { return path_; }
    // The copy in the folder.
    std::string program() const { return (path_ / name_).string(); }
    // The options of such a start, to start it otherwise (with limits, say).
    Options options() const;
    // Started anew (the one before it, if any, killed first); with moves_clock its clock is
    // clock(); env is set in its environment over options()'s.
    PtyScreen& start(std::vector<std::string> args = {}, bool moves_clock = false,
                     const std::vector<std::pair<std::string, std::string>>& env = {});
    PtyScreen& screen() { return *screen_; }
    ClockShift& clock() { return clock_; }

  private:
    ScratchDirectory scratch_;
    Folder path_;
    std::string name_;
    ClockShift clock_;
    std::optional<PtyScreen> screen_;
};

// The script on the program: its files laid out, the program started, the steps run. The
// program is left running, or ended, for the test to look at further.
testing::AssertionResult run_script(ProgramFolder& program, const Script& script);

// Runs the steps one after the other; the first step whose screen does not come, or whose
// files are not as given, fails the run, with its number and the screen. clock is the
// program's clock for the steps that move it.
testing::AssertionResult run_steps(PtyScreen& screen, const std::vector<Step>& steps,
                                   const Folder& folder, ClockShift* clock = nullptr);

// A text of a step with "@DIR@" replaced by the folder.
std::string in_folder(std::string_view text, const Folder& folder);

}  // namespace zk::harness
