#include "customizer/text_screens.h"

#include <optional>
#include <utility>

#include "customizer/screen.h"
#include "settings/list_file.h"
#include "terminal/console.h"
#include "terminal/encoding.h"

namespace zk {

namespace {

bool is_lead_byte(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

bool is_trail_byte(unsigned char c) {
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

// Scans one part of a substitution line from `from` to its closing "/", removing each "\"
// that escapes a "/". Returns the position of the closing "/", or nullopt when the line
// ends first (the escapes up to there are removed all the same).
std::optional<std::size_t> find_part_end(std::string& line, std::size_t from) {
    bool after_backslash = false;
    std::size_t i = from;
    while (i < line.size()) {
        std::size_t length = sjis_char_length(line, i);
        if (length == 1 && line[i] == '/') {
            if (!after_backslash) {
                return i;
            }
            line.erase(i - 1, 1);  // the slash now stands at i - 1 and belongs to the text
            after_backslash = false;
            continue;
        }
        after_backslash = length == 1 && line[i] == '\\';
        i += length;
    }
    return std::nullopt;
}

bool is_cut_lead_byte(std::string_view text, std::size_t at) {
    return sjis_char_length(text, at) == 1 && is_lead_byte(static_cast<unsigned char>(text[at]));
}

bool ends_in_cut_lead_byte(std::string_view text) {
    std::size_t last = text.size();
    for (std::size_t at = 0; at < text.size(); at += sjis_char_length(text, at))
        last = at;
    return last < text.size() && is_cut_lead_byte(text, last);
}

// The first place where `old` occurs in `text` starting and ending on character boundaries,
// and where `replacement` can stand in its place without a cut lead byte (one the file held,
// or one at the end of the replacement) taking the next byte as its trail byte: that would
// make a character that neither text had and shift every character behind it.
std::optional<std::size_t> find_whole_characters(std::string_view text, std::string_view old,
                                                 std::string_view replacement) {
    const bool replacement_ends_cut = ends_in_cut_lead_byte(replacement);
    bool cut_lead_before = false;  // the character in front of i is a cut lead byte
    for (std::size_t i = 0; i <= text.size();) {
        if (text.compare(i, old.size(), old) == 0) {
            std::size_t end = i;
            while (end < i + old.size()) {
                end += sjis_char_length(text, end);
            }
            const std::string_view after = text.substr(end);
            const std::string_view follower = replacement.empty() ? after : replacement;
            const bool joins_before = cut_lead_before && !follower.empty() &&
                                      is_trail_byte(static_cast<unsigned char>(follower[0]));
            const bool joins_after = replacement_ends_cut && !after.empty() &&
                                     is_trail_byte(static_cast<unsigned char>(after[0]));
            if (end == i + old.size() && !joins_before && !joins_after) {
                return i;
            }
        }
        if (i == text.size()) {
            break;
        }
        cut_lead_before = is_cut_lead_byte(text, i);
        i += sjis_char_length(text, i);
    }
    return std::nullopt;
}

}  // namespace

std::size_t sjis_char_length(std::string_view text, std::size_t at) {
    if (at + 1 < text.size() && is_lead_byte(static_cast<unsigned char>(text[at])) &&
        is_trail_byte(static_cast<unsigned char>(text[at + 1]))) {
        return 2;
    }
    return 1;
}

SubstitutionOutcome substitute(std::string& working, std::string& line) {
    std::optional<std::size_t> old_end = find_part_end(line, 1);
    if (!old_end) {
        return SubstitutionOutcome::incomplete;
    }
    std::optional<std::size_t> new_end = find_part_end(line, *old_end + 1);
    if (!new_end) {
        return SubstitutionOutcome::incomplete;
    }
    std::string_view view = line;
    std::string_view old_text = view.substr(1, *old_end - 1);
    std::string_view new_text = view.substr(*old_end + 1, *new_end - *old_end - 1);
    std::optional<std::size_t> at = find_whole_characters(working, old_text, new_text);
    if (!at) {
        return SubstitutionOutcome::not_found;
    }
    working.replace(*at, old_text.size(), new_text);
    return SubstitutionOutcome::replaced;
}

EditStep apply_typed_line(std::string& working, std::string_view stored, std::string line) {
    if (line.empty()) {
        return EditStep::accept;
    }
    if (line == "@") {
        working = stored;
        return EditStep::go_on;
    }
    if (line.front() == '/' && substitute(working, line) != SubstitutionOutcome::incomplete) {
        return EditStep::go_on;
    }
    working = std::move(line);
    return EditStep::go_on;
}

namespace {

// The rows of an editing screen; edit_value and rename_item show the same texts on
// different rows.
struct EditRows {
    int stored;
    int working;
    int help;  // the five lines of help start here
    int prompt;
};

constexpr EditRows value_rows{4, 7, 10, 16};
constexpr EditRows key_rows{4, 5, 7, 13};

void write_at(int row, std::string_view cp932) {
    move_cursor(2, row);
    current_console().write_text(cp932);
}

// A byte below 20h or 7Fh is a control character wherever it stands in CP932 (no trail byte
// takes those values): an arrow, function or Ctrl key typed at the prompt. Stored, it would
// reach the terminal as a command whenever the text is shown, and 1Ah would end the settings
// file at its place for every later reader.
bool holds_control_byte(std::string_view line) {
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Reads one line into `typed`. A line that CP932 cannot hold, or one with a control key in
// it, is refused: its message is kept in `refusal` for the redrawn screen and false
// returned, so the caller asks again.
bool read_typed_line(std::string& typed, std::string& refusal) {
    typed.clear();
    TypedLine line = current_console().read_line();
    if (line.refused) {
        refusal = line.message;
        return false;
    }
    if (holds_control_byte(line.cp932)) {
        refusal = "Arrow keys and other control keys cannot be stored: type the line again.";
        return false;
    }
    refusal.clear();
    typed = std::move(line.cp932);
    return true;
}

// The refusal message, two rows below the prompt, then the cursor back on the prompt.
void show_prompt(int row, std::string_view prompt, const std::string& refusal) {
    if (!refusal.empty()) {
        move_cursor(2, row + 2);
        current_console().write_bytes(refusal);
    }
    write_at(row, prompt);
}

void draw_edit_screen(std::string_view caption, const EditRows& rows, std::string_view stored,
                      std::string_view working, const std::string& refusal) {
    draw_header(caption);
    write_at(rows.stored, sjis("現在: ") + without_controls(stored));
    write_at(rows.working, sjis("変更: ") + without_controls(working));
    write_at(rows.help, sjis("変更の文字列でよい場合は CRキー のみを押して下さい"));
    write_at(rows.help + 1, sjis("現在の文字列に戻す場合は @ のみを指定して下さい"));
    write_at(rows.help + 2,
             sjis("文字列の一部を置換する場合は /現文字/新文字列/ を指定して下さい"));
    write_at(rows.help + 3, sjis("置換において文字列の一部に / を含める場合 \\/ で指定して下さい"));
    write_at(rows.help + 4, sjis("変更する場合は以下に新しい文字列を指定して下さい"));
    show_prompt(rows.prompt, "     >", refusal);
}

// The editing scheme shared by edit_value and rename_item; 1 when `stored` was replaced by
// a different text.
int edit_text(std::string& stored, std::string_view caption, const EditRows& rows) {
    std::string working = stored;
    std::string refusal;
    std::string typed;
    for (;;) {
        draw_edit_screen(caption, rows, stored, working, refusal);
        if (!read_typed_line(typed, refusal)) {
            continue;
        }
        if (apply_typed_line(working, stored, std::move(typed)) == EditStep::accept) {
            break;
        }
    }
    if (working == stored) {
        return 0;
    }
    stored = std::move(working);
    return 1;
}

}  // namespace

int edit_value(ListNode& item, std::string_view caption_word, std::string_view group_name) {
    std::string caption = std::string(group_name) + sjis(" の ") + item.name + sjis(" の ") +
                          std::string(caption_word) + sjis(" を指定して下さい");
    std::string value = item.value.value_or("");
    int changed = edit_text(value, caption, value_rows);
    if (changed) {
        item.value = std::move(value);
    }
    return changed;
}

int rename_item(ListNode& item, std::string_view group_name) {
    std::string caption =
        std::string(group_name) + sjis(" の ") + item.name + sjis(" の新名を指定して下さい");
    return edit_text(item.name, caption, key_rows);
}

int prompt_insertion(std::string_view caption, std::string& typed) {
    std::string refusal;
    do {
        draw_header(caption);
        write_at(4, sjis("挿入を取り消す場合は CRキー のみを押して下さい"));
        write_at(5, sjis("以下に挿入する文字列を指定して下さい"));
        show_prompt(7, ">", refusal);
    } while (!read_typed_line(typed, refusal));
    return typed.empty() ? 0 : 1;
}

}  // namespace zk
