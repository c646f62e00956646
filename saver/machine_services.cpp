#include "saver/machine_services.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "terminal/escape_sequences.h"

namespace zk {

namespace {

constexpr int max_columns = 255;
constexpr int max_rows = 29;

bool is_main_button(int button) {
    return button == 0;
}

bool is_other_button(int button) {
    return button == 1 || button == 2;
}

}  // namespace

void MouseReports::take(const MouseEvent& event) {
    x_ = static_cast<unsigned>(event.x);
    y_ = static_cast<unsigned>(event.y);
    // A first event other than motion gives the position to measure movement from, so mouse_poll
    // does not take it for a movement. Once an event has been seen, motion included, no start is
    // set again.
    if (!seen_ && event.action != MouseAction::motion) {
        start_ = std::pair{x_, y_};
    }
    seen_ = true;
    if (event.action == MouseAction::press) {
        PressRecord* record = nullptr;
        if (is_main_button(event.button)) {
            main_down_ = true;
            record = &main_press_;
        } else if (is_other_button(event.button)) {
            other_down_ = true;
            record = &other_press_;
        }
        if (record) {
            *record = {record->count + 1, x_, y_};
        }
    } else if (event.action == MouseAction::release) {
        // Button 3 in a release is the older xterm report that does not say which button went up,
        // so it releases both kinds.
        if (is_main_button(event.button) || event.button == 3) {
            main_down_ = false;
        }
        if (is_other_button(event.button) || event.button == 3) {
            other_down_ = false;
        }
    }
}

MouseReports::PressRecord MouseReports::take_press(bool main_button) {
    PressRecord& record = main_button ? main_press_ : other_press_;
    return std::exchange(record, PressRecord{});
}

std::optional<std::pair<unsigned, unsigned>> MouseReports::take_start_position() {
    return std::exchange(start_, std::nullopt);
}

bool mouse_available(int input_fd, int output_fd, const TerminalCapabilities& terminal) {
    return isatty(input_fd) && isatty(output_fd) && terminal.mouse;
}

Console saver_console(int input_fd, int output_fd, bool lock) {
    return Console(ConsoleOptions{.input_fd = input_fd,
                                  .output_fd = output_fd,
                                  .key_mode = KeyMode::saver,
                                  .empty_read_ends_input = false,
                                  .sequence_hold =
                                      lock ? sequence_hold_for_lock : std::chrono::milliseconds(0),
                                  .key_capacity = waiting_key_limit,
                                  .drop_keys_beyond = true},
                   TerminalEncoding::from_locale());
}

namespace {

// The controlling terminal's device number, field 7 (tty_nr) of /proc/self/stat.
std::optional<dev_t> controlling_terminal_number() {
    std::FILE* file = std::fopen("/proc/self/stat", "re");
    if (!file) {
        return std::nullopt;
    }
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // The fields after the command name, which is in parentheses and may hold anything.
    const char* close = std::strrchr(text, ')');
    unsigned long long number = 0;
    // Behind the name come state, parent, group and session, which are skipped, and then tty_nr; 0
    // there means no controlling terminal.
    if (length == 0 || !close || std::sscanf(close + 1, " %*c %*d %*d %*d %llu", &number) != 1 ||
        number == 0) {
        return std::nullopt;
    }
    // The kernel packs the major number in bits 8 to 19 and the minor in bits 0 to 7 and 20 to 31.
    // 34817 is 0x8801: major 136, minor 1, which is /dev/pts/1.
    const unsigned major = static_cast<unsigned>((number >> 8) & 0xFFF);
    const unsigned minor = static_cast<unsigned>((number & 0xFF) | ((number >> 12) & 0xFFF00));
    return makedev(major, minor);
}

std::optional<TerminalDevice> device_in(const std::string& folder, dev_t number) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return std::nullopt;
    }
    std::optional<TerminalDevice> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = folder + "/" + entry->d_name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
            status.st_rdev == number) {
            found = TerminalDevice{path, status.st_mode, status.st_uid};
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

std::optional<TerminalDevice> controlling_terminal_device() {
    const std::optional<dev_t> number = controlling_terminal_number();
    if (!number) {
        return std::nullopt;
    }
    // A standard stream on the terminal names it at once.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat status {};
        const char* name = ::isatty(fd) ? ::ttyname(fd) : nullptr;
        if (name && ::stat(name, &status) == 0 && S_ISCHR(status.st_mode) &&
            status.st_rdev == *number) {
            return TerminalDevice{name, status.st_mode, status.st_uid};
        }
    }
    for (const char* folder : {"/dev/pts", "/dev"}) {
        if (auto device = device_in(folder, *number)) {
            return device;
        }
    }
    return std::nullopt;
}

bool readable_by_others(const TerminalDevice& device) {
    return (device.mode & (S_IRGRP | S_IROTH)) != 0;
}

ExclusiveTerminal::ExclusiveTerminal(int fd) : fd_(fd) {
    take();
}

ExclusiveTerminal::~ExclusiveTerminal() {
    let_go();
}

void ExclusiveTerminal::take() {
    held_ = held_ || ::ioctl(fd_, TIOCEXCL) == 0;
}

void ExclusiveTerminal::let_go() {
    if (held_)
        ::ioctl(fd_, TIOCNXCL);
    held_ = false;
}

ScreenSize query_screen_size(int input_fd, int output_fd) {
    std::optional<WindowSize> size = window_size(output_fd);
    if (!size)
        size = window_size(input_fd);
    if (!size)
        size = WindowSize{80, 25};
    // One row fewer than the window, then the limits: 80 by 25 gives 80 by 24, and 300 by 60 gives
    // 255 by 29.
    return {std::min(size->columns, max_columns), std::min(size->rows - 1, max_rows)};
}

Guards::Guards(int input_fd, int output_fd) : modes_(input_fd, output_fd, SignalPolicy::saver) {
    modes_.enter_raw_mode(/*keep_signals=*/false);
    // Text still buffered goes out to the real stdout before descriptor 1 is turned to /dev/null.
    // From then on the animation needs another descriptor for its output, or it would vanish too.
    std::fflush(stdout);
    saved_output_handle_.reset(dup(STDOUT_FILENO));
    const FileDescriptor null_handle(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_handle.valid())
        dup2(null_handle.get(), STDOUT_FILENO);
}

Guards::~Guards() {
    if (saved_output_handle_.valid()) {
        // Flushed before the switch back, so that text printed meanwhile ends in /dev/null and not
        // on the user's screen.
        std::fflush(stdout);
        dup2(saved_output_handle_.get(), STDOUT_FILENO);
    }
}

MouseTracking::MouseTracking(Console& console, Guards& guards, const TerminalCapabilities& terminal)
    : console_(console), modes_(guards.modes()) {
    present_ = mouse_available(console.input_fd(), console.output_fd(), terminal);
    if (present_) {
        modes_.push_sequence(mouse_tracking_on, mouse_tracking_off);
    }
    mouse_poll();
}

MouseTracking::~MouseTracking() {
    if (!present_) {
        return;
    }
    console_.flush();
    modes_.pop();
}

void MouseTracking::take_reports() {
    std::vector<MouseEvent> events = console_.take_buffered_mouse_events();
    if (present_) {
        for (const MouseEvent& event : events) {
            reports_.take(event);
        }
    }
}

// Reduces the reports since the last poll to a position, moved_ and mouse_held_. While a button is
// down, or the last poll said held, the main button's present state decides and the counted
// presses are dropped. Otherwise a click that began and ended between two polls still shows: one
// main press at (10, 5) gives that position and held, and the next poll finds the button up and
// clears it. Two main presses in one interval give the position but do not count as held.
void MouseTracking::mouse_poll() {
    if (!present_) {
        return;
    }
    take_reports();
    if (auto start = reports_.take_start_position()) {
        mouse_last_x_ = start->first;
        mouse_last_y_ = start->second;
    }
    unsigned x = reports_.x();
    unsigned y = reports_.y();
    bool pressed = false;
    auto main_press = reports_.take_press(true);
    auto other_press = reports_.take_press(false);
    if (reports_.main_down() || reports_.other_down() || mouse_held_) {
        pressed = reports_.main_down();
    } else {
        if (main_press.count != 0) {
            x = main_press.x;
            y = main_press.y;
            pressed = main_press.count == 1;
        }
        if (other_press.count != 0) {
            x = other_press.x;
            y = other_press.y;
        }
    }
    moved_ = x != mouse_last_x_ || y != mouse_last_y_;
    mouse_last_x_ = x;
    mouse_last_y_ = y;
    mouse_held_ = pressed;
}

AnimationScreen::AnimationScreen(Console& console, Guards& guards,
                                 const TerminalCapabilities& terminal)
    : console_(console), modes_(guards.modes()) {
    // The alternate screen first, so that the clearing leaves the user's screen alone; the
    // black comes before the clearing, which fills the screen with it. Its undo clears the
    // screen in the terminal's own colours and puts the cursor home, on every way out (a
    // crash's too), before the shell's screen comes back.
    modes_.push_sequence(terminal.alternate_screen_on, terminal.alternate_screen_off);
    modes_.push_sequence(black_screen_attributes, std::string(normal_attributes) +
                                                      std::string(clear_whole_screen) +
                                                      std::string(cursor_home));
    console_.write_bytes(clear_whole_screen);
    console_.flush();
    modes_.push_sequence(terminal.cursor_hidden, terminal.cursor_shown);
    modes_.enter_raw_mode(/*keep_signals=*/false);
}

AnimationScreen::~AnimationScreen() {
    console_.flush();
    modes_.pop();  // raw mode (the guards' raw mode stays)
    modes_.pop();  // cursor
    modes_.pop();  // attributes, the screen cleared on them
    modes_.pop();  // alternate screen
}

TerminalMachine::TerminalMachine(Console& console, AnimationScreen& screen, MouseTracking* mouse,
                                 ScreenSize size, ExclusiveTerminal* exclusive)
    : console_(console),
      screen_(screen),
      mouse_(mouse),
      screen_size_(size),
      exclusive_(exclusive) {}

void TerminalMachine::mouse_poll() {
    if (mouse_) {
        mouse_->mouse_poll();
    }
}

void TerminalMachine::beep() {
    pass_output_ += bell;
}

std::chrono::milliseconds TerminalMachine::clock_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - start_);
}

std::int32_t TerminalMachine::clock_seconds() {
    using namespace std::chrono;
    // From 1, as 0 means that no prompt waits to be taken away.
    return static_cast<std::int32_t>(duration_cast<seconds>(steady_clock::now() - start_).count()) +
           1;
}

void TerminalMachine::take_mouse_reports() {
    if (mouse_) {
        mouse_->take_reports();
    } else {
        console_.take_buffered_mouse_events();
    }
}

void TerminalMachine::flush() {
    if (!pass_output_.empty()) {
        console_.write_text(pass_output_);
        pass_output_.clear();
    }
    console_.flush();
}

bool TerminalMachine::end_pass(bool wait) {
    if (!console_.in_foreground()) {
        pass_output_.clear();
        if (!wait)
            return !console_.input_ended();
        if (exclusive_)
            exclusive_->let_go();
        console_.wait_for_foreground();
        if (console_.input_ended() || caught_ending_signal() != 0)
            return false;
        if (exclusive_)
            exclusive_->take();
        follow_terminal(/*redraw=*/true);
    }
    flush();
    if (wait) {
        // Late passes are not caught up on: the next one is due a whole interval on.
        next_pass_ = std::max(next_pass_ + pass_interval, std::chrono::steady_clock::now());
        while (std::chrono::steady_clock::now() < next_pass_ && !console_.input_ended() &&
               caught_ending_signal() == 0)
            console_.wait_unread(next_pass_, /*wake_on_input=*/false);
        if (console_.in_foreground()) {
            // Modes changed meanwhile may have echoed the keys that are waiting.
            const bool changed = screen_.take_back_modes();
            console_.read_waiting();
            follow_terminal(changed);
        }
        note_dropped_keys();
        take_mouse_reports();
    }
    return !console_.input_ended() && caught_ending_signal() == 0;
}

void TerminalMachine::note_dropped_keys() {
    const bool dropped = console_.take_dropped_keys() > 0;
    // One beep for a run of passes that drop keys: if passes 3, 4 and 5 do, only 3 beeps, and a
    // pass without drops arms it again.
    if (dropped && !dropping_keys_)
        beep();
    dropping_keys_ = dropped;
}

void TerminalMachine::follow_terminal(bool redraw) {
    const bool changed = screen_.take_back_modes() || redraw;
    const ScreenSize now = query_screen_size(console_.input_fd(), console_.output_fd());
    if (changed || now != screen_size_) {
        screen_size_ = now;
        pass_output_ += black_screen_attributes;
        pass_output_ += clear_whole_screen;
        // A shell or another program may have shown the cursor meanwhile.
        if (changed)
            pass_output_ += cursor_hidden;
        screen_change_ = now;
    }
}

}  // namespace zk
