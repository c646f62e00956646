// The key bytes by name: control keys as a terminal sends them in raw mode, and the bytes the
// DOS console gave for the cursor keys.
#pragma once

#include <cstdint>

namespace zk {

inline constexpr std::uint8_t key_ctrl_a = 0x01;
inline constexpr std::uint8_t key_ctrl_b = 0x02;
inline constexpr std::uint8_t key_ctrl_c = 0x03;
inline constexpr std::uint8_t key_ctrl_d = 0x04;
inline constexpr std::uint8_t key_ctrl_e = 0x05;
inline constexpr std::uint8_t key_ctrl_f = 0x06;
inline constexpr std::uint8_t key_backspace = 0x08;  // Ctrl-H
inline constexpr std::uint8_t key_line_feed = 0x0A;  // Ctrl-J
inline constexpr std::uint8_t key_ctrl_k = 0x0B;
// Ctrl-L; the customizer's console also gives it for a new window size or a return from a stop.
inline constexpr std::uint8_t key_redraw = 0x0C;
inline constexpr std::uint8_t key_enter = 0x0D;  // Ctrl-M
inline constexpr std::uint8_t key_ctrl_n = 0x0E;
inline constexpr std::uint8_t key_ctrl_p = 0x10;
inline constexpr std::uint8_t key_ctrl_t = 0x14;
inline constexpr std::uint8_t key_ctrl_u = 0x15;
inline constexpr std::uint8_t key_ctrl_w = 0x17;
inline constexpr std::uint8_t key_ctrl_y = 0x19;
inline constexpr std::uint8_t key_escape = 0x1B;
// Backspace on today's terminals sends DEL.
inline constexpr std::uint8_t key_delete = 0x7F;

// As control keys they are Ctrl-\, Ctrl-], Ctrl-^ and Ctrl-_ (KeyByte::from_sequence tells).
inline constexpr std::uint8_t key_right = 0x1C;
inline constexpr std::uint8_t key_left = 0x1D;
inline constexpr std::uint8_t key_up = 0x1E;
inline constexpr std::uint8_t key_down = 0x1F;

}  // namespace zk
