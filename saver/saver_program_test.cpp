// The built saver on a pseudo-terminal, its screen read back cell by cell. Most of it is
// tables of scripts (screen_script.h): keys typed, signals sent, the screens and the end they
// lead to; what needs another shape (another program or user at the terminal, a shell's job
// control, a tracer, PAM) is written out below them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "terminal/file_descriptor.h"
#include "testing/clock_shift.h"
#include "testing/pam_service.h"
#include "testing/process_memory.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"
#include "testing/screen_script.h"

namespace zk {
namespace {

using harness::ClockShift;
using harness::PtyScreen;
using harness::untouched_modes;
namespace keys = harness::keys;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string first_star = "\x1b[13;40H\x1b[37m*\x1b[0;37;40m";

std::unique_ptr<PtyScreen> start_saver(std::vector<std::string> args,
                                       harness::Options options = {}) {
    return std::make_unique<PtyScreen>(harness::Program{SAVER_PATH, std::move(args), "saver"},
                                       options);
}

bool shows_white_star(const PtyScreen& pty) {
    for (int row = 1; row < pty.rows() - 1; ++row) {
        for (int col = 1; col <= pty.columns(); ++col) {
            auto cell = pty.cell(col, row);
            if (cell.text == "*" && cell.fg == 7) {
                return true;
            }
        }
    }
    return false;
}

testing::AssertionResult started(PtyScreen& pty) {
    auto drawn = pty.wait_for_output(first_star);
    if (!drawn) {
        return drawn;
    }
    return pty.wait_until(shows_white_star, harness::default_timeout, "the white star");
}

testing::AssertionResult restored(const PtyScreen& pty, const termios& before) {
    if (pty.alternate_screen()) {
        return testing::AssertionFailure() << "still on the alternate screen";
    }
    if (!pty.cursor_visible()) {
        return testing::AssertionFailure() << "cursor still hidden";
    }
    return harness::same_modes(before, pty.terminal_modes());
}

// In a child of the harness: the saver with these arguments in the child's place.
int exec_saver(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("saver")};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(SAVER_PATH, argv.data());
    return 127;
}

// The user that the tests which need two users run the saver as, when they run as root.
constexpr uid_t other_user = 65534;

// In a child of the harness run as root: this process as other_user, with the terminal
// given to that user (a terminal of another user is refused for a lock). As any other user:
// nothing changes. False when the change failed.
bool become_the_saver_user() {
    if (::geteuid() != 0) {
        return true;
    }
    return ::fchown(STDIN_FILENO, other_user, other_user) == 0 &&
           ::setresgid(other_user, other_user, other_user) == 0 &&
           ::setresuid(other_user, other_user, other_user) == 0;
}

// In a child of the harness: "[tty PATH]" for the test, then, once the test has sent a line
// (having opened the terminal meanwhile, as a program that has it open before the saver
// holds it), the saver.
int announce_terminal_then_exec_saver(std::vector<std::string> args) {
    std::printf("[tty %s]\r\n", ::ttyname(STDIN_FILENO));
    std::fflush(stdout);
    char line[8];
    if (!std::fgets(line, sizeof line, stdin)) {
        return 126;
    }
    return exec_saver(std::move(args));
}

// What a child wrote as "[name value]" before it started the saver.
std::string announced(PtyScreen& pty, const std::string& name) {
    const std::string start = "[" + name + " ";
    if (!pty.wait_for_output(start) || !pty.wait_for_output("]")) {
        return "";
    }
    const std::string& out = pty.output();
    const std::size_t from = out.find(start) + start.size();
    return out.substr(from, out.find(']', from) - from);
}

// The terminal that the child of announce_terminal_then_exec_saver names, opened by the test
// before the saver starts, and then the line that starts the saver. Invalid when no terminal
// was announced.
FileDescriptor open_terminal_then_start(PtyScreen& pty) {
    const std::string tty = announced(pty, "tty");
    FileDescriptor held(tty.rfind("/dev/", 0) == 0
                            ? ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                            : -1);
    pty.send("\n");
    return held;
}

// Sets the terminal's modes through fd as another program would: echo and line mode on.
void switch_echo_on(int fd) {
    termios modes{};
    ::tcgetattr(fd, &modes);
    modes.c_lflag |= ECHO | ICANON;
    ::tcsetattr(fd, TCSANOW, &modes);
}

// The figures in rows first to last: every cell that is not blank.
int figures_in_rows(const PtyScreen& pty, int first, int last) {
    int count = 0;
    for (int row = first; row <= last; ++row) {
        for (int col = 1; col <= pty.columns(); ++col) {
            count += pty.cell(col, row).text != " ";
        }
    }
    return count;
}

// A saver whose clock the test moves (the pause after a wrong password is then over at once).
harness::Options on_clock(const ClockShift& clock, harness::Options options = {}) {
    clock.add_to(options);
    return options;
}

// After a wrong password the prompt takes no keys while it shows the pause: waits until the
// pause's sign has come and gone. With a clock, the saver's clock is moved on by the seconds
// the sign shows as soon as it has come.
testing::AssertionResult wait_out_the_pause(PtyScreen& pty, ClockShift* clock = nullptr) {
    auto shown = pty.wait_until(
        [](const PtyScreen& p) { return p.row_text(24).find("(wait ") != std::string::npos; },
        harness::default_timeout, "the pause shown");
    if (!shown) {
        return shown;
    }
    if (clock) {
        const std::string prompt = pty.row_text(24);
        clock->advance(std::chrono::seconds(std::atoi(prompt.c_str() + prompt.find("(wait ") + 6)));
    }
    return pty.wait_until([](const PtyScreen& p) { return p.row_text(24) == "Password>_"; }, 40s,
                          "the end of the pause");
}

[[maybe_unused]] long virtual_peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmPeak:", 0) == 0)
            return std::stol(line.substr(7));
    }
    return -1;
}

// ---- the saver as its user meets it: a table of scripts, keys in and screens out ----

using harness::Awaited;
using harness::begins;
using harness::reads;
using harness::Script;
using harness::shows;
using harness::Step;

const Awaited white_star = {"the white star", shows_white_star};

// The saver's first screen, the star drawn, with these checks of it.
Step started_with(Step checks) {
    checks.output = first_star;
    checks.until = white_star;
    return checks;
}
const Step has_started = started_with({});

// The keys that end the saver with this status, the terminal given back as it was (the
// normal screen, the cursor shown, the modes untouched), with these checks beside.
Step ends(std::string keys, int status, Step checks = {}) {
    checks.keys = std::move(keys);
    checks.exit = status;
    checks.alternate_screen = false;
    checks.cursor_visible = true;
    checks.modes_untouched = true;
    return checks;
}

// A text on some row.
Awaited anywhere(std::string text) {
    return {"\"" + text + "\" on some row",
            [text](const PtyScreen& s) { return s.shows(std::string_view(text)); }};
}

// At least this many figures (cells not blank) in rows first to last.
Awaited figures(int count, int first, int last) {
    return {std::to_string(count) + " figures in rows " + std::to_string(first) + " to " +
                std::to_string(last),
            [=](const PtyScreen& s) { return figures_in_rows(s, first, last) >= count; }};
}

using Check = std::function<testing::AssertionResult(const PtyScreen&, const harness::Folder&)>;

// The rows read exactly so as soon as the step's screen has come.
Check then_reads(std::vector<std::pair<int, std::string>> rows) {
    return [rows](const PtyScreen& s, const harness::Folder&) {
        for (const auto& [row, text] : rows) {
            if (s.row_text(row) != text) {
                return testing::AssertionFailure()
                       << "row " << row << " reads \"" << s.row_text(row) << "\", not \"" << text
                       << "\"";
            }
        }
        return testing::AssertionSuccess();
    };
}

// The output since the start holds no such bytes.
Check output_lacks(std::string bytes) {
    return [bytes](const PtyScreen& s, const harness::Folder&) {
        if (s.output().find(bytes) == std::string::npos) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "the output holds " << testing::PrintToString(bytes);
    };
}

// No row shows the text.
Check screen_lacks(std::string text) {
    return [text](const PtyScreen& s, const harness::Folder&) {
        if (s.screen_text().find(text) == std::string::npos) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "the screen shows \"" << text << "\"";
    };
}

testing::AssertionResult still_running(const PtyScreen& s, const harness::Folder&) {
    if (!s.exit_status()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "ended: " << s.exit_status()->describe();
}

// So many bells at most, or exactly, as soon as the step's screen has come.
Check at_most_bells(int count) {
    return [count](const PtyScreen& s, const harness::Folder&) {
        if (s.bell_count() <= count) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << s.bell_count() << " bells";
    };
}
Check then_bells(int count) {
    return [count](const PtyScreen& s, const harness::Folder&) {
        if (s.bell_count() == count) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << s.bell_count() << " bells, not " << count;
    };
}

// Ctrl-A: a key that the prompt takes and that changes nothing on it.
std::string ignored_keys(std::size_t count) {
    return std::string(count, '\x01');
}

// The prompt's row with this many characters typed.
std::string prompt_with(int characters) {
    return "Password>" + std::string(static_cast<std::size_t>(characters), '*') + "_";
}

// After a wrong password: the pause shown, then over at once on the saver's clock, moved on
// while it lasts (with `on_clock` false, waited out on the real one).
std::vector<Step> the_pause(bool on_clock = true) {
    return {{.rows = {shows(24, "(wait ")}},
            {.rows = {reads(24, "Password>_")}, .clock_step = on_clock ? 1s : 0s, .timeout = 40s}};
}

std::function<void(PtyScreen&)> send_signals(std::vector<int> signals) {
    return [signals](PtyScreen& s) {
        for (const int sig : signals) {
            s.send_signal(sig);
        }
    };
}

// The command line the process list shows for the saver.
testing::AssertionResult password_not_in_the_process_list(const PtyScreen& s,
                                                          const harness::Folder&) {
    std::ifstream cmdline("/proc/" + std::to_string(s.pid()) + "/cmdline");
    const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text.find("-k") == std::string::npos || text.find("hidden") != std::string::npos) {
        return testing::AssertionFailure()
               << "the process list shows " << testing::PrintToString(text);
    }
    return testing::AssertionSuccess();
}

// A terminal that cannot move its cursor: refused at once, whatever the lock asked for,
// with nothing written to it and its modes as they were.
Script refused_on_a_dumb_terminal(const char* name, std::vector<std::string> args) {
    return {name,
            std::move(args),
            {},
            {{.exit = 1,
              .rows = {begins(1, "saver: the terminal cannot move its cursor (TERM=dumb)")},
              .modes_untouched = true,
              .also = output_lacks("\x1b")}},
            {},
            {{"TERM", "dumb"}}};
}

// A mouse report or a terminal's answer that comes in two pieces far apart (over a slow link)
// never puts its tail into the prompt: the right password then ends the lock at once. The
// first piece is read alone, and the second comes far behind it on the saver's clock.
Script split_in_time(const char* name, std::string first, std::string second, std::string then) {
    return {name,
            {"-kpw"},
            {},
            {has_started,
             {.keys = std::move(first)},
             {.act = [](PtyScreen& s) { s.drain_for(100ms); },
              .clock_move = 500ms,
              .keys = second + then,
              .exit = 0,
              .bells = 0}}};
}

// The animation on black whatever the terminal's own colours: every cell, the figures' and
// the prompt's too, reads back black, and the figures keep their colours. Leaving, the
// attributes are the terminal's own again before its screen comes back (or, without an
// alternate screen, before the screen is cleared).
Script on_a_black_screen(const char* name, const char* term) {
    return {name,
            {"-kpw"},
            {},
            {has_started,
             {.keys = "p",
              .rows = {shows(24, prompt_with(1))},
              .until = figures(20, 1, 23),
              .background = 0,
              .also =
                  [](const PtyScreen& s, const harness::Folder&) {
                      return testing::AssertionResult(shows_white_star(s)) << "no white star";
                  }},
             ends("w\r", 0, {.background = -1})},
            {},
            {{"TERM", term}}};
}

std::string guesses(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "guess" + std::to_string(i) + "\r";
    }
    return text;
}

const Script scripts[] = {
    // The star and its wanderers on the alternate screen, the cursor hidden, until a key.
    // The wanderers' first glyph is the CP932 byte A5h, "･" on a UTF-8 terminal.
    {"StarOnTheAlternateScreenUntilAKey",
     {},
     {},
     {started_with({.alternate_screen = true, .cursor_visible = false}),
      {.until = anywhere("\uff65")},
      ends("q", 0)}},
    // A terminal without an alternate screen (the Linux console): the screen is cleared when
    // the saver leaves, and the shell's prompt comes at the top instead of in its middle.
    {"WithoutAnAlternateScreenItLeavesTheCursorHome",
     {},
     {},
     {started_with({.alternate_screen = false, .cursor_visible = false}),
      ends("q", 0,
           {.cursor = harness::Position{1, 1},
            .also =
                [](const PtyScreen& s, const harness::Folder& folder) {
                    if (auto lacks = output_lacks("\x1b[?1049")(s, folder); !lacks) {
                        return lacks;
                    }
                    return testing::AssertionResult(s.screen_text() == std::string(24, '\n'))
                           << "the screen is not clear";
                }})},
     {},
     {{"TERM", "linux"}}},
    refused_on_a_dumb_terminal("ATerminalThatCannotMoveItsCursorIsRefused", {}),
    refused_on_a_dumb_terminal("ATerminalThatCannotMoveItsCursorIsRefusedForALock", {"-kpw"}),
    refused_on_a_dumb_terminal("ATerminalThatCannotMoveItsCursorIsRefusedForAQuestion", {"-k"}),
    // The mouse option keeps the keys working.
    {"AnArrowKeyEndsItToo", {"-m"}, {}, {has_started, ends(std::string(keys::up), 0)}},
    // A wrong password beeps, and the prompt says how long it takes no keys; the right one
    // in small letters ends the lock.
    {"WrongPasswordBeepsAndRightOneInSmallLettersEnds",
     {"-k", "Secret"},
     {},
     harness::joined({{has_started,
                       {.keys = "sec", .rows = {shows(24, prompt_with(3))}},
                       {.keys = "x\r",
                        .rows = {shows(24, "Password>_  (wait 1 s)")},
                        .bells = 1,
                        .also = then_reads({{24, "Password>_  (wait 1 s)"}})}},
                      the_pause(),
                      {ends("secret\r", 0)}})},
    // A paste of guesses gets one answer: after the first wrong line the keys are dropped for
    // a while, so the rest of the paste never reaches the prompt. The pause is waited out on
    // the real clock: the rest of the paste is read and dropped while the pause lasts, and a
    // clock moved on at once could end it before the saver has read that far.
    {"APasteOfGuessesIsAnsweredByOnePause",
     {"-kright"},
     {},
     {has_started,
      {.keys = guesses(200),
       .until = Awaited{"a bell", [](const PtyScreen& s) { return s.bell_count() >= 1; }}},
      the_pause(false)[0],
      {.rows = {reads(24, "Password>_")}, .timeout = 40s, .also = at_most_bells(3)},
      ends("right\r", 0)}},
    // A paste far beyond the 48 keys that wait for the checks gives one beep, however many of
    // its keys are dropped; a later paste that overflows the queue again gives one more. The
    // last key of each paste that shows on the prompt lies well inside the 48: once it
    // shows, the whole paste has long been read, and every beep it was to give has been
    // given.
    {"ARunOfDroppedKeysBeepsOnce",
     {"-kpw"},
     {},
     {has_started,
      {.keys = std::string(16, 'z') + ignored_keys(31) + "\x7f" + ignored_keys(4000),
       .rows = {shows(24, prompt_with(16))}},
      {.rows = {shows(24, prompt_with(15))}, .also = then_bells(1)},
      {.keys = std::string(15, '\x7f') + ignored_keys(16) + "q" + ignored_keys(4000),
       .rows = {shows(24, prompt_with(0))}},
      {.rows = {shows(24, prompt_with(1))}, .also = then_bells(2)}}},
    // Ctrl-C, Ctrl-\, Ctrl-Z, an arrow, a function key, an X10 and an SGR mouse report and a
    // terminal's answer: not one of them is kept; the signals of those keys end nothing; a
    // paste longer than the prompt keeps 16 characters of it.
    {"LockIgnoresSignalKeysArrowsAndLongPastes",
     {"-kab"},
     {},
     harness::joined({{has_started,
                       {.keys = "a", .rows = {shows(24, prompt_with(1))}},
                       {.keys = std::string(keys::ctrl_c) + "\x1c\x1a" + std::string(keys::left) +
                                std::string(keys::f5) + "\x1b[M#!!" + keys::mouse_sgr(0, 3, 4) +
                                "\x1b]11;rgb:0000/0000/0000\x07"
                                "b",
                        .rows = {shows(24, prompt_with(2))}},
                       {.act = send_signals({SIGINT, SIGQUIT, SIGTSTP}),
                        .keys = std::string(2, '\x7f'),
                        .rows = {shows(24, prompt_with(0))}},
                       {.keys = std::string(17, 'z'),
                        .rows = {shows(24, prompt_with(16))},
                        .also = still_running},
                       {.keys = "\r"}},
                      the_pause(),
                      {ends("AB\r", 0)}})},
    {"PasswordLeavesTheProcessList",
     {"-k", "hidden-word"},
     {},
     {started_with({.also = password_not_in_the_process_list}), ends("hidden-word\r", 0)}},
    {"MouseMovementEndsItWithTheMouseOption",
     {"-m"},
     {},
     {has_started,
      {.output = "\x1b[?1003h\x1b[?1006h"},
      ends(keys::mouse_sgr(35, 10, 5), 0, {.output = "\x1b[?1006l\x1b[?1003l"})}},
    {"MouseMovementUnderLockShowsThePrompt",
     {"-m", "-kpw"},
     {},
     {has_started,
      {.keys = keys::mouse_sgr(35, 10, 5), .rows = {shows(24, "Password>_")}},
      ends(keys::mouse_sgr(35, 11, 5) + "pw\r", 0)}},
    // The terminal gone (a window closed) ends the saver.
    {"AHangUpEndsIt",
     {"-kpw"},
     {},
     {has_started, {.act = [](PtyScreen& s) { s.hang_up(); }, .killed_by = SIGHUP}}},
    // A resize is followed: the prompt moves to the new last row of the area, and the figures
    // come inside the new area instead of piling up on the terminal's last row.
    {"FollowsAResize",
     {"-kpw"},
     {},
     {has_started,
      {.keys = "p", .rows = {shows(24, prompt_with(1))}, .until = figures(20, 1, 23)},
      {.act = [](PtyScreen& s) { s.resize(40, 12); },
       .rows = {shows(11, prompt_with(1))},
       .until = figures(15, 1, 10),
       .also = then_reads({{11, prompt_with(1)}, {12, ""}})},
      {.act = [](PtyScreen& s) { s.resize(80, 25); }, .rows = {shows(24, prompt_with(1))}},
      ends("w\r", 0)}},
    // A lone final -k asks for the password twice without echo, and again when the two
    // differ.
    {"ALoneFinalKeyOptionAsksForThePasswordTwice",
     {"-k"},
     {},
     {{.until = anywhere("Password:")},
      {.keys = "one\r", .until = anywhere("Again:")},
      {.keys = "two\r",
       .until = anywhere("The two passwords differ; try again."),
       .also = screen_lacks("one")},
      {.keys = "Tiger\r", .rows = {shows(5, "Again:")}},
      started_with({.keys = "Tiger\r"}),
      {.keys = "q", .rows = {shows(24, prompt_with(1))}},
      ends("\btiger\r", 0)}},
    // An empty answer runs without a lock; the lone final -k is the last word, over a
    // password before it. Ctrl-C at the question gives up.
    {"AnEmptyAnswerRunsWithoutLock",
     {"-k"},
     {},
     {{.until = anywhere("Password:")},
      {.keys = "\r", .output = "No password: the screen is not locked."},
      has_started,
      ends("q", 0)}},
    {"AnEmptyAnswerToALoneFinalKeyOptionRunsWithoutLock",
     {"-kfoo", "-k"},
     {},
     {{.until = anywhere("Password:")},
      {.keys = "\r", .output = "No password: the screen is not locked."},
      has_started,
      ends("q", 0)}},
    {"CtrlCAtTheQuestionGivesUp",
     {"-k"},
     {},
     {{.until = anywhere("Password:")},
      ends(std::string(keys::ctrl_c), 1, {.until = anywhere("no password given; not started.")})}},
    // An ESC alone is nothing, and a key typed well after it is a key.
    split_in_time("AnSgrMouseReportSplitInTimeNeverReachesThePrompt", "\x1b[<35;10;5", "M", "pw\r"),
    split_in_time("AnX10MouseReportSplitInTimeNeverReachesThePrompt", "\x1b[M", "#!!", "pw\r"),
    split_in_time("AColourAnswerSplitInTimeNeverReachesThePrompt", "\x1b]11;rgb:0000/00",
                  "00/0000\x07", "pw\r"),
    split_in_time("AReportCutBehindItsEscNeverReachesThePrompt", "\x1b", "[<35;10;5M", "pw\r"),
    split_in_time("AnEscAloneIsNothingAtThePrompt", "\x1b", "", "pw\r"),
    split_in_time("AKeyWellAfterAnEscIsAKey", "\x1b", "p", "w\r"),
    // The password question of a lone -k keeps the same rule.
    {"AReportSplitInTimeNeverReachesThePasswordQuestion",
     {"-k"},
     {},
     {{.until = anywhere("Password:")},
      {.keys = "\x1b[<35;10;5"},
      {.act = [](PtyScreen& s) { s.drain_for(100ms); },
       .clock_move = 500ms,
       .keys = "Mpw\r",
       .until = anywhere("Again:")},
      started_with({.keys = "pw\r"}),
      ends("pw\r", 0)}},
    on_a_black_screen("TheAnimationRunsOnABlackScreen", "xterm-256color"),
    on_a_black_screen("TheAnimationRunsOnABlackScreenOfTheLinuxConsole", "linux"),
};

class SaverScripts : public ::testing::TestWithParam<Script> {};

TEST_P(SaverScripts, RunAsWritten) {
    harness::ProgramFolder program(SAVER_PATH, "saver_e2e");
    EXPECT_TRUE(harness::run_script(program, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(SaverProgram, SaverScripts, ::testing::ValuesIn(scripts),
                         [](const auto& info) { return std::string(info.param.name); });

// What a saver that has ended leaves of the mouse and of the terminal's exclusive use: no
// mouse reports, and a device that anyone may open again (a non-root open of a terminal held
// exclusively fails with EBUSY; root's succeeds, and TIOCGEXCL tells).
testing::AssertionResult mouse_and_terminal_let_go(const PtyScreen& s, const harness::Folder&) {
    if (s.mouse_reporting()) {
        return testing::AssertionFailure() << "the mouse is still reported";
    }
    const std::string path = s.terminal_path();
    const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return testing::AssertionFailure() << path << " cannot be opened: " << std::strerror(errno)
                                           << (errno == EBUSY ? " (held for exclusive use)" : "");
    }
    int exclusive = 0;
    if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0 || exclusive != 0) {
        return testing::AssertionFailure() << path << " is still held for exclusive use";
    }
    return testing::AssertionSuccess();
}

// Every signal whose default action ends a program and that the saver does not ignore (as it
// ignores SIGINT, SIGQUIT and SIGPIPE): the ones that end it and the ones that would dump a
// core, sent from outside, and the real-time ones at both ends of their range.
std::vector<int> signals_that_end_a_program() {
    return {SIGHUP, SIGTERM,   SIGUSR1, SIGUSR2,  SIGALRM,      SIGVTALRM, SIGPROF, SIGIO,
            SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ,  SIGSYS,       SIGTRAP,   SIGILL,  SIGABRT,
            SIGBUS, SIGFPE,    SIGSEGV, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
}

// The signal sent to the saver (the process that its user started), on a terminal.
struct EndingSignal {
    int number;
    const char* term;
    std::vector<std::string> args;
};

// The signal's name without "SIG" (the real-time ones counted from SIGRTMIN) and the kind of
// run: HUP_LockedOnXterm, RTMIN_1_OnTheLinuxConsole.
std::string row_name(const EndingSignal& row) {
    const std::string name = row.number >= SIGRTMIN
                                 ? "RTMIN_" + std::to_string(row.number - SIGRTMIN)
                                 : sigabbrev_np(row.number);
    return name + (std::string_view(row.term) == "linux" ? "_OnTheLinuxConsole" : "_LockedOnXterm");
}

void PrintTo(const EndingSignal& row, std::ostream* os) {
    *os << row_name(row);
}

// Each signal twice. A lock (its two processes: the first passes the signal on to the lock,
// which gives the terminal back) on a terminal with an alternate screen. And the saver alone
// in one process, where a signal it failed to catch would end it with the terminal as it had
// it (in a lock the kernel's hang-up of the terminal, when the first process ends, would end
// the lock the right way anyway), on the Linux console, which has no alternate screen: there
// the saver itself must show the cursor again and reset the attributes before it clears the
// screen (leaving an alternate screen brings back what was saved on entering it).
std::vector<EndingSignal> ending_signal_rows() {
    std::vector<EndingSignal> rows;
    for (const int sig : signals_that_end_a_program()) {
        rows.push_back({sig, "xterm-256color", {"-m", "-kpw"}});
        rows.push_back({sig, "linux", {"-m"}});
    }
    return rows;
}

class SaverEndingSignals : public ::testing::TestWithParam<EndingSignal> {};

// The terminal given back first, the saver ending by the signal: the modes, the normal
// screen, the cursor shown, the attributes the terminal's own (every cell cleared on them),
// the mouse tracking off, the terminal's exclusive use let go.
TEST_P(SaverEndingSignals, GiveTheTerminalBackFirst) {
    const EndingSignal& row = GetParam();
    const Step signalled = {.act = [&row](PtyScreen& s) { s.send_signal(row.number); },
                            .killed_by = row.number,
                            .output = "\x1b[?1006l\x1b[?1003l",
                            .alternate_screen = false,
                            .cursor_visible = true,
                            .background = -1,
                            .modes_untouched = true,
                            .also = mouse_and_terminal_let_go};
    harness::ProgramFolder program(SAVER_PATH, "saver_signal");
    EXPECT_TRUE(harness::run_script(
        program, {"", row.args, {}, {has_started, signalled}, {}, {{"TERM", row.term}}}));
}

INSTANTIATE_TEST_SUITE_P(SaverProgram, SaverEndingSignals,
                         ::testing::ValuesIn(ending_signal_rows()),
                         [](const auto& info) { return row_name(info.param); });

// ---- the terminal arranged otherwise: no room, its rights, its streams, none at all ----

// The task stacks take several MiB of address space; when they cannot be had, nothing is
// animated and the saver says so instead of ending as if all went well.
TEST(SaverProgram, NoRoomForTheTaskStacksIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
    long peak_kib = 0;
    {
        auto pty = start_saver({});
        ASSERT_TRUE(started(*pty));
        peak_kib = virtual_peak_kib(pty->pid());
        pty->send("q");
        ASSERT_TRUE(pty->exits_with(0));
    }
    ASSERT_GT(peak_kib, 0);
    // Everything but about half of the 8 MiB block of stacks.
    const rlim_t limit = static_cast<rlim_t>(peak_kib - 4096) * 1024;
    PtyScreen pty([limit] {
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        char* argv[] = {const_cast<char*>("saver"), nullptr};
        ::execv(SAVER_PATH, argv);
        return 127;
    });
    EXPECT_TRUE(pty.exits_with(1));
    EXPECT_TRUE(pty.wait_for_text("no room for the task stacks"));
    EXPECT_FALSE(pty.alternate_screen());
#endif
}

// Standard input and standard error elsewhere: the saver still covers its terminal and
// takes its keys there.
TEST(SaverProgram, DrawsAndReadsOnItsTerminalWhateverItsStreamsAre) {
    termios before = untouched_modes();
    PtyScreen pty([] {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDERR_FILENO);
        return exec_saver({"-kpw"});
    });
    ASSERT_TRUE(started(pty));
    EXPECT_TRUE(pty.alternate_screen());
    pty.send("p");
    ASSERT_TRUE(pty.wait_for_text(24, "Password>*_"));
    pty.send("w\r");
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_TRUE(restored(pty, before));
}

TEST(SaverProgram, WithoutATerminalItSaysSoAndFails) {
    const std::vector<std::string> cases[] = {{}, {"-kpw"}, {"-k"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ScratchDirectory scratch("saver_no_terminal");
        std::vector<std::string> command = {"-w", SAVER_PATH};
        command.insert(command.end(), args.begin(), args.end());
        ProgramOutcome r = run_without_terminal("/usr/bin/setsid", "setsid", command,
                                                scratch.path() / "out", scratch.path() / "err");
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, ::testing::StartsWith("saver: no terminal"));
    }
}

// A terminal that other users may read hands them what is typed there: no lock on it. The
// device is found whatever the standard streams are (/dev/tty itself is open to everyone).
TEST(SaverProgram, ATerminalOthersCanReadIsRefusedForALock) {
    struct Case {
        std::vector<std::string> args;
        bool streams_elsewhere;
        bool refused;
    };
    const Case cases[] = {
        {{"-kpw"}, false, true},
        {{"-k"}, false, true},
        {{"-kpw"}, true, true},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.streams_elsewhere ? " /dev/null" : ""));
        PtyScreen pty([c] {
            if (::fchmod(STDIN_FILENO, 0644) != 0) {
                return 126;
            }
            if (c.streams_elsewhere) {
                // The terminal stays open behind another descriptor, or the pty would read as
                // closed.
                if (::dup(STDIN_FILENO) < 0) {
                    return 126;
                }
                const int null = ::open("/dev/null", O_RDWR);
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                    ::dup2(null, fd);
                }
            }
            return exec_saver(c.args);
        });
        if (!c.refused) {
            ASSERT_TRUE(started(pty));
            pty.send("q");
            EXPECT_TRUE(pty.exits_with(0));
            continue;
        }
        EXPECT_TRUE(pty.exits_with(1));
        EXPECT_TRUE(pty.wait_for_text("saver: other users can read /dev/pts/"));
        EXPECT_TRUE(pty.wait_for_text("(mode 0644)"));
        EXPECT_TRUE(pty.wait_for_text("Make it private first: chmod go-r /dev/pts/"));
        EXPECT_THAT(pty.screen_text(), Not(HasSubstr("Password")));
        EXPECT_FALSE(pty.alternate_screen());
    }
}

// After su the terminal still belongs to the user before, who can read what is typed there:
// no lock on it, whatever kind; without a lock the saver runs.
TEST(SaverProgram, ATerminalOfAnotherUserIsRefusedForALock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs a terminal of another user, which needs root";
    }
    const std::vector<std::string> cases[] = {{"-kpw"}, {"-k"}, {"--login"}, {}};
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        PtyScreen pty([args] {
            if (::setresgid(other_user, other_user, other_user) != 0 ||
                ::setresuid(other_user, other_user, other_user) != 0) {
                return 126;
            }
            return exec_saver(args);
        });
        if (args.empty()) {
            ASSERT_TRUE(started(pty));
            pty.send("q");
            EXPECT_TRUE(pty.exits_with(0));
            continue;
        }
        EXPECT_TRUE(pty.exits_with(1));
        EXPECT_TRUE(pty.wait_for_text("saver: /dev/pts/"));
        EXPECT_TRUE(pty.wait_for_text("belongs to root, who could take the password typed there;"));
        EXPECT_FALSE(pty.alternate_screen());
    }
}

// ---- another program at the terminal: its modes, echo from outside, the lock killed ----

// A process of the test's own (a tracer, a watcher) that is killed and reaped with its scope,
// and reports on a pipe.
class Helper {
  public:
    explicit Helper(const std::function<int(int report_fd)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::_exit(body(fds[1]));
        }
        ::close(fds[1]);
        report_fd_ = fds[0];
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_fd_ >= 0) {
            ::close(report_fd_);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // A line of the report (without its end); "" at the end of the report, or when none
    // comes within the harness's timeout.
    std::string line() {
        std::string text;
        char c = 0;
        pollfd p{report_fd_, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(harness::default_timeout.count())) > 0 &&
               ::read(report_fd_, &c, 1) == 1 && c != '\n') {
            text += c;
        }
        return text;
    }
    // The status it ended with.
    int status() {
        int status = 0;
        const pid_t pid = std::exchange(pid_, -1);
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

  private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
};

void say_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(fd, line.data(), line.size());
}

// Another program that had the terminal open before the lock puts it back into line mode
// with echo; Ctrl-D then reads as 0 bytes. Neither ends the lock: the next pass takes raw
// mode back.
TEST(SaverProgram, ModesChangedFromOutsideAreTakenBackAndCtrlDIsNoEnd) {
    termios before = untouched_modes();
    PtyScreen pty([] { return announce_terminal_then_exec_saver({"-kpw"}); });
    const FileDescriptor held = open_terminal_then_start(pty);
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(started(pty));
    termios sane = before;
    ASSERT_EQ(::tcsetattr(held.get(), TCSANOW, &sane), 0);
    pty.send(keys::ctrl_d);
    ASSERT_TRUE(pty.wait_until(
        [](const PtyScreen& p) { return (p.terminal_modes().c_lflag & (ICANON | ECHO)) == 0; },
        harness::default_timeout, "raw mode again"));
    pty.send("p");
    ASSERT_TRUE(pty.wait_for_text(24, "Password>*_"));
    pty.send("w\r");
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_TRUE(restored(pty, before));
}

// A program that had the terminal open before the question switches echo and line mode on
// while the question waits: the question takes its modes back before the first key comes,
// so the password never shows.
TEST(SaverProgram, ThePasswordQuestionKeepsEchoOff) {
    PtyScreen pty([] { return announce_terminal_then_exec_saver({"-k"}); });
    const FileDescriptor held = open_terminal_then_start(pty);
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(pty.wait_for_text("Password:"));
    switch_echo_on(held.get());
    auto raw = [](const PtyScreen& p) {
        return (p.terminal_modes().c_lflag & (ICANON | ECHO)) == 0;
    };
    ASSERT_TRUE(pty.wait_until(raw, harness::default_timeout, "echo off again"));
    pty.send("Tiger\r");
    ASSERT_TRUE(pty.wait_for_text("Again:"));
    switch_echo_on(held.get());
    ASSERT_TRUE(pty.wait_until(raw, harness::default_timeout, "echo off again"));
    pty.send("Tiger\r");
    ASSERT_TRUE(started(pty));
    EXPECT_THAT(pty.output(), Not(HasSubstr("Tiger")));
    pty.send("tiger\r");
    EXPECT_TRUE(pty.exits_with(0));
}

// A program of the saver's user that keeps opening the terminal to switch echo on (stty -F
// in a loop) while the password is asked for and typed at the lock: the saver holds the
// terminal for itself, so no open gets through once the question has begun, and nothing
// typed shows. (An open from before that may still switch echo on once; the saver takes
// its modes back, and the test types only then.)
TEST(SaverProgram, EchoSwitchedOnFromOutsideNeverShowsWhatIsTyped) {
    PtyScreen pty(
        [] { return become_the_saver_user() ? announce_terminal_then_exec_saver({"-k"}) : 126; });
    const std::string tty = announced(pty, "tty");
    ASSERT_THAT(tty, ::testing::StartsWith("/dev/"));
    const pid_t saver = pty.pid();
    Helper switcher([tty, saver](int report) {
        if (::geteuid() == 0 && (::setresgid(other_user, other_user, other_user) != 0 ||
                                 ::setresuid(other_user, other_user, other_user) != 0)) {
            return 3;
        }
        long refused = 0;
        bool switching = false;
        while (::kill(saver, 0) == 0) {
            const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                switch_echo_on(fd);
                ::close(fd);
                if (!std::exchange(switching, true)) {
                    say_line(report, "switching");
                }
            } else if (errno == EBUSY && ++refused == 1) {
                say_line(report, "refused");
            }
        }
        say_line(report, std::to_string(refused) + " opens refused");
        return 0;
    });
    // Before the saver holds the terminal, the switcher gets in.
    ASSERT_EQ(switcher.line(), "switching");
    pty.send("\n");
    const std::size_t from = pty.output().size();
    const std::string secret = "zqxjvk";  // no letter of the saver's own output
    const auto type_slowly = [&pty](const std::string& keys) {
        for (const char c : keys) {
            pty.send(std::string(1, c));
            pty.pump();
        }
    };
    ASSERT_TRUE(pty.wait_for_text("Password:"));
    ASSERT_EQ(switcher.line(), "refused");
    ASSERT_TRUE(pty.wait_until(
        [](const PtyScreen& p) { return (p.terminal_modes().c_lflag & (ICANON | ECHO)) == 0; },
        harness::default_timeout, "echo off again"));
    type_slowly(secret + "\r");
    ASSERT_TRUE(pty.wait_for_text("Again:"));
    type_slowly(secret + "\r");
    ASSERT_TRUE(started(pty));
    type_slowly(secret + "\r");
    ASSERT_TRUE(pty.exits_with(0));
    const std::string shown = pty.output_since(from);
    EXPECT_EQ(shown.find_first_of(secret), std::string::npos)
        << "echoed: " << shown.substr(shown.find_first_of(secret), 16);
    const std::string refused = switcher.line();
    EXPECT_THAT(refused, ::testing::EndsWith(" opens refused"));
    EXPECT_GT(std::atol(refused.c_str()), 0);
}

// A lock killed outright (SIGKILL) cannot give the terminal back itself: the process that
// waited for it does, lets go of the terminal's exclusive use, and ends the same way.
TEST(SaverProgram, ALockKilledOutrightLeavesTheTerminalAsItWas) {
    termios before = untouched_modes();
    PtyScreen pty([] { return announce_terminal_then_exec_saver({"-m", "-kpw"}); });
    const FileDescriptor held = open_terminal_then_start(pty);
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(started(pty));
    int exclusive = 0;
    ASSERT_EQ(::ioctl(held.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the lock does not hold its terminal for itself";
    const pid_t lock = harness::child_of(pty.pid());
    ASSERT_GT(lock, 0);
    ASSERT_EQ(::kill(lock, SIGKILL), 0);
    ASSERT_TRUE(pty.killed_by(SIGKILL));
    EXPECT_TRUE(restored(pty, before));
    EXPECT_THAT(pty.output(), HasSubstr("\x1b[?1006l\x1b[?1003l"));
    ASSERT_EQ(::ioctl(held.get(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
}

// ---- under a shell's job control: stop signals, the background ----

// For a job-control shell in small: the saver as its foreground job, in a process group of
// its own (one that stop signals do stop), announced as "[job PID]". -1 when it cannot start.
pid_t start_foreground_job(std::vector<std::string> args) {
    int go[2];
    if (::pipe(go) != 0) {
        return -1;
    }
    const pid_t job = ::fork();
    if (job == 0) {
        ::setpgid(0, 0);
        char c = 0;
        (void)!::read(go[0], &c, 1);
        ::signal(SIGTSTP, SIG_DFL);
        ::signal(SIGTTIN, SIG_DFL);
        ::signal(SIGTTOU, SIG_DFL);
        ::_exit(exec_saver(std::move(args)));
    }
    ::setpgid(job, job);
    ::tcsetpgrp(STDIN_FILENO, job);
    std::printf("[job %d]\r\n", static_cast<int>(job));
    std::fflush(stdout);
    (void)!::write(go[1], "g", 1);
    return job;
}

int job_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A job-control shell in small: runs the saver as its foreground job and ends with the
// job's status, or prints "stopped" and takes the terminal back when the job stopped.
int run_as_foreground_job(std::vector<std::string> args) {
    const pid_t job = start_foreground_job(std::move(args));
    if (job < 0) {
        return 126;
    }
    int status = 0;
    while (::waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    if (WIFSTOPPED(status)) {
        std::printf("stopped\r\n");
        ::kill(job, SIGKILL);
        return 3;
    }
    return job_status(status);
}

// In a process group with a parent shell a stop signal would stop the lock and give the
// shell the terminal; the saver ignores them.
TEST(SaverProgram, StopSignalsFromOutsideDoNotStopTheLock) {
    termios before = untouched_modes();
    PtyScreen pty([] { return run_as_foreground_job({"-kpw"}); });
    const pid_t job = std::atoi(announced(pty, "job").c_str());
    ASSERT_GT(job, 0);
    ASSERT_TRUE(started(pty));
    for (const int sig : {SIGTTOU, SIGTTIN, SIGTSTP}) {
        ASSERT_EQ(::kill(job, sig), 0);
    }
    pty.send("p");
    ASSERT_TRUE(pty.wait_for_text(24, "Password>*_"));
    pty.send("w\r");
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_TRUE(restored(pty, before));
}

// A job-control shell in small, as the user of bg and fg sees it: runs the saver as its
// foreground job; when the job stops, it takes the terminal back with its own modes, prints
// "$ bg" and continues the job in the background; a line "fg" typed then gives the job the
// terminal again and continues it. Ends with the job's status.
int run_job_through_bg_and_fg(std::vector<std::string> args) {
    termios shell_modes{};
    ::tcgetattr(STDIN_FILENO, &shell_modes);
    ::signal(SIGTTOU, SIG_IGN);
    const pid_t job = start_foreground_job(std::move(args));
    if (job < 0) {
        return 126;
    }
    for (;;) {
        int status = 0;
        while (::waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (!WIFSTOPPED(status)) {
            return job_status(status);
        }
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &shell_modes);
        std::printf("$ bg\r\n");
        std::fflush(stdout);
        ::kill(job, SIGCONT);
        char line[16] = {};
        if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "fg", 2) != 0) {
            ::kill(job, SIGKILL);
            return 4;
        }
        ::tcsetpgrp(STDIN_FILENO, job);
        ::kill(job, SIGCONT);
    }
}

// Stopped and sent to the background, the lock leaves the terminal to the shell: it draws
// nothing, takes no raw mode and reads nothing (a read would fail), and stays locked; back in
// the foreground it takes its modes back and draws its screen anew.
TEST(SaverProgram, InTheBackgroundItLeavesTheTerminalAlone) {
    termios before = untouched_modes();
    PtyScreen pty([] { return run_job_through_bg_and_fg({"-kpw"}); });
    const pid_t job = std::atoi(announced(pty, "job").c_str());
    ASSERT_GT(job, 0);
    ASSERT_TRUE(started(pty));
    ASSERT_EQ(::kill(job, SIGSTOP), 0);
    ASSERT_TRUE(pty.wait_for_text("$ bg"));
    const std::size_t offset = pty.output().size();
    // Several passes of the animation.
    pty.drain_for(400ms);
    EXPECT_EQ(pty.output_since(offset), "");
    EXPECT_TRUE(harness::same_modes(before, pty.terminal_modes()));
    pty.send("fg\r");
    ASSERT_TRUE(pty.wait_until(
        [](const PtyScreen& p) { return (p.terminal_modes().c_lflag & (ICANON | ECHO)) == 0; },
        harness::default_timeout, "raw mode again"));
    ASSERT_TRUE(pty.wait_until(
        [](const PtyScreen& p) {
            return shows_white_star(p) && p.screen_text().find("$ bg") == std::string::npos;
        },
        harness::default_timeout, "the screen drawn anew"));
    EXPECT_FALSE(pty.exit_status().has_value());
    pty.send("p");
    ASSERT_TRUE(pty.wait_for_text(24, "Password>*_"));
    pty.send("w\r");
    EXPECT_TRUE(pty.exits_with(0));
    EXPECT_TRUE(restored(pty, before));
}

// ---- the key queue: a paste beyond what it holds ----

// Keys that a paste brings beyond what the checks hold are dropped with a beep, so that the
// owner's own keys after it are read at once, however long the paste was.
TEST(SaverProgram, ALargePasteDoesNotHoldBackTheOwnersKeys) {
    auto pty = start_saver({"-kpw"});
    ASSERT_TRUE(started(*pty));
    pty->send(std::string(10000, 'z'));
    ASSERT_TRUE(pty->wait_for_text(24, "Password>" + std::string(16, '*') + "_"));
    ASSERT_TRUE(pty->wait_until([](const PtyScreen& p) { return p.bell_count() >= 1; }));
    // Backspace until one is taken (one typed while the queue is still full is dropped too),
    // then the rest.
    auto stars = [](const PtyScreen& p) {
        const std::string row = p.row_text(24);
        return static_cast<int>(row.find_first_not_of('*', 9)) - 9;
    };
    const auto give_up = std::chrono::steady_clock::now() + harness::default_timeout;
    while (stars(*pty) == 16 && std::chrono::steady_clock::now() < give_up) {
        pty->send(keys::backspace);
        pty->wait_until([&](const PtyScreen& p) { return stars(p) < 16; }, 100ms, "a backspace");
    }
    ASSERT_LT(stars(*pty), 16) << "the keys behind the paste were never read";
    pty->send(std::string(static_cast<std::size_t>(stars(*pty)), '\x7f'));
    ASSERT_TRUE(pty->wait_for_text(24, "Password>_"));
    pty->send("pw\r");
    EXPECT_TRUE(pty->exits_with(0));
}

// ---- what is typed stays the user's: the memory around and at the end of a lock ----

// A crash while the password is held leaves no core file, however large the limit was.
TEST(SaverProgram, ACrashWithAPasswordLeavesNoCoreFile) {
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max == 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "core files are forbidden here anyway";
    }
    termios before = untouched_modes();
    ScratchDirectory scratch("saver_core");
    harness::Options options;
    options.working_directory = scratch.path().string();
    PtyScreen pty(
        [] {
            rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
                ::getrlimit(RLIMIT_CORE, &unlimited);
                unlimited.rlim_cur = unlimited.rlim_max;
                ::setrlimit(RLIMIT_CORE, &unlimited);
            }
            return exec_saver({"-k", "hidden-word"});
        },
        options);
    ASSERT_TRUE(started(pty));
    pty.send_signal(SIGSEGV);
    ASSERT_TRUE(pty.killed_by(SIGSEGV));
    EXPECT_TRUE(restored(pty, before));
    for (const auto& [name, bytes] : directory_contents(scratch.path())) {
        EXPECT_EQ(bytes.find("hidden-word"), std::string::npos) << name << " holds the password";
    }
}

// While the password is held, not even a process of the same user may trace the saver (and
// so read its memory): neither the lock's process nor the one that waits for it.
TEST(SaverProgram, ALockCannotBeTracedByItsOwnUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the saver as another user, which needs root";
    }
    PtyScreen pty([] { return become_the_saver_user() ? exec_saver({"-kpw"}) : 126; });
    ASSERT_TRUE(started(pty));
    const pid_t lock = harness::child_of(pty.pid());
    ASSERT_GT(lock, 0);
    for (const pid_t target : {pty.pid(), lock}) {
        const pid_t tracer = ::fork();
        if (tracer == 0) {
            if (::setresgid(other_user, other_user, other_user) != 0 ||
                ::setresuid(other_user, other_user, other_user) != 0) {
                ::_exit(3);
            }
            if (::ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0) {
                ::_exit(0);
            }
            ::_exit(errno == EPERM ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << "the tracer of the same user ended with " << status << " (0: it could attach to "
            << (target == lock ? "the lock" : "its parent") << ")";
    }
    pty.send("pw\r");
    EXPECT_TRUE(pty.exits_with(0));
}

// Where the secrets lie in the memory of pid, or "" when nowhere.
std::string secrets_in_memory(pid_t pid, int mem_fd, const std::vector<std::string>& secrets) {
    std::string found;
    for (const std::string& secret : secrets) {
        const std::string where = harness::find_in_memory(pid, mem_fd, secret);
        if (!where.empty()) {
            found += "\"" + secret + "\" " + where + "; ";
        }
    }
    return found;
}

const std::string password = "Qz7wombat";

// Unlocked after a word typed and erased and a wrong guess, so that typed keys of every kind
// went through the saver.
void type_erase_guess_and_unlock(PtyScreen& pty, ClockShift& clock) {
    pty.send("Zebra");
    ASSERT_TRUE(pty.wait_for_text(24, "Password>*****_"));
    pty.send(std::string(5, '\x7f'));
    ASSERT_TRUE(pty.wait_for_text(24, "Password>_"));
    pty.send("wrongguess\r");
    ASSERT_TRUE(wait_out_the_pause(pty, &clock));
    pty.send(password + "\r");
    EXPECT_TRUE(pty.exits_with(0));
}

// The password question answered, with a word typed and erased by Ctrl-U before it.
void answer_the_question(PtyScreen& pty) {
    ASSERT_TRUE(pty.wait_for_text("Password:"));
    pty.send("Erased1x" + std::string(keys::ctrl('u')) + password + "\r");
    ASSERT_TRUE(pty.wait_for_text("Again:"));
    pty.send(password + "\r");
}

// The lock's process of a saver started in the harness (the child of the one started), once
// it is there; -1 when it does not come.
[[maybe_unused]] pid_t lock_process_of(PtyScreen& pty) {
    pid_t lock = -1;
    pty.wait_until([&](const PtyScreen& p) { return (lock = harness::child_of(p.pid())) > 0; },
                   harness::default_timeout, "the lock's process");
    return lock;
}

// A root tracer that stops `saver` at its very end (PTRACE_O_TRACEEXIT: after its last line
// has run, its memory still whole) and reports "clean" or where the secrets lie in it.
// Reports "attached" first.
[[maybe_unused]] std::function<int(int)> search_at_the_exit(pid_t saver,
                                                            std::vector<std::string> secrets) {
    return [saver, secrets](int report) {
        if (::ptrace(PTRACE_SEIZE, saver, nullptr, PTRACE_O_TRACEEXIT) != 0) {
            say_line(report, std::string("cannot trace: ") + std::strerror(errno));
            return 2;
        }
        say_line(report, "attached");
        for (;;) {
            int status = 0;
            if (::waitpid(saver, &status, __WALL) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                say_line(report, "lost the saver");
                return 2;
            }
            if (!WIFSTOPPED(status)) {
                say_line(report, "the saver ended without its exit stop");
                return 2;
            }
            if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                const int mem = ::open(("/proc/" + std::to_string(saver) + "/mem").c_str(),
                                       O_RDONLY | O_CLOEXEC);
                const std::string found =
                    mem < 0 ? "cannot open its memory" : secrets_in_memory(saver, mem, secrets);
                say_line(report, found.empty() ? "clean" : found);
                ::ptrace(PTRACE_DETACH, saver, nullptr, nullptr);
                return 0;
            }
            // Stops for signals pass the signal on (a group stop is none).
            const int signal = (status >> 16) != 0 ? 0 : WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, saver, nullptr, signal);
        }
    };
}

// At its very end the lock's memory holds no key that was typed: not the password asked for
// and typed twice, nor the one typed to unlock, nor a wrong guess, nor a word erased; nor,
// with --login, what went to PAM.
TEST(SaverSecrets, NoTypedKeyIsLeftInTheMemoryAtTheEnd) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow and quarantine are beyond reading whole";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of an undumpable process needs root";
    }
    for (const bool login : {false, true}) {
        SCOPED_TRACE(login ? "--login" : "-k");
        if (login && !harness::PamService::unavailable().empty()) {
            continue;
        }
        ClockShift clock;
        const harness::PamService pam(password);
        harness::Options options = on_clock(clock);
        pam.add_to(options);
        auto pty = start_saver({login ? "--login" : "-k"}, options);
        const pid_t lock = lock_process_of(*pty);
        ASSERT_GT(lock, 0);
        Helper tracer(search_at_the_exit(lock, {password, "Zebra", "wrongguess", "Erased1x"}));
        ASSERT_EQ(tracer.line(), "attached");
        if (!login) {
            answer_the_question(*pty);
        }
        ASSERT_TRUE(started(*pty));
        type_erase_guess_and_unlock(*pty, clock);
        EXPECT_EQ(tracer.line(), "clean");
        EXPECT_EQ(tracer.status(), 0);
    }
#endif
}

// While a password is held, the pages with the password and the typed keys are locked in
// memory, out of swap: the lock's process has pages locked, and where its memory can be read
// (as root) every copy of the password and of the keys typed at the prompt lies on one.
TEST(SaverSecrets, ThePasswordAndTheTypedKeysLieOnLockedPages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer makes mlock do nothing";
#else
    rlimit memlock{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    if (::geteuid() != 0 && memlock.rlim_cur < 64 * 1024) {
        GTEST_SKIP() << "RLIMIT_MEMLOCK (" << memlock.rlim_cur
                     << " bytes) leaves no room for the saver's locked pages";
    }
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "-k" : "-k PASSWORD");
        ClockShift clock;
        auto pty = start_saver(
            asked ? std::vector<std::string>{"-k"} : std::vector<std::string>{"-k", password},
            on_clock(clock));
        if (asked) {
            answer_the_question(*pty);
        }
        ASSERT_TRUE(started(*pty));
        const std::string typed = "Zebra7x";
        pty->send(typed);
        ASSERT_TRUE(pty->wait_for_text(24, "Password>*******_"));
        const pid_t lock = harness::child_of(pty->pid());
        ASSERT_GT(lock, 0);
        EXPECT_GT(harness::locked_kib(lock), 0) << "VmLck of the lock's process";
        if (::geteuid() == 0) {
            const FileDescriptor mem(
                ::open(("/proc/" + std::to_string(lock) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(mem.valid()) << std::strerror(errno);
            for (const std::string& secret : {password, typed}) {
                const auto places = harness::secret_places(lock, mem.get(), secret);
                EXPECT_FALSE(places.empty()) << "\"" << secret << "\" is nowhere to be found";
                for (const harness::SecretPlace& place : places) {
                    EXPECT_TRUE(place.locked)
                        << "\"" << secret << "\" " << place.where << ", not locked";
                }
            }
        }
        pty->send(std::string(typed.size(), '\x7f') + password + "\r");
        EXPECT_TRUE(pty->exits_with(0));
    }
#endif
}

// Ended by SIGTERM (the owner's kill, or a window closed) at the prompt, with a word half
// typed, the lock leaves the same way: nothing typed is left at its end.
TEST(SaverSecrets, ASignalAtThePromptLeavesNoTypedKey) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow and quarantine are beyond reading whole";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reading the memory of an undumpable process needs root";
    }
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        termios before = untouched_modes();
        ClockShift clock;
        auto pty = start_saver({"-k"}, on_clock(clock));
        const pid_t lock = lock_process_of(*pty);
        ASSERT_GT(lock, 0);
        Helper tracer(search_at_the_exit(lock, {password, "wrongguess", "Halfway"}));
        ASSERT_EQ(tracer.line(), "attached");
        answer_the_question(*pty);
        ASSERT_TRUE(started(*pty));
        pty->send("wrongguess\r");
        ASSERT_TRUE(wait_out_the_pause(*pty, &clock));
        pty->send("Halfway");
        ASSERT_TRUE(pty->wait_for_text(24, "Password>*******_"));
        pty->send_signal(sig);
        EXPECT_EQ(tracer.line(), "clean");
        EXPECT_TRUE(pty->killed_by(sig));
        EXPECT_TRUE(restored(*pty, before));
    }
#endif
}

// In a child of the harness, as the saver's user (become_the_saver_user): the saver started
// traced, so that it stops at its exec, where a program of the same user may still open its
// memory and its map; then let go, or (stay_attached) traced on. Its memory is searched for
// the secrets again and again until it has ended; then "[hits none]" or where they lay, and
// the saver's status.
int watch_from_the_start(std::vector<std::string> args, std::vector<std::string> secrets,
                         bool stay_attached = false) {
    if (!become_the_saver_user()) {
        return 126;
    }
    // A change of user makes a process undumpable; a program started as that user is not.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const pid_t saver = ::fork();
    if (saver == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::_exit(exec_saver(std::move(args)));
    }
    int status = 0;
    if (::waitpid(saver, &status, 0) != saver || !WIFSTOPPED(status)) {
        return 125;
    }
    const std::string proc = "/proc/" + std::to_string(saver);
    const FileDescriptor mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor maps(::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mem.valid() || !maps.valid()) {
        std::printf("[hits cannot open the memory]\r\n");
        return 124;
    }
    if (!stay_attached) {
        ::ptrace(PTRACE_DETACH, saver, nullptr, nullptr);
    } else {
        ::ptrace(PTRACE_CONT, saver, nullptr, nullptr);
    }
    std::string hits;
    long searches = 0;
    for (;;) {
        const pid_t ended = ::waitpid(saver, &status, WNOHANG);
        if (ended == saver && WIFSTOPPED(status)) {
            ::ptrace(PTRACE_CONT, saver, nullptr,
                     WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status));
            continue;
        }
        if (ended == saver) {
            break;
        }
        for (const std::string& secret : secrets) {
            if (hits.find("\"" + secret + "\"") != std::string::npos) {
                continue;
            }
            const std::string where = harness::find_in_memory_of(maps.get(), mem.get(), secret);
            if (!where.empty()) {
                hits += "\"" + secret + "\" " + where + "; ";
            }
        }
        ++searches;
        // The watcher's own pace: a search is a few milliseconds.
        ::usleep(10000);
    }
    std::printf("[hits %s]\r\n[searches %ld]\r\n", hits.empty() ? "none" : hits.c_str(), searches);
    std::fflush(stdout);
    return job_status(status);
}

// A program of the saver's user that catches the saver at its very start (stopped at its
// exec, before the saver could make itself untraceable) and keeps its memory open finds
// nothing typed there, through the question and the whole lock: the keys only ever reach
// the lock's own process, which nobody could open.
TEST(SaverSecrets, AWatcherFromTheStartFindsNoTypedKey) {
    ClockShift clock;
    PtyScreen pty(
        [] {
            return watch_from_the_start({"-k"}, {password, "Zebra", "wrongguess", "Erased1x"});
        },
        on_clock(clock));
    answer_the_question(pty);
    ASSERT_TRUE(started(pty));
    type_erase_guess_and_unlock(pty, clock);
    EXPECT_EQ(announced(pty, "hits"), "none");
    EXPECT_GT(std::atoi(announced(pty, "searches").c_str()), 0);
}

// A tracer that attached before the saver could bar it (here from its exec on) stays
// attached; the saver finds it and runs no lock.
TEST(SaverSecrets, ASaverTracedFromItsStartRunsNoLock) {
    PtyScreen pty([] { return watch_from_the_start({"-kpw"}, {}, /*stay_attached=*/true); });
    EXPECT_TRUE(pty.exits_with(1));
    EXPECT_TRUE(pty.wait_for_text("traces the saver and could read what is typed; not locked."));
    EXPECT_FALSE(pty.alternate_screen());
}

// A watcher of the saver's own user that keeps opening /proc/PID/mem from before the unlock
// until the saver is gone never gets in: the process stays undumpable to its end.
TEST(SaverSecrets, NoWatcherOfTheSameUserGetsInAroundTheUnlock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs the saver and its watcher as another user, which needs root";
    }
    int scope = 0;
    std::ifstream("/proc/sys/kernel/yama/ptrace_scope") >> scope;
    if (scope > 0) {
        GTEST_SKIP() << "ptrace_scope " << scope
                     << ": the kernel lets a watcher that is not the saver's parent in nowhere";
    }
    constexpr uid_t other = 65534;
    harness::Options options;
    // The leak check at the end of a sanitized build makes the process dumpable for its own
    // tracer thread.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    ClockShift clock;
    clock.add_to(options);
    PtyScreen pty(
        [] {
            if (::fchown(STDIN_FILENO, other, other) != 0 ||
                ::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) {
                return 126;
            }
            return exec_saver({"-k", password});
        },
        options);
    ASSERT_TRUE(started(pty));
    const pid_t saver = pty.pid();
    Helper watcher([saver](int report) {
        if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) {
            say_line(report, "cannot become the saver's user");
            return 2;
        }
        // A change of user makes a process undumpable; a program started as that user is not.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        // First a process of the same user that holds nothing back: the kernel must let the
        // watcher in there, or the watch proves nothing.
        const pid_t plain = ::fork();
        if (plain == 0) {
            ::pause();
            ::_exit(0);
        }
        const int plain_mem =
            ::open(("/proc/" + std::to_string(plain) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        ::kill(plain, SIGKILL);
        ::waitpid(plain, nullptr, 0);
        if (plain_mem < 0) {
            say_line(report, "forbidden");
            return 3;
        }
        ::close(plain_mem);
        say_line(report, "watching");
        const std::string mem_path = "/proc/" + std::to_string(saver) + "/mem";
        int opens = 0;
        std::string found;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (::kill(saver, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
            const int mem = ::open(mem_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (mem >= 0) {
                ++opens;
                if (found.empty()) {
                    found = secrets_in_memory(saver, mem, {password, "Zebra", "wrongguess"});
                }
                ::close(mem);
            }
        }
        say_line(report, std::to_string(opens) + " opens" + (found.empty() ? "" : ": " + found));
        return 0;
    });
    const std::string first = watcher.line();
    if (first == "forbidden") {
        GTEST_SKIP() << "the kernel lets no process read another's memory here";
    }
    ASSERT_EQ(first, "watching");
    type_erase_guess_and_unlock(pty, clock);
    EXPECT_EQ(watcher.line(), "0 opens");
    EXPECT_EQ(watcher.status(), 0);
}

// ---- saver --login: the login password, through PAM ----

// The saver's options for a lock on the login password of a PAM service of the test's own.
harness::Options with_pam(const harness::PamService& pam, const ClockShift& clock) {
    harness::Options options = on_clock(clock);
    pam.add_to(options);
    return options;
}

// "saver --login" locks at once, without a question, and ends on the login password of its
// user, checked through PAM, longer than 16 characters as it may be; a wrong one beeps and
// pauses as ever.
TEST(SaverLogin, EndsOnTheLoginPasswordThroughPam) {
    if (const std::string why = harness::PamService::unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string login_password = "Long-login-pass-20ch";
    const harness::PamService pam(login_password);
    ClockShift clock;
    auto pty = start_saver({"--login"}, with_pam(pam, clock));
    ASSERT_TRUE(started(*pty));
    EXPECT_THAT(pty->output(), Not(HasSubstr("Password:")));
    pty->send("Long-login-pass-20\r");
    ASSERT_TRUE(pty->wait_until([](const PtyScreen& p) { return p.bell_count() == 1; }));
    ASSERT_TRUE(wait_out_the_pause(*pty, &clock));
    pty->send(login_password);
    ASSERT_TRUE(pty->wait_for_text(24, "Password>" + std::string(20, '*') + "_"));
    pty->send("\r");
    EXPECT_TRUE(pty->exits_with(0));
    EXPECT_EQ(pty->bell_count(), 1);
}

// A PAM that cannot check a password is found at the start, with its reason and status 1,
// rather than a lock that nothing ends.
TEST(SaverLogin, APamThatCannotWorkIsSaidAtTheStart) {
    if (const std::string why = harness::PamService::unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    struct Case {
        harness::PamService::Broken broken;
        const char* reason;
    };
    const Case cases[] = {
        {harness::PamService::Broken::module_missing, "(Module is unknown)"},
        {harness::PamService::Broken::no_service, "(Critical error - immediate abort)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const harness::PamService pam(c.broken);
        ClockShift clock;
        auto pty = start_saver({"--login"}, with_pam(pam, clock));
        EXPECT_TRUE(pty->exits_with(1));
        EXPECT_TRUE(pty->wait_for_text("saver: PAM cannot check the login password"));
        EXPECT_TRUE(pty->wait_for_text(c.reason));
        EXPECT_FALSE(pty->alternate_screen());
        EXPECT_TRUE(harness::same_modes(untouched_modes(), pty->terminal_modes()));
    }
}

// tmux's lock as README shows it: the saver as its lock command, after ten idle minutes or on
// a key. It covers the client's terminal, and the login password gives the session back.
TEST(SaverLogin, LocksATmuxSession) {
    if (const std::string why = harness::PamService::unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const char* const tmux = "/usr/bin/tmux";
    if (::access(tmux, X_OK) != 0) {
        GTEST_SKIP() << "tmux is not installed (tools/install-deps.sh installs it)";
    }
    const harness::PamService pam(password);
    ClockShift clock;
    ScratchDirectory folder("saver_tmux");
    // A socket's path holds at most 107 bytes, which a long TMPDIR goes beyond: the server's
    // socket stands in a folder of its own under /tmp.
    char socket_folder[] = "/tmp/zk-tmux-XXXXXX";
    ASSERT_NE(::mkdtemp(socket_folder), nullptr) << std::strerror(errno);
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() { std::filesystem::remove_all(path); }
    } remove_socket_folder{socket_folder};
    const std::string socket = std::string(socket_folder) + "/socket";
    const std::string lines = std::string("set -g lock-command '") + SAVER_PATH +
                              " --login'\n"
                              "set -g lock-after-time 600\n"
                              "bind X lock-session\n";
    // The test types faster than a person: without this tmux takes C-b X for a paste, which
    // runs no key binding.
    // A user such as nobody has no login shell for the session's command to run in.
    write_file(folder.path() / "tmux.conf",
               lines + "set -g assume-paste-time 0\nset -g default-shell /bin/sh\n");
    // The server goes on by itself; it is ended with the test, whatever happens.
    struct EndServer {
        std::string socket;
        ~EndServer() {
            (void)!std::system(("tmux -S '" + socket + "' kill-server 2>/dev/null").c_str());
        }
    } end_server{socket};
    harness::Options options = with_pam(pam, clock);
    options.unset_env = {"TMUX"};
    PtyScreen pty(harness::Program{tmux,
                                   {"-S", socket, "-f", (folder.path() / "tmux.conf").string(),
                                    "new-session", "echo session-shown; exec cat"},
                                   "tmux"},
                  options);
    ASSERT_TRUE(pty.wait_for_text("session-shown"));
    pty.send("\x02X");  // C-b X
    ASSERT_TRUE(started(pty));
    EXPECT_FALSE(pty.wait_for_text("session-shown", 100ms));
    pty.send("wrong\r");
    ASSERT_TRUE(wait_out_the_pause(pty, &clock));
    pty.send(password + "\r");
    ASSERT_TRUE(pty.wait_until(
        [](const PtyScreen& p) {
            return p.screen_text().find("session-shown") != std::string::npos &&
                   !shows_white_star(p);
        },
        harness::default_timeout, "the session again"));
}

}  // namespace
}  // namespace zk
