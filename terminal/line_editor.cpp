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

// A word's character for the word keys, as readline has it: letters, digits and every
// character beyond ASCII but the ideographic blank.
bool is_word_character(std::string_view ch) {
    const auto first = static_cast<unsigned char>(ch[0]);
    if (first >= 0x80)
        return !is_blank(ch);
    return (first >= '0' && first <= '9') || (first >= 'A' && first <= 'Z') ||
           (first >= 'a' && first <= 'z');
}

// Edits kept for undo; the oldest go first.
constexpr std::size_t undo_limit = 200;

}  // namespace

LineEditor::LineEditor(const TerminalEncoding& encoding, LinePlace place,
                       std::optional<std::string> fetched)
    : encoding_(encoding), place_(place), fetched_(std::move(fetched)) {}

LineEditor::Outcome LineEditor::take(const InputEvent& key) {
    Outcome outcome = Outcome::editing;
    const std::size_t changes = changes_;
    const bool old_note = note_shown_;
    note_shown_ = false;
    const auto* byte = std::get_if<KeyByte>(&key);
    if (!byte || is_control_byte(byte->byte))
        typing_run_ = false;
    if (byte) {
        outcome = key_byte(*byte);
    } else {
        // Any other key ends a character that was still coming in, unseen.
        typing_.clear();
        if (const auto* named = std::get_if<NamedKey>(&key))
            named_key(*named);
        else if (const auto* sequence = std::get_if<UnknownSequence>(&key); sequence && !in_paste_)
            alt_key(sequence->bytes);
        // Other unknown sequences (function keys and the like) and mouse reports do nothing.
    }
    // A note stays while typing goes on, until a key changes the line (a key that refuses
    // a character again brings a note of its own).
    if (old_note && !note_shown_) {
        if (changes_ != changes)
            clear_note();
        else
            note_shown_ = true;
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
    note_shown_ = false;  // the screen was drawn anew without it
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

LineEditor::Outcome LineEditor::key_byte(const KeyByte& key) {
    const std::uint8_t byte = key.byte;
    if (!is_control_byte(byte)) {
        typed_byte(byte);
        return Outcome::editing;
    }
    typing_.clear();
    // A paste is typed text: its line ends, tabs and other control bytes are dropped.
    if (in_paste_)
        return Outcome::editing;
    // The same bytes typed as control keys are keys of their own; with a modifier Left and
    // Right move by word.
    const bool plain = key.from_sequence && !key.paging_modifier;
    const bool modified = key.from_sequence && key.paging_modifier;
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
            replace(cursor_, next_start(cursor_), "", Edit::other);
            break;
        case key_redraw:
            return Outcome::redraw;
        case key_ctrl_a:
            cursor_ = 0;
            break;
        case key_ctrl_e:
            cursor_ = line_.size();
            break;
        case key_ctrl_b:
            cursor_ = previous_start(cursor_);
            break;
        case key_ctrl_f:
            cursor_ = next_start(cursor_);
            break;
        case key_left:
            if (key.from_sequence)
                cursor_ = modified ? word_left(cursor_) : previous_start(cursor_);
            break;
        case key_right:
            if (key.from_sequence)
                cursor_ = modified ? word_right(cursor_) : next_start(cursor_);
            break;
        case key_backspace:
        case key_delete:
            replace(previous_start(cursor_), cursor_, "", Edit::other);
            break;
        case key_ctrl_u:
            kill(0, cursor_);
            break;
        case key_ctrl_k:
            kill(cursor_, line_.size());
            break;
        case key_ctrl_w:
            kill(word_start(cursor_), cursor_);
            break;
        case key_ctrl_y:
            if (!killed_.empty())
                replace(cursor_, cursor_, killed_, Edit::other);
            break;
        case key_ctrl_t:
            transpose();
            break;
        case key_ctrl_p:
            fetch();
            break;
        case key_ctrl_n:
            back_to_typed();
            break;
        case key_up:
            if (plain)
                fetch();
            break;
        case key_down:
            if (plain)
                back_to_typed();
            else if (!key.from_sequence)
                undo();  // Ctrl-_
            break;
        default:
            break;  // a lone Escape, Tab and the other control keys do nothing
    }
    return Outcome::editing;
}

// Alt with a key: ESC and the key's byte.
void LineEditor::alt_key(std::string_view bytes) {
    if (bytes == "b" || bytes == "B")
        cursor_ = word_left(cursor_);
    else if (bytes == "f" || bytes == "F")
        cursor_ = word_right(cursor_);
    else if (bytes == "d" || bytes == "D")
        kill(cursor_, word_right(cursor_));
    else if (bytes == "\x7f" || bytes == "\x08")
        kill(word_left(cursor_), cursor_);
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
            replace(cursor_, cursor_, typed.cp932, Edit::typing);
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
            replace(cursor_, next_start(cursor_), "", Edit::other);
            break;
        default:
            break;
    }
}

// Every edit of the line goes through here, so that undo keeps the line as it was (a run of
// typed characters once).
void LineEditor::replace(std::size_t from, std::size_t to, std::string_view cp932, Edit kind) {
    if (from == to && cp932.empty())
        return;
    ++changes_;
    if (kind != Edit::typing || !typing_run_) {
        if (undo_.size() == undo_limit)
            undo_.erase(undo_.begin());
        undo_.push_back({line_, cursor_, showing_fetched_});
    }
    typing_run_ = kind == Edit::typing;
    line_.replace(from, to - from, cp932);
    cursor_ = from + cp932.size();
    if (first_ > from)
        first_ = from;
    // Where the text before the edit meets the new text, and the new text what follows.
    const std::size_t end = cursor_ - (keep_apart(from) ? 1 : 0);
    keep_apart(end);
}

// Removes text that Ctrl-Y can put back.
void LineEditor::kill(std::size_t from, std::size_t to) {
    if (from == to)
        return;
    killed_ = line_.substr(from, to - from);
    replace(from, to, "", Edit::other);
}

// Ctrl-T as readline has it; at the end of the line, the two characters before it.
void LineEditor::transpose() {
    std::size_t middle = cursor_ == line_.size() ? previous_start(cursor_) : cursor_;
    if (middle == 0)
        return;
    const std::size_t start = previous_start(middle);
    const std::size_t end = next_start(middle);
    const std::string moved_back = line_.substr(middle, end - middle);
    std::string swapped = moved_back + line_.substr(start, middle - start);
    // A cut lead byte moved in front of the other character would take its first byte for
    // its trail byte: it goes, as when anything else is put behind it.
    if (sjis_char_length(swapped, 0) > moved_back.size()) {
        swapped.erase(0, moved_back.size());
        note_cut_byte_removed();
    }
    replace(start, end, swapped, Edit::other);
}

// A cut lead byte meeting the byte at `at` would read as one character: it goes, with a note,
// so that what is stored reads back as the row showed it. True when it went.
bool LineEditor::keep_apart(std::size_t at) {
    if (at == 0 || at >= line_.size())
        return false;
    std::size_t start = start_of_character_at(at - 1);
    if (start + sjis_char_length(line_, start) <= at)
        return false;
    line_.erase(start, 1);
    if (cursor_ > start)
        --cursor_;
    if (first_ > start)
        --first_;
    note_cut_byte_removed();
    return true;
}

void LineEditor::note_cut_byte_removed() {
    static const std::string removed = sjis("後ろの文字と結び付くため、切れた文字を取り除きました");
    note(encoding_.to_terminal(removed));
}

void LineEditor::fetch() {
    if (!fetched_ || showing_fetched_)
        return;
    typed_ = {line_, cursor_, false};
    replace(0, line_.size(), *fetched_, Edit::other);
    showing_fetched_ = true;
    // The row starts anew for the fetched text: a scroll start kept from the typed line could
    // fall inside one of its characters.
    first_ = 0;
}

void LineEditor::back_to_typed() {
    if (!showing_fetched_)
        return;
    replace(0, line_.size(), typed_.line, Edit::other);
    showing_fetched_ = false;
    first_ = 0;
}

void LineEditor::undo() {
    if (undo_.empty())
        return;
    ++changes_;
    Snapshot& last = undo_.back();
    line_ = std::move(last.line);
    cursor_ = last.cursor;
    showing_fetched_ = last.fetched;
    undo_.pop_back();
}

// A note on the editor's note row (text in the terminal's set), after a bell.
void LineEditor::note(std::string_view terminal_text) {
    output_ += bell;
    output_ += cursor_to(2, place_.note_row);
    output_ += terminal_text;
    output_ += erase_to_line_end;
    terminal_column_ = 0;
    note_shown_ = true;
}

void LineEditor::clear_note() {
    output_ += cursor_to(2, place_.note_row);
    output_ += erase_to_line_end;
    terminal_column_ = 0;
}

void LineEditor::refuse(std::string_view typed, bool known) {
    if (known) {
        // A character of the terminal's own set, shown as it was typed.
        note(encoding_.to_terminal(sjis("「")) + std::string(typed) +
             encoding_.to_terminal(sjis("」は Shift-JIS にない文字のため入力できません")));
    } else {
        note(encoding_.to_terminal(sjis("読み取れない文字のため入力できません")));
    }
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

// The start of the character that holds the byte at `at`.
std::size_t LineEditor::start_of_character_at(std::size_t at) const {
    std::size_t start = 0;
    while (start + sjis_char_length(line_, start) <= at && start < line_.size())
        start += sjis_char_length(line_, start);
    return start;
}

// Back over what is no word, then over the word: where Alt-B goes.
std::size_t LineEditor::word_left(std::size_t at) const {
    return back_over(at, [](std::string_view ch) { return !is_word_character(ch); });
}

// On over what is no word, then over the word: where Alt-F goes.
std::size_t LineEditor::word_right(std::size_t at) const {
    auto word = [&](std::size_t i) {
        return is_word_character(std::string_view(line_).substr(i, sjis_char_length(line_, i)));
    };
    while (at < line_.size() && !word(at))
        at = next_start(at);
    while (at < line_.size() && word(at))
        at = next_start(at);
    return at;
}

// The start of the word before `at` for Ctrl-W: back over blanks, then over everything else.
std::size_t LineEditor::word_start(std::size_t at) const {
    return back_over(at, is_blank);
}

// Back from `at` over the characters that `skip` takes, then over those it does not.
std::size_t LineEditor::back_over(std::size_t at, bool (*skip)(std::string_view)) const {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < at; i += sjis_char_length(line_, i))
        starts.push_back(i);
    auto skipped = [&](std::size_t k) {
        return skip(std::string_view(line_).substr(starts[k], sjis_char_length(line_, starts[k])));
    };
    std::size_t k = starts.size();
    while (k > 0 && skipped(k - 1))
        --k;
    while (k > 0 && !skipped(k - 1))
        --k;
    return k < starts.size() ? starts[k] : at;
}

void LineEditor::render() {
    // A paste goes in whole; the row catches up at its end.
    if (in_paste_)
        return;
    // A cursor that leaves the row makes it jump by half its width, so that typing goes on for
    // a while before the next jump.
    const std::size_t columns =
        static_cast<std::size_t>(line_last_column - place_.first_column + 1);
    first_ = start_of_character_at(first_);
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
