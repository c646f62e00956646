// The console layer of ZKCUSTOM: the screen that every menu and text screen is drawn on, with
// the output primitives, the key primitives, the standard header of every screen and the
// reading of one key command.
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

// The console that the customizer draws on, and the path of the settings file being edited
// (in the file system's bytes), which every header shows.
class Screen {
  public:
    Screen(Console& console, std::string settings_path)
        : console_(console), settings_path_(std::move(settings_path)) {}

    Console& console() { return console_; }
    const std::string& settings_path() const { return settings_path_; }

    void clear_screen();  // "\x1b[2J", then home (xterm stays put)
    // Before a screen is drawn anew on request (Ctrl-L, a new window size, a return from a
    // stop): puts right the modes another program may have left (terminal_put_right).
    void put_terminal_right();
    void move_cursor(int column, int row);          // "\x1b[row;colH" then "\x1b[0m"
    void move_cursor_reverse(int column, int row);  // move_cursor, then "\x1b[7m"

    std::uint8_t read_key();
    bool key_waiting();
    void flush_keys();

    // Rows 1 to 3: banner, caption (CP932), the rule with the settings path framed by blanks,
    // its last character in column 77. A caption wider than 79 columns shows its head, a path
    // wider than 76 columns its tail.
    void draw_header(std::string_view caption);

    // Waits for a key and returns its command: a-z as A-Z; Left, Up and Ctrl-K give "B" ("P"
    // with the paging modifier), Right, Down and Ctrl-J "F" ("N"); an ESC with more bytes
    // waiting behind it is dropped with them and the wait goes on.
    std::uint8_t read_command();
    // The same, or a mouse report when one comes first.
    MenuInput read_menu_input();

    // The terminal reports a mouse: the menus switch its reports on through `modes` while
    // they wait (MenuMouse), so that it is off again on every way out as the modes are.
    void use_mouse(TerminalModes& modes) { mouse_modes_ = &modes; }

    // CP932 text, converted for the terminal; bytes as they are (escape sequences, paths).
    void write_text(std::string_view cp932);
    void write_bytes(std::string_view raw);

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
