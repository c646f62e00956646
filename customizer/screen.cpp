#include "customizer/screen.h"

#include "terminal/ascii.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "terminal/escape_sequences.h"
#include "terminal/key_codes.h"
#include "terminal/terminal_modes.h"

namespace zk {

namespace {

// A lower-case letter as its upper-case letter, then the translation table.
std::uint8_t command_of(std::uint8_t byte, bool paging) {
    switch (ascii_upper(byte)) {
        case key_left:
        case key_up:
        case key_ctrl_k:
            return paging ? 'P' : 'B';
        case key_right:
        case key_down:
        case key_line_feed:
            return paging ? 'N' : 'F';
        default:
            return ascii_upper(byte);
    }
}

}  // namespace

// The DOS console put the cursor home on "\x1b[2J"; an xterm leaves it where it was, so the
// home position is asked for as well.
void Screen::clear_screen() {
    console_.write_bytes(clear_whole_screen);
    console_.write_bytes(cursor_home);
}

void Screen::put_terminal_right() {
    console_.write_bytes(terminal_put_right);
}

void Screen::move_cursor(int column, int row) {
    console_.write_bytes(cursor_to(column, row) + std::string(normal_attributes));
}

void Screen::move_cursor_reverse(int column, int row) {
    move_cursor(column, row);
    console_.write_bytes(reverse_video);
}

std::uint8_t Screen::read_key() {
    return console_.read_key();
}

bool Screen::key_waiting() {
    return console_.key_waiting();
}

void Screen::flush_keys() {
    console_.flush_keys();
}

void Screen::draw_header(std::string_view caption) {
    clear_screen();
    console_.write_bytes(banner_line);
    // A caption wider than the row would wrap onto row 3 and push the rule down.
    console_.write_text(without_controls(sjis_head_within(caption, 79)));
    console_.write_bytes("\n");
    console_.write_bytes(rule_line);
    // The path is file-system bytes, measured in columns; a path too wide for the row shows
    // its tail, so the frame stays on row 3.
    const std::string_view path = console_.encoding().tail_within(settings_path_, 76);
    const int width = console_.encoding().display_width(path);
    move_cursor(77 - width, 3);
    console_.write_bytes(" ");
    console_.write_bytes(path);
    console_.write_bytes(" ");
}

std::uint8_t Screen::read_command() {
    while (true) {
        const MenuInput input = read_menu_input();
        if (!input.mouse)
            return input.command;
    }
}

MenuInput Screen::read_menu_input() {
    while (true) {
        if (std::optional<MouseEvent> mouse = console_.wait_for_key_or_mouse())
            return {0, *mouse};
        const bool paging = console_.paging_modifier();
        const std::uint8_t command = command_of(console_.read_key(), paging);
        if (command != key_escape || !console_.key_waiting())
            return {command};
        if (console_.input_ended())
            return {command};
        console_.flush_keys();
    }
}

// Switched on and off as a pushed mode, after what is drawn already.
MenuMouse::MenuMouse(Screen& screen) : screen_(screen) {
    if (screen_.mouse_modes_ == nullptr)
        return;
    screen_.console_.flush();
    screen_.mouse_modes_->push_sequence(click_tracking_on, click_tracking_off);
}

MenuMouse::~MenuMouse() {
    if (screen_.mouse_modes_ == nullptr)
        return;
    screen_.console_.flush();
    screen_.mouse_modes_->pop();
}

void Screen::write_text(std::string_view cp932) {
    console_.write_text(cp932);
}

void Screen::write_bytes(std::string_view raw) {
    console_.write_bytes(raw);
}

int Screen::write_bytes_in_rows(std::string_view raw, int column, int row, int last_row) {
    const int columns = 80 - column + 1;
    do {
        std::string_view piece = console_.encoding().head_within(raw, columns);
        // A character wider than the row still goes, so that the rows always move on.
        if (piece.empty())
            piece = raw.substr(0, 1);
        move_cursor(column, row);
        console_.write_bytes(piece);
        raw.remove_prefix(piece.size());
        ++row;
    } while (!raw.empty() && row <= last_row);
    return row;
}

}  // namespace zk
