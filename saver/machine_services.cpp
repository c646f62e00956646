#include "saver/machine_services.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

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

bool mouse_available(int input_fd, int output_fd) {
    const char* term = std::getenv("TERM");
    bool dumb = term && std::strcmp(term, "dumb") == 0;
    return isatty(input_fd) && isatty(output_fd) && !dumb;
}

ControllingTerminal::ControllingTerminal() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
    }
}

ControllingTerminal::~ControllingTerminal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

TerminalMachine::TerminalMachine(int input_fd, int output_fd)
    : input_fd_(input_fd),
      output_fd_(output_fd),
      console_(ConsoleOptions{.input_fd = input_fd,
                              .output_fd = output_fd,
                              .key_mode = KeyMode::saver,
                              .empty_read_ends_input = false},
               TerminalEncoding::from_locale()) {}

TerminalMachine::~TerminalMachine() {
    console_leave();
    mouse_end();
    remove_guards();
}

void TerminalMachine::install_guards() {
    if (modes_) {
        return;
    }
    modes_ = std::make_unique<TerminalModes>(input_fd_, output_fd_, SignalPolicy::saver);
    modes_->enter_raw_mode(/*keep_signals=*/false);
    std::fflush(stdout);
    saved_output_handle_ = dup(STDOUT_FILENO);
    int null_handle = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_handle >= 0) {
        dup2(null_handle, STDOUT_FILENO);
        close(null_handle);
    }
}

void TerminalMachine::remove_guards() {
    if (!modes_) {
        return;
    }
    if (saved_output_handle_ >= 0) {
        std::fflush(stdout);
        dup2(saved_output_handle_, STDOUT_FILENO);
        close(saved_output_handle_);
        saved_output_handle_ = -1;
    }
    modes_.reset();
}

std::chrono::milliseconds TerminalMachine::clock_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - start_);
}

void TerminalMachine::query_screen_size() {
    winsize size{};
    bool known =
        (ioctl(output_fd_, TIOCGWINSZ, &size) == 0 || ioctl(input_fd_, TIOCGWINSZ, &size) == 0) &&
        size.ws_col > 0 && size.ws_row > 0;
    if (!known) {
        size.ws_col = 80;
        size.ws_row = 25;
    }
    screen_cols = std::min<int>(size.ws_col, max_columns);
    screen_rows = std::min<int>(size.ws_row - 1, max_rows);
}

void TerminalMachine::console_enter() {
    if (console_entered_ || !modes_) {
        return;
    }
    console_entered_ = true;
    // The alternate screen first, so that the clearing leaves the user's screen alone.
    modes_->push_sequence(alternate_screen_on, alternate_screen_off);
    console_.write_bytes(clear_whole_screen);
    console_.flush();
    modes_->push_sequence(cursor_hidden, cursor_shown);
    modes_->enter_raw_mode(/*keep_signals=*/false);
}

void TerminalMachine::console_leave() {
    if (!console_entered_) {
        return;
    }
    console_entered_ = false;
    pass_output_.clear();
    console_.write_bytes(clear_whole_screen);
    console_.flush();
    modes_->pop();  // raw mode (the guards' raw mode stays)
    modes_->pop();  // cursor
    modes_->pop();  // alternate screen
}

void TerminalMachine::beep(int /*n*/) {
    if (sound_flags & sound_beep_on) {
        pass_output_ += '\a';
    }
}

void TerminalMachine::mouse_start() {
    if (!(mouse_flags & mouse_present)) {
        return;
    }
    mouse_flags &= static_cast<std::uint8_t>(~mouse_present);
    if (!modes_ || !mouse_available(input_fd_, output_fd_)) {
        return;
    }
    mouse_flags |= mouse_present;
    // The cursor planes of the DOS mouse service have no counterpart on a terminal; the
    // bit still records that the preparation was made.
    mouse_flags |= mouse_prepared;
    modes_->push_sequence(mouse_tracking_on, mouse_tracking_off);
    mouse_tracking_ = true;
    mouse_cursor_switch(0);
}

// The terminal draws its own pointer; there is nothing to show or hide.
void TerminalMachine::mouse_cursor_switch(int /*flag*/) {}

void TerminalMachine::mouse_poll() {
    if (!(mouse_flags & mouse_present)) {
        return;
    }
    take_mouse_reports();
    if (auto start = reports_.take_start_position()) {
        mouse_last_x = start->first;
        mouse_last_y = start->second;
    }
    unsigned x = reports_.x();
    unsigned y = reports_.y();
    bool pressed = false;
    auto main_press = reports_.take_press(true);
    auto other_press = reports_.take_press(false);
    if (reports_.main_down() || reports_.other_down() || mouse_held) {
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
    if (x != mouse_last_x || y != mouse_last_y) {
        mouse_flags |= mouse_moved_bit;
        mouse_last_x = x;
        mouse_last_y = y;
    } else {
        mouse_flags &= static_cast<std::uint8_t>(~mouse_moved_bit);
    }
    mouse_held = pressed;
}

void TerminalMachine::mouse_end() {
    if (!mouse_tracking_) {
        return;
    }
    mouse_tracking_ = false;
    console_.flush();
    modes_->pop();
}

std::int32_t TerminalMachine::clock_seconds() {
    using namespace std::chrono;
    // From 1, as 0 means that no prompt waits to be taken away.
    return static_cast<std::int32_t>(duration_cast<seconds>(steady_clock::now() - start_).count()) +
           1;
}

void TerminalMachine::take_mouse_reports() {
    std::vector<MouseEvent> events = console_.take_buffered_mouse_events();
    if (mouse_tracking_) {
        for (const MouseEvent& event : events) {
            reports_.take(event);
        }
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
    flush();
    if (wait) {
        // Late passes are not caught up on: the next one is due a whole interval on.
        next_pass_ = std::max(next_pass_ + pass_interval, std::chrono::steady_clock::now());
        console_.take_input_until(next_pass_, waiting_key_limit);
        take_mouse_reports();
        follow_terminal();
    }
    return !console_.input_ended();
}

void TerminalMachine::follow_terminal() {
    if (!console_entered_) {
        return;
    }
    bool changed = modes_->take_back_if_changed();
    const ScreenSize before{screen_cols, screen_rows};
    query_screen_size();
    const ScreenSize now{screen_cols, screen_rows};
    if (changed || now != before) {
        pass_output_ += clear_whole_screen;
        screen_change_ = now;
    }
}

}  // namespace zk
