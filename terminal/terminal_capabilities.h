// What differs between terminals, from TERM's terminfo entry (libtinfo); without an entry,
// today's xterm sequences stand in.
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

// `term` is TERM's value (null or empty when unset). "dumb" never moves its cursor, even
// without an entry; an unknown name that starts with "xterm" has the mouse.
TerminalCapabilities terminal_capabilities(const char* term);

// What a full-screen program says when it refuses such a terminal.
std::string cannot_move_cursor_message(std::string_view program_name, const char* term);

}  // namespace zk
