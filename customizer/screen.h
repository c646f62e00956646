// The console layer of ZKCUSTOM: the output primitives, the key primitives, the standard
// header of every screen and the reading of one key command. They work on current_console().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

// "--- ZKCUSTOM/FM 1.00d", a blank and dashes up to column 79, then a line end.
extern const std::string_view banner_line;
// 79 dashes without a line end.
extern const std::string_view rule_line;

// The path of the settings file being edited, in the file system's bytes. Set by main
// before the first screen; draw_header shows it on row 3.
extern std::string settings_path;

void clear_screen();                            // "\x1b[2J", then home (xterm stays put)
void move_cursor(int column, int row);          // "\x1b[row;colH" then "\x1b[0m"
void move_cursor_reverse(int column, int row);  // move_cursor, then "\x1b[7m"

std::uint8_t read_key();
bool key_waiting();
void flush_keys();

// Rows 1 to 3: banner, caption (CP932), the rule with the settings path framed by blanks,
// its last character in column 77. A caption wider than 79 columns shows its head, a path
// wider than 76 columns its tail.
void draw_header(std::string_view caption);

// Waits for a key and returns its command: a-z as A-Z; 1Dh, 1Eh, 0Bh give "B" ("P" with
// the paging modifier), 1Ch, 1Fh, 0Ah "F" ("N"); an ESC with more bytes waiting behind it
// is dropped with them and the wait goes on.
std::uint8_t read_command();

}  // namespace zk
