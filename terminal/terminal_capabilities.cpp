#include "terminal/terminal_capabilities.h"

#include <cstring>
#include <optional>

#include "terminal/escape_sequences.h"

// Last: term.h names the capabilities as macros (bell, lines, columns and the like).
#include <curses.h>
#include <term.h>

namespace zk {

namespace {

// A terminfo string without its padding ("$<5>", "$<2*/>"), which only slow terminals of
// old needed; nullopt when the entry lacks it.
std::optional<std::string> string_capability(const char* name) {
    const char* value = ::tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1))
        return std::nullopt;
    std::string out;
    for (const char* p = value; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            if (const char* end = std::strchr(p, '>'); end != nullptr) {
                p = end;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

}  // namespace

TerminalCapabilities TerminalCapabilities::xterm() {
    TerminalCapabilities xterm;
    xterm.alternate_screen_on = zk::alternate_screen_on;
    xterm.alternate_screen_off = zk::alternate_screen_off;
    xterm.cursor_hidden = zk::cursor_hidden;
    xterm.cursor_shown = zk::cursor_shown;
    xterm.mouse = true;
    return xterm;
}

TerminalCapabilities terminal_capabilities(const char* term) {
    const std::string_view name = term != nullptr ? term : "";
    int status = 0;
    TERMINAL* const before = cur_term;
    const int result = name.empty() ? ERR : ::setupterm(term, -1, &status);
    if (result != OK) {
        if (status == 1) {
            // An entry that setupterm refuses: a generic or a hardcopy terminal.
            TerminalCapabilities refused;
            refused.moves_cursor = false;
            return refused;
        }
        TerminalCapabilities fallback = TerminalCapabilities::xterm();
        fallback.moves_cursor = name != "dumb";
        fallback.mouse = name.starts_with("xterm");
        return fallback;
    }
    TerminalCapabilities found;
    found.moves_cursor = string_capability("cup").has_value();
    const auto smcup = string_capability("smcup");
    const auto rmcup = string_capability("rmcup");
    if (smcup && rmcup) {
        found.alternate_screen_on = *smcup;
        found.alternate_screen_off = *rmcup;
    }
    const auto civis = string_capability("civis");
    const auto cnorm = string_capability("cnorm");
    if (civis && cnorm) {
        found.cursor_hidden = *civis;
        found.cursor_shown = *cnorm;
    }
    found.mouse = string_capability("kmous").has_value();
    // The entry is read; nothing of it stays behind.
    ::del_curterm(cur_term);
    ::set_curterm(before);
    return found;
}

std::string cannot_move_cursor_message(std::string_view program_name, const char* term) {
    return std::string(program_name) +
           ": the terminal cannot move its cursor (TERM=" + (term != nullptr ? term : "") +
           "); run it on a terminal that can, such as xterm, or set TERM to its name\n";
}

}  // namespace zk
