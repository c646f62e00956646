#include "customizer/screen.h"

#include "terminal/ascii.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "terminal/escape_sequences.h"
#include "terminal/key_codes.h"

namespace zk {

namespace {

std::string make_banner() {
    std::string line = "--- ZKCUSTOM/FM 1.00d ";
    line.append(79 - line.size(), '-');
    return line + "\n";
}

const std::string banner_text = make_banner();
const std::string rule_text(79, '-');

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

const std::string_view banner_line = banner_text;
const std::string_view rule_line = rule_text;
std::string settings_path;

// The DOS console put the cursor home on "\x1b[2J"; an xterm leaves it where it was, so the
// home position is asked for as well.
void clear_screen() {
    Console& console = current_console();
    console.write_bytes(clear_whole_screen);
    console.write_bytes(cursor_home);
}

void move_cursor(int column, int row) {
    current_console().write_bytes(cursor_to(column, row) + std::string(normal_attributes));
}

void move_cursor_reverse(int column, int row) {
    move_cursor(column, row);
    current_console().write_bytes(reverse_video);
}

std::uint8_t read_key() {
    return current_console().read_key();
}
bool key_waiting() {
    return current_console().key_waiting();
}
void flush_keys() {
    current_console().flush_keys();
}

void draw_header(std::string_view caption) {
    Console& console = current_console();
    clear_screen();
    console.write_bytes(banner_line);
    // A caption wider than the row would wrap onto row 3 and push the rule down.
    console.write_text(without_controls(sjis_head_within(caption, 79)));
    console.write_bytes("\n");
    console.write_bytes(rule_line);
    // The path is file-system bytes, measured in columns; a path too wide for the row shows
    // its tail, so the frame stays on row 3.
    const std::string_view path = console.encoding().tail_within(settings_path, 76);
    const int width = console.encoding().display_width(path);
    move_cursor(77 - width, 3);
    console.write_bytes(" ");
    console.write_bytes(path);
    console.write_bytes(" ");
}

std::uint8_t read_command() {
    Console& console = current_console();
    while (true) {
        console.wait_for_key();
        const bool paging = console.paging_modifier();
        const std::uint8_t command = command_of(console.read_key(), paging);
        if (command != key_escape || !console.key_waiting())
            return command;
        if (console.input_ended())
            return command;
        console.flush_keys();
    }
}

}  // namespace zk
