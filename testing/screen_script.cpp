#include "testing/screen_script.h"

#include <algorithm>
#include <string_view>

#include "testing/scratch_files.h"

namespace zk::harness {

namespace {

using namespace std::chrono_literals;

// How long a step whose program waits on its clock looks for its screen before it moves the
// clock on again.
constexpr std::chrono::milliseconds clock_look{250};

bool row_matches(const PtyScreen& s, const RowText& want, const Folder& folder) {
    if (want.row < 1 || want.row > s.rows())
        return false;
    const std::string text = in_folder(want.text, folder);
    const std::string row = s.row_text(want.row);
    switch (want.match) {
        case RowText::Match::whole:
            return row == text;
        case RowText::Match::begins:
            return row.starts_with(text);
        case RowText::Match::wraps:
            return static_cast<bool>(s.shows_lines(want.row, {text}));
        case RowText::Match::contains:
            break;
    }
    return row.find(text) != std::string::npos;
}

// The selectors show their highlight in reverse video from column 2; a list starts on row 4.
bool highlight_alone_on(const PtyScreen& s, int row) {
    // With row 6, rows 4 and 5 and those from 7 down must all be plain in column 2. A row above 4
    // is never looked at, so asking for one only demands that no row of the list is reversed.
    for (int r = 4; r <= s.rows(); ++r) {
        if (s.cell(2, r).reverse != (r == row))
            return false;
    }
    return true;
}

bool screen_came(const PtyScreen& s, const Step& step, const Folder& folder) {
    for (const RowText& row : step.rows) {
        if (!row_matches(s, row, folder))
            return false;
    }
    return (step.highlight == 0 || highlight_alone_on(s, step.highlight)) &&
           (!step.cursor || s.cursor() == *step.cursor) &&
           (!step.bells || s.bell_count() == *step.bells) &&
           s.output().find(step.output) != std::string::npos &&
           (!step.until || step.until->holds(s));
}

std::string describe(const Step& step, const Folder& folder) {
    static constexpr std::string_view matches[] = {"containing", "reading", "beginning with",
                                                   "reading, wrapped on,"};
    std::string text;
    for (const RowText& row : step.rows) {
        text += "row " + std::to_string(row.row) + " " +
                std::string(matches[static_cast<int>(row.match)]) + " \"" +
                in_folder(row.text, folder) + "\"; ";
    }
    if (step.highlight != 0)
        text += "the highlight on row " + std::to_string(step.highlight) + " alone; ";
    if (step.cursor)
        text += "the cursor at (" + std::to_string(step.cursor->column) + "," +
                std::to_string(step.cursor->row) + "); ";
    if (step.bells)
        text += std::to_string(*step.bells) + " bells; ";
    if (!step.output.empty())
        text += "the output holding " + testing::PrintToString(step.output) + "; ";
    if (step.until)
        text += step.until->what + "; ";
    return text.empty() ? "the screen" : text;
}

testing::AssertionResult await_screen(PtyScreen& screen, const Step& step, const Folder& folder,
                                      ClockShift* clock) {
    const auto came = [&](const PtyScreen& s) { return screen_came(s, step, folder); };
    const std::string what = describe(step, folder);
    if (step.clock_step <= 0ms || clock == nullptr)
        return screen.wait_until(came, step.timeout, what);
    const auto give_up = std::chrono::steady_clock::now() + step.timeout;
    for (;;) {
        clock->advance(step.clock_step);
        auto shown = screen.wait_until(came, clock_look, what);
        if (shown || std::chrono::steady_clock::now() >= give_up)
            return shown;
    }
}

// The first cell whose background is not `background`, or success.
testing::AssertionResult every_cell_on(const PtyScreen& s, int background) {
    for (int row = 1; row <= s.rows(); ++row) {
        for (int column = 1; column <= s.columns(); ++column) {
            const Cell cell = s.cell(column, row);
            if (cell.bg != background) {
                return testing::AssertionFailure()
                       << "cell " << column << "," << row << " (\"" << cell.text
                       << "\") has background " << cell.bg << ", not " << background;
            }
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult terminal_as_given(const Step& step, const PtyScreen& s) {
    if (step.alternate_screen && s.alternate_screen() != *step.alternate_screen)
        return testing::AssertionFailure()
               << (s.alternate_screen() ? "on the alternate screen" : "on the normal screen");
    if (step.cursor_visible && s.cursor_visible() != *step.cursor_visible)
        return testing::AssertionFailure()
               << (s.cursor_visible() ? "the cursor shown" : "the cursor hidden");
    if (step.background) {
        if (auto on = every_cell_on(s, *step.background); !on)
            return on;
    }
    if (step.modes_untouched) {
        static const termios untouched = untouched_modes();
        return same_modes(untouched, s.terminal_modes());
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult files_as_given(const Step& step, const Folder& folder) {
    for (const FileText& file : step.files) {
        const Folder path = folder / file.name;
        // Left as nullopt for a missing file, which keeps it distinct from an empty one in the
        // comparison below.
        std::optional<std::string> bytes;
        if (std::filesystem::exists(path))
            bytes = file_bytes(path);
        if (bytes != file.bytes) {
            return testing::AssertionFailure()
                   << file.name << " holds " << testing::PrintToString(bytes) << ", not "
                   << testing::PrintToString(file.bytes);
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace

std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// path_ is initialised from scratch_, which must therefore stay declared before it.
ProgramFolder::ProgramFolder(const std::filesystem::path& program, std::string_view prefix)
    : scratch_(prefix), path_(scratch_.path()), name_(program.filename().string()) {
    // The path is empty when the scratch directory could not be made, a failure already recorded
    // there; copying then would put the program into the test's own working directory.
    if (!path_.empty())
        std::filesystem::copy_file(program, path_ / name_);
}

Options ProgramFolder::options() const {
    Options options;
    options.env = {{"LC_ALL", "C.UTF-8"}};
    options.unset_env = {"ZK_FOLDER"};
    options.working_directory = path_.string();
    return options;
}

PtyScreen& ProgramFolder::start(std::vector<std::string> args, bool moves_clock,
                                const std::vector<std::pair<std::string, std::string>>& env) {
    Options started = options();
    for (const auto& [name, value] : env) {
        const auto set = std::find_if(started.env.begin(), started.env.end(),
                                      [&](const auto& entry) { return entry.first == name; });
        if (set == started.env.end())
            started.env.emplace_back(name, value);
        else
            set->second = value;
    }
    if (moves_clock)
        clock_.add_to(started);
    screen_.reset();
    screen_.emplace(Program{program(), std::move(args), ""}, started);
    return *screen_;
}

testing::AssertionResult run_script(ProgramFolder& program, const Script& script) {
    for (const FileText& file : script.files) {
        if (file.bytes)
            write_file(program.path() / file.name, *file.bytes);
    }
    if (script.before)
        script.before(program.path());
    const bool moves_clock = std::any_of(
        script.steps.begin(), script.steps.end(),
        [](const Step& step) { return step.clock_step > 0ms || step.clock_move > 0ms; });
    PtyScreen& screen = program.start(script.args, moves_clock, script.env);
    return run_steps(screen, script.steps, program.path(), &program.clock());
}

std::string in_folder(std::string_view text, const Folder& folder) {
    static constexpr std::string_view mark = "@DIR@";
    std::string result;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(mark, at);
        // Without a further mark, found is npos and the count is clamped to the rest of the text.
        // For "a@DIR@b" and the folder /t, this adds "a", then "/t", goes on at 1 + 5 = 6 and adds
        // "b". The inserted folder is not searched again.
        result += text.substr(at, found - at);
        if (found == std::string_view::npos)
            return result;
        result += folder.string();
        at = found + mark.size();
    }
}

testing::AssertionResult run_steps(PtyScreen& screen, const std::vector<Step>& steps,
                                   const Folder& folder, ClockShift* clock) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        auto failure = [i](const testing::AssertionResult& result) {
            return testing::AssertionFailure() << "step " << i + 1 << ": " << result.message();
        };
        if (step.first)
            step.first(folder);
        if (step.act)
            step.act(screen);
        if (step.clock_move > 0ms) {
            if (clock == nullptr)
                return failure(testing::AssertionFailure() << "no clock to move");
            clock->advance(step.clock_move);
        }
        if (!step.keys.empty())
            screen.send(step.keys);
        if (step.exit) {
            if (auto ended = screen.exits_with(*step.exit, step.timeout); !ended)
                return failure(ended);
        }
        if (step.killed_by) {
            if (auto ended = screen.killed_by(*step.killed_by, step.timeout); !ended)
                return failure(ended);
        }
        if (auto shown = await_screen(screen, step, folder, clock); !shown)
            return failure(shown);
        if (auto terminal = terminal_as_given(step, screen); !terminal)
            return failure(terminal << "\n" << screen.dump());
        if (auto files = files_as_given(step, folder); !files)
            return failure(files);
        if (step.also) {
            if (auto also = step.also(screen, folder); !also)
                return failure(also << "\n" << screen.dump());
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace zk::harness
