// The escape sequences that the programs write: the customizer's screens and line editor,
// the saver's figures and prompt.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// CSI row ; column H: the cursor to a 1-based cell, the row first.
inline std::string cursor_to(int column, int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// CSI n m: a display attribute (0 normal, 7 reverse, 30 to 37 a foreground colour).
inline std::string attribute(int code) {
    return "\x1b[" + std::to_string(code) + "m";
}

inline constexpr std::string_view clear_whole_screen = "\x1b[2J";
inline constexpr std::string_view cursor_home = "\x1b[H";
inline constexpr std::string_view normal_attributes = "\x1b[0m";
// The saver's screen, as the DOS text screen was: light grey on black, whatever the
// terminal's own colours; a figure's colour keeps the black behind it.
inline constexpr std::string_view black_screen_attributes = "\x1b[0;37;40m";
inline constexpr std::string_view reverse_video = "\x1b[7m";
inline constexpr std::string_view erase_to_line_end = "\x1b[K";
inline constexpr std::string_view bell = "\a";
inline constexpr std::string_view alternate_screen_on = "\x1b[?1049h";
inline constexpr std::string_view alternate_screen_off = "\x1b[?1049l";
inline constexpr std::string_view cursor_hidden = "\x1b[?25l";
inline constexpr std::string_view cursor_shown = "\x1b[?25h";
// Before a redraw on request: what another program may have left put right (scroll region,
// insert and origin mode, attributes, a hidden cursor).
inline constexpr std::string_view terminal_put_right = "\x1b[r\x1b[4l\x1b[?6l\x1b[0m\x1b[?25h";
// Any-motion mouse tracking with SGR reports; off in the reverse order.
inline constexpr std::string_view mouse_tracking_on = "\x1b[?1003h\x1b[?1006h";
inline constexpr std::string_view mouse_tracking_off = "\x1b[?1006l\x1b[?1003l";
// Mouse reports of presses, releases and the wheel, as SGR reports (the customizer's menus);
// off in the reverse order.
inline constexpr std::string_view click_tracking_on = "\x1b[?1000h\x1b[?1006h";
inline constexpr std::string_view click_tracking_off = "\x1b[?1006l\x1b[?1000l";
// Bracketed paste: the terminal marks a paste with CSI 200~ and CSI 201~.
inline constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
inline constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";

}  // namespace zk
