// What differs between terminals, as the terminfo entry of TERM tells it (ncurses' libtinfo):
// whether the cursor can be moved at all, the alternate screen, hiding and showing the
// cursor, and whether mouse tracking can be asked for. Where terminfo has no entry for the
// terminal, today's xterm sequences stand in.
#pragma once

#include <string>
#include <string_view>

namespace zk {

struct TerminalCapabilities {
    bool moves_cursor = true;          // cup: a full screen can be drawn
    std::string alternate_screen_on;   // smcup; empty when the terminal has none
    std::string alternate_screen_off;  // rmcup
    std::string cursor_hidden;         // civis; empty when the cursor cannot be hidden
    std::string cursor_shown;          // cnorm
    bool mouse = false;                // kmous: the terminal reports the mouse

    // An xterm as the programs have always written to it.
    static TerminalCapabilities xterm();
};

// The capabilities of the terminal named `term` (the value of TERM; null or empty when it
// is not set). "dumb" cannot move its cursor even where terminfo has no entry for it; a
// terminal without an entry gets xterm's sequences, and the mouse when its name starts with
// "xterm".
TerminalCapabilities terminal_capabilities(const char* term);

// "<program>: the terminal cannot move its cursor (TERM=<term>); ..." for a full-screen
// program that refuses it.
std::string cannot_move_cursor_message(std::string_view program_name, const char* term);

}  // namespace zk
