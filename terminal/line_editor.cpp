#include "terminal/line_editor.h"

#include <utility>
#include <variant>

#include "terminal/escape_sequences.h"

namespace zk {

namespace {

// An ASCII blank or the ideographic blank of CP932: what separates words for Ctrl-W.
bool is_blank(std::string_view ch) {
    return ch == " " || ch == "\x81\x40";
}

}  // namespace

LineEditor::LineEditor(const TerminalEncoding& encoding, LinePlace place,
                       std::optional<std::string> fetched)
    : encoding_(encoding), place_(place), fetched_(std::move(fetched)) {}

LineEditor::Outcome LineEditor::take(const InputEvent& key) {
    Outcome outcome = Outcome::editing;
    if (const auto* byte = std::get_if<KeyByte>(&key)) {
        outcome = key_byte(byte->byte);
    } else {
        // Any other key ends a character that was still coming in, unseen.
        typing_.clear();
        if (const auto* named = std::get_if<NamedKey>(&key))
            named_key(*named);
        // Unknown sequences (function keys and the like) and mouse reports do nothing.
    }
    if (outcome == Outcome::editing)
        render();
    return outcome;
}

void LineEditor::end_of_input() {
    line_.clear();
    cursor_ = 0;
    first_ = 0;
    typing_.clear();
    ended_with_cr_ = false;
}

void LineEditor::draw() {
    shown_.clear();
    terminal_column_ = 0;
    render();
}

// On the row every character takes as many columns as it has bytes: a double-byte character
// two, every single byte one (a control byte or a broken lead byte shows as "?").
int LineEditor::cursor_column() const {
    return place_.first_column + static_cast<int>(cursor_ - first_);
}

std::string LineEditor::take_output() {
    return std::exchange(output_, {});
}

LineEditor::Outcome LineEditor::key_byte(std::uint8_t byte) {
    if (!is_control_byte(byte)) {
        typed_byte(byte);
        return Outcome::editing;
    }
    typing_.clear();
    // A paste is typed text: its line ends, tabs and other control bytes are dropped.
    if (in_paste_)
        return Outcome::editing;
    switch (byte) {
        case key_enter:
        case key_line_feed:
            ended_with_cr_ = byte == key_enter;
            return Outcome::done;
        case key_ctrl_d:
            if (line_.empty()) {
                ended_with_cr_ = false;
                return Outcome::done;
            }
            erase(cursor_, next_start(cursor_));
            break;
        case key_redraw:
            return Outcome::redraw;
        case key_ctrl_a:
            cursor_ = 0;
            break;
        case key_ctrl_e:
            cursor_ = line_.size();
            break;
        case key_left:
        case key_ctrl_b:
            cursor_ = previous_start(cursor_);
            break;
        case key_right:
        case key_ctrl_f:
            cursor_ = next_start(cursor_);
            break;
        case key_backspace:
        case key_delete:
            erase(previous_start(cursor_), cursor_);
            break;
        case key_ctrl_u:
            erase(0, cursor_);
            break;
        case key_ctrl_k:
            erase(cursor_, line_.size());
            break;
        case key_ctrl_w:
            erase(word_start(cursor_), cursor_);
            break;
        case key_up:
        case key_ctrl_p:
            fetch();
            break;
        default:
            break;  // a lone Escape, Tab, Down and the other control keys do nothing
    }
    return Outcome::editing;
}

void LineEditor::typed_byte(std::uint8_t byte) {
    typing_ += static_cast<char>(byte);
    TypedCharacter typed = encoding_.typed_character(typing_);
    if (typed.state == TypedCharacter::State::refused && !typed.known && typing_.size() > 1) {
        // The bytes before this one were a character cut short: refuse them, and this byte
        // starts a character of its own.
        const std::string cut = typing_.substr(0, typing_.size() - 1);
        typing_ = typing_.substr(typing_.size() - 1);
        refuse(cut, false);
        typed = encoding_.typed_character(typing_);
    }
    switch (typed.state) {
        case TypedCharacter::State::incomplete:
            return;
        case TypedCharacter::State::complete:
            insert(typed.cp932);
            break;
        case TypedCharacter::State::refused:
            refuse(typing_, typed.known);
            break;
    }
    typing_.clear();
}

void LineEditor::named_key(NamedKey key) {
    switch (key) {
        case NamedKey::paste_begin:
            in_paste_ = true;
            return;
        case NamedKey::paste_end:
            in_paste_ = false;
            return;
        default:
            break;
    }
    if (in_paste_)
        return;
    switch (key) {
        case NamedKey::home:
            cursor_ = 0;
            break;
        case NamedKey::end:
            cursor_ = line_.size();
            break;
        case NamedKey::del:
            erase(cursor_, next_start(cursor_));
            break;
        default:
            break;
    }
}

void LineEditor::insert(std::string_view cp932) {
    line_.insert(cursor_, cp932);
    cursor_ += cp932.size();
}

void LineEditor::erase(std::size_t from, std::size_t to) {
    line_.erase(from, to - from);
    cursor_ = from;
    if (first_ > from)
        first_ = from;
}

void LineEditor::fetch() {
    if (!fetched_)
        return;
    line_ = *fetched_;
    cursor_ = line_.size();
}

void LineEditor::refuse(std::string_view typed, bool known) {
    output_ += bell;
    output_ += cursor_to(2, place_.note_row);
    if (known) {
        output_ += encoding_.to_terminal(sjis("「"));
        output_ += typed;  // a character of the terminal's own set
        output_ += encoding_.to_terminal(sjis("」は Shift-JIS にない文字のため入力できません"));
    } else {
        output_ += encoding_.to_terminal(sjis("読み取れない文字のため入力できません"));
    }
    output_ += erase_to_line_end;
    terminal_column_ = 0;
}

// CP932 runs one way only: a character's start is found by walking from the line's start.
std::size_t LineEditor::previous_start(std::size_t at) const {
    std::size_t previous = 0;
    for (std::size_t i = 0; i < at; i += sjis_char_length(line_, i))
        previous = i;
    return previous;
}

std::size_t LineEditor::next_start(std::size_t at) const {
    return at + sjis_char_length(line_, at);
}

// The start of the word before `at`: back over blanks, then over everything else.
std::size_t LineEditor::word_start(std::size_t at) const {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < at; i += sjis_char_length(line_, i))
        starts.push_back(i);
    auto blank = [&](std::size_t k) {
        return is_blank(
            std::string_view(line_).substr(starts[k], sjis_char_length(line_, starts[k])));
    };
    std::size_t k = starts.size();
    while (k > 0 && blank(k - 1))
        --k;
    while (k > 0 && !blank(k - 1))
        --k;
    return k < starts.size() ? starts[k] : at;
}

void LineEditor::render() {
    // A paste goes in whole; the row catches up at its end.
    if (in_paste_)
        return;
    // The row keeps one column for the cursor behind the last character. When the cursor
    // leaves it, the row jumps by half its width, so that typing goes on for a while before
    // the next jump.
    const std::size_t columns =
        static_cast<std::size_t>(line_last_column - place_.first_column + 1);
    if (line_.size() <= columns - 1)
        first_ = 0;
    else if (cursor_ < first_ || cursor_ - first_ > columns - 1)
        first_ = start_within(cursor_, columns / 2);

    std::vector<Shown> now;
    std::size_t end = first_;
    while (end < line_.size()) {
        const std::size_t n = sjis_char_length(line_, end);
        if (end + n - first_ > columns)
            break;  // cut at a character at the row's end
        const std::string_view ch = std::string_view(line_).substr(end, n);
        now.push_back(Shown{sjis_display_width(ch) == 0 ? "?" : without_controls(ch)});
        end += n;
    }

    // Only what changed goes out: from the first character that differs.
    std::size_t same = 0;
    int column = place_.first_column;
    while (same < now.size() && same < shown_.size() && now[same] == shown_[same]) {
        column += now[same].width();
        ++same;
    }
    if (same < now.size()) {
        move_to(column);
        std::string text;
        for (std::size_t k = same; k < now.size(); ++k) {
            text += now[k].cp932;
            column += now[k].width();
        }
        output_ += encoding_.to_terminal(text);
        terminal_column_ = column;
    }
    const int width = static_cast<int>(end - first_);
    int shown_width = 0;
    for (const Shown& s : shown_)
        shown_width += s.width();
    if (width < shown_width) {
        move_to(place_.first_column + width);
        output_ += erase_to_line_end;
    }
    shown_ = std::move(now);
    move_to(cursor_column());
}

// The first character start from which at most `columns` bytes (columns) lead to `to`.
std::size_t LineEditor::start_within(std::size_t to, std::size_t columns) const {
    std::size_t at = 0;
    while (at + columns < to)
        at += sjis_char_length(line_, at);
    return at;
}

void LineEditor::move_to(int column) {
    if (terminal_column_ == column)
        return;
    output_ += cursor_to(column, place_.row);
    terminal_column_ = column;
}

LineEditor::Outcome edit_line(Console& console, LineEditor& editor) {
    for (;;) {
        console.write_bytes(editor.take_output());
        const std::optional<InputEvent> key = console.read_line_key();
        if (!key) {
            editor.end_of_input();
            return LineEditor::Outcome::done;
        }
        const LineEditor::Outcome outcome = editor.take(*key);
        if (outcome == LineEditor::Outcome::editing)
            continue;
        console.write_bytes(editor.take_output());
        if (outcome == LineEditor::Outcome::done && editor.ended_with_cr())
            console.take_key_if_waiting(key_line_feed);
        return outcome;
    }
}

}  // namespace zk
