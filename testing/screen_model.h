// A terminal's screen kept by libvterm, fed the bytes a program writes and read back cell by
// cell: what PtyScreen and MemoryScreen both show. Positions are 1-based (column, row), as the
// programs count them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

struct VTerm;
struct VTermScreen;

namespace zk::harness {

// Generous, as sanitized builds on a busy machine are slow; a wait returns as soon as the
// state is there.
inline constexpr std::chrono::milliseconds default_timeout{10000};

// Common keys as an xterm sends them (normal cursor-key mode).
namespace keys {
inline constexpr std::string_view up = "\x1b[A";
inline constexpr std::string_view down = "\x1b[B";
inline constexpr std::string_view right = "\x1b[C";
inline constexpr std::string_view left = "\x1b[D";
inline constexpr std::string_view up_ss3 = "\x1bOA";
inline constexpr std::string_view down_ss3 = "\x1bOB";
inline constexpr std::string_view right_ss3 = "\x1bOC";
inline constexpr std::string_view left_ss3 = "\x1bOD";
inline constexpr std::string_view shift_up = "\x1b[1;2A";
inline constexpr std::string_view shift_down = "\x1b[1;2B";
inline constexpr std::string_view ctrl_up = "\x1b[1;5A";
inline constexpr std::string_view ctrl_down = "\x1b[1;5B";
inline constexpr std::string_view page_up = "\x1b[5~";
inline constexpr std::string_view page_down = "\x1b[6~";
inline constexpr std::string_view home = "\x1b[H";
inline constexpr std::string_view end = "\x1b[F";
inline constexpr std::string_view insert = "\x1b[2~";
inline constexpr std::string_view del = "\x1b[3~";
inline constexpr std::string_view f1 = "\x1bOP";
inline constexpr std::string_view f5 = "\x1b[15~";
inline constexpr std::string_view escape = "\x1b";
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view tab = "\t";
inline constexpr std::string_view backspace = "\x7f";
inline constexpr std::string_view ctrl_c = "\x03";
inline constexpr std::string_view ctrl_d = "\x04";
inline constexpr std::string_view ctrl_j = "\x0a";
inline constexpr std::string_view ctrl_k = "\x0b";
// The byte of Ctrl plus a letter or one of @[\]^_ (ctrl('a') == "\x01").
std::string ctrl(char c);
// An SGR mouse report (CSI < b;x;y M, or m for a release) at a 1-based cell.
std::string mouse_sgr(int button, int column, int row, bool press = true);
}  // namespace keys

// One screen cell. text is the cell's characters in UTF-8: " " for a blank cell, empty for
// the right half of a wide character (whose left half has width 2).
struct Cell {
    std::string text;
    int width = 1;  // 2: left half of a wide character; 0: its right half
    int fg = -1;    // palette index (0-7 ANSI, 8-15 bright, up to 255); -1 default; -2 RGB
    int bg = -1;
    bool bold = false;
    bool underline = false;
    bool blink = false;
    bool reverse = false;
};

struct Position {
    int column = 1;
    int row = 1;
    friend bool operator==(const Position&, const Position&) = default;
};

class ScreenModel {
  public:
    ScreenModel(const ScreenModel&) = delete;
    ScreenModel& operator=(const ScreenModel&) = delete;

    int columns() const { return columns_; }
    int rows() const { return rows_; }

    Cell cell(int column, int row) const;
    // The row's text, trailing blanks trimmed; a wide character appears once.
    std::string row_text(int row) const;
    // The text of `width` columns from (column, row), untrimmed (blank cells are " ").
    std::string text_at(int column, int row, int width) const;
    // Every row, trimmed, joined with "\n".
    std::string screen_text() const;
    // The row (1-based) holds text; without a row, some row does.
    bool shows(int row, std::string_view text) const;
    bool shows(std::string_view text) const;
    // Whether the lines stand one below the other from the start of the row on, each on as
    // many rows as the terminal wraps it onto: a line of any length.
    testing::AssertionResult shows_lines(int row, const std::vector<std::string>& lines) const;
    // Whether the line, wrapped so, begins on some row.
    testing::AssertionResult shows_line(std::string_view line) const;
    Position cursor() const { return cursor_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool alternate_screen() const { return alternate_screen_; }
    // The program has asked for mouse reports (of any tracking mode).
    bool mouse_reporting() const { return mouse_reporting_; }
    // BEL bytes received.
    int bell_count() const { return bells_; }
    std::string title() const { return title_; }

    // Every byte the screen was fed, since the start.
    const std::string& output() const { return output_; }
    // The bytes from offset on (offset from an earlier output().size()).
    std::string output_since(std::size_t offset) const;

  protected:
    // libvterm decodes the bytes as UTF-8 unless told not to (then bytes are single 8-bit
    // characters). Throws std::invalid_argument for a size below 1x1.
    ScreenModel(int columns, int rows, bool utf8);
    ~ScreenModel();

    void feed(std::string_view bytes);
    void resize_model(int columns, int rows);
    // The terminal's answers to queries (cursor position, device attributes) since the last
    // call, for the program's input.
    std::string take_replies();
    // The rows with their numbers under a line of the cursor, the modes and `program`: for
    // failure messages.
    std::string dump_with(std::string_view program) const;

  private:
    struct Callbacks;  // libvterm's

    int columns_;
    int rows_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string output_;
    std::string replies_;
    Position cursor_;
    bool cursor_visible_ = true;
    bool alternate_screen_ = false;
    bool mouse_reporting_ = false;
    int bells_ = 0;
    std::string title_;
};

}  // namespace zk::harness
