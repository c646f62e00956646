// The line editor of the text screens, readline's keys on one row: keys in, the bytes that
// bring the row up to date out, so that it is checked without a terminal (edit_line runs it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/console.h"
#include "terminal/encoding.h"
#include "terminal/key_decoder.h"

namespace zk {

// 1-based; the typed text runs from first_column to line_last_column, and the notes stand on
// a row of their own.
struct LinePlace {
    int row = 1;
    int first_column = 1;
    int note_row = 2;
};

inline constexpr int line_last_column = 80;

class LineEditor {
  public:
    enum class Outcome {
        editing,  // the key was taken; the line goes on
        done,     // Enter, Ctrl-D on an empty line, or the end of input: line() is the line
        redraw,   // Ctrl-L or a redraw request: the caller draws its screen, then draw()
    };

    // `fetched` (CP932) is what Up and Ctrl-P put into the line; without it they do nothing.
    LineEditor(const TerminalEncoding& encoding, LinePlace place,
               std::optional<std::string> fetched = std::nullopt);

    // One key, as Console::read_line_key gives it.
    Outcome take(const InputEvent& key);
    // The input has ended: the line is an empty line, and done.
    void end_of_input();
    // The row anew, for a screen that was drawn with its prompt but without the line.
    void draw();

    const std::string& line() const { return line_; }
    std::size_t cursor() const { return cursor_; }  // a byte offset into line()
    int cursor_column() const;                      // the cursor's screen column
    // The line ended with CR (a LF right behind it belongs to the same line end).
    bool ended_with_cr() const { return ended_with_cr_; }
    // The bytes for the terminal (in its character set) since the last call.
    std::string take_output();

  private:
    // One character as the row shows it (a control byte or a broken lead byte as "?"): as
    // many columns as bytes.
    struct Shown {
        std::string cp932;
        int width() const { return static_cast<int>(cp932.size()); }
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    // The line and the cursor as they were, for undo and for Down after Up.
    struct Snapshot {
        std::string line;
        std::size_t cursor = 0;
        bool fetched = false;
    };
    // What an edit was: characters typed one after another are undone together.
    enum class Edit { typing, other };

    Outcome key_byte(const KeyByte& key);
    void typed_byte(std::uint8_t byte);
    void named_key(NamedKey key);
    void alt_key(std::string_view bytes);
    void replace(std::size_t from, std::size_t to, std::string_view cp932, Edit kind);
    void kill(std::size_t from, std::size_t to);
    void transpose();
    void fetch();
    void back_to_typed();
    void undo();
    bool keep_apart(std::size_t at);
    void note_cut_byte_removed();
    void note(std::string_view terminal_text);
    void clear_note();
    void refuse(std::string_view typed, bool known);
    std::size_t previous_start(std::size_t at) const;
    std::size_t next_start(std::size_t at) const;
    std::size_t start_of_character_at(std::size_t at) const;
    std::size_t word_start(std::size_t at) const;
    std::size_t word_left(std::size_t at) const;
    std::size_t word_right(std::size_t at) const;
    std::size_t back_over(std::size_t at, bool (*skip)(std::string_view)) const;
    std::size_t start_within(std::size_t to, std::size_t columns) const;
    void render();
    void move_to(int column);

    const TerminalEncoding& encoding_;
    LinePlace place_;
    std::optional<std::string> fetched_;
    std::string line_;
    std::size_t cursor_ = 0;
    std::size_t first_ = 0;  // the byte offset of the first character on the row
    std::string typing_;     // the bytes of a typed character still coming in
    std::string killed_;     // what Ctrl-Y puts back
    std::vector<Snapshot> undo_;
    bool typing_run_ = false;  // the last key typed a character
    bool showing_fetched_ = false;
    Snapshot typed_;  // the line as typed, while Up has the fetched text in its place
    bool in_paste_ = false;
    bool ended_with_cr_ = false;
    bool note_shown_ = false;   // a note stands on the note row
    std::size_t changes_ = 0;   // edits of the line so far
    std::vector<Shown> shown_;  // what the row shows from its first column on
    int terminal_column_ = 0;   // where the terminal's cursor stands on the row; 0: unknown
    std::string output_;
};

// Until the line is done or the screen must be drawn anew; a LF waiting behind the CR that
// ends the line is taken with it, as one line end.
LineEditor::Outcome edit_line(Console& console, LineEditor& editor);

}  // namespace zk
