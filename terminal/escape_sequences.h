// The escape sequences that the customizer's screens and its line editor write.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// CSI row ; column H: the cursor to a 1-based cell, the row first.
inline std::string cursor_to(int column, int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

inline constexpr std::string_view normal_attributes = "\x1b[0m";
inline constexpr std::string_view reverse_video = "\x1b[7m";
inline constexpr std::string_view erase_to_line_end = "\x1b[K";
inline constexpr std::string_view bell = "\a";
// Bracketed paste: the terminal marks a paste with CSI 200~ and CSI 201~.
inline constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
inline constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";

}  // namespace zk
