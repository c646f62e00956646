// The screen that every menu and text screen of ZKCUSTOM is drawn on: the header of every
// screen and the keys read as commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "terminal/key_decoder.h"

namespace zk {

class Console;
class TerminalModes;

// What a menu reads: a command (read_command's), or a mouse report.
struct MenuInput {
    std::uint8_t command = 0;
    std::optional<MouseEvent> mouse{};
};

// "--- ZKCUSTOM/FM 1.00d", a blank and dashes up to column 79, then a line end.
inline constexpr std::string_view banner_line =
    "--- ZKCUSTOM/FM 1.00d ---------------------------------------------------------\n";
// 79 dashes without a line end.
inline constexpr std::string_view rule_line =
    "-------------------------------------------------------------------------------";

// The settings path is in the file system's bytes: every header shows it as it is.
class Screen {
  public:
    Screen(Console& console, std::string settings_path)
        : console_(console), settings_path_(std::move(settings_path)) {}

    Console& console() { return console_; }
    const std::string& settings_path() const { return settings_path_; }

    void clear_screen();  // "\x1b[2J", then home (xterm stays put)
    // Before a screen is drawn anew on request: what another program may have left put right.
    void put_terminal_right();
    void move_cursor(int column, int row);          // "\x1b[row;colH" then "\x1b[0m"
    void move_cursor_reverse(int column, int row);  // move_cursor, then "\x1b[7m"

    std::uint8_t read_key();
    bool key_waiting();
    void flush_keys();

    // Rows 1 to 3, the path ending in column 77. A wide caption shows its head, a wide path its
    // tail (which names the file), so that no row wraps.
    void draw_header(std::string_view caption);

    // A key as the DOS menus took it: letters upper-cased, the cursor keys as B/F (P/N with the
    // paging modifier); an unknown sequence is dropped whole, as its letters would be commands.
    std::uint8_t read_command();
    // The same, or a mouse report when one comes first.
    MenuInput read_menu_input();

    // The menus switch mouse reports on through `modes` while they wait, so that they are off
    // again on every way out.
    void use_mouse(TerminalModes& modes) { mouse_modes_ = &modes; }

    // CP932 text, converted for the terminal; bytes as they are (escape sequences, paths).
    void write_text(std::string_view cp932);
    void write_bytes(std::string_view raw);
    // Bytes as they are in rows of the 80-column screen from (column, row) on, cut at
    // characters, down to row `last_row` at most; the row below the last one written.
    int write_bytes_in_rows(std::string_view raw, int column, int row, int last_row);

  private:
    friend class MenuMouse;
    Console& console_;
    std::string settings_path_;
    TerminalModes* mouse_modes_ = nullptr;
};

// The mouse's reports on for a menu's life, where the screen has a mouse (use_mouse).
class MenuMouse {
  public:
    explicit MenuMouse(Screen& screen);
    ~MenuMouse();
    MenuMouse(const MenuMouse&) = delete;
    MenuMouse& operator=(const MenuMouse&) = delete;

  private:
    Screen& screen_;
};

}  // namespace zk
