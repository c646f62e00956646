#include "customizer/text_screens.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "customizer/screen.h"
#include "settings/list_node.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "terminal/line_editor.h"

namespace zk {

namespace {

// The closing "/" of one part, each "\" that escapes a "/" removed on the way (also when the
// line ends first: nullopt).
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
    return sjis_char_length(text, at) == 1 &&
           is_sjis_lead_byte(static_cast<unsigned char>(text[at]));
}

bool ends_in_cut_lead_byte(std::string_view text) {
    std::size_t last = text.size();
    for (std::size_t at = 0; at < text.size(); at += sjis_char_length(text, at))
        last = at;
    return last < text.size() && is_cut_lead_byte(text, last);
}

// `old` at whole characters, where no cut lead byte would take the next byte as its trail
// byte: that would make a character neither text had and shift every one behind it.
std::optional<std::size_t> find_whole_characters(std::string_view text, std::string_view old,
                                                 std::string_view replacement) {
    const bool replacement_ends_cut = ends_in_cut_lead_byte(replacement);
    bool cut_lead_before = false;  // the character in front of i is a cut lead byte
    for (std::size_t i = 0; i <= text.size();) {
        if (text.substr(i).starts_with(old)) {
            std::size_t end = i;
            while (end < i + old.size()) {
                end += sjis_char_length(text, end);
            }
            const std::string_view after = text.substr(end);
            const std::string_view follower = replacement.empty() ? after : replacement;
            const bool joins_before = cut_lead_before && !follower.empty() &&
                                      is_sjis_trail_byte(static_cast<unsigned char>(follower[0]));
            const bool joins_after = replacement_ends_cut && !after.empty() &&
                                     is_sjis_trail_byte(static_cast<unsigned char>(after[0]));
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

constexpr int text_column = 2;  // every text of a screen starts here
constexpr int last_row = 25;
constexpr int help_lines = 5;

// The texts behind "現在: " and "変更: " start in column 8, and so do their further rows.
constexpr int label_columns = 6;
constexpr int text_first_column = text_column + label_columns;
constexpr int text_row_columns = line_last_column - text_first_column + 1;

// edit_value and rename_item show the same texts with different blank rows behind them.
struct EditGaps {
    int after_stored;
    int after_working;
};

constexpr EditGaps value_gaps{2, 2};
constexpr EditGaps key_gaps{0, 1};

// Long texts take the rows they need, and what is below them moves down, within 25 rows.
struct EditLayout {
    int stored_row = 4;
    std::vector<std::string> stored;  // the rows of each text
    int working_row = 0;
    std::vector<std::string> working;
    int help_row = 0;
    int prompt_row = 0;
    int note_row = 0;
};

// A text in rows of text_row_columns columns, cut at characters; the empty text takes one
// row too.
std::vector<std::string> text_rows(std::string_view text) {
    std::vector<std::string> rows;
    std::size_t at = 0;
    do {
        const std::string_view piece = sjis_head_within(text.substr(at), text_row_columns);
        rows.emplace_back(piece);
        at += piece.size();
        if (piece.empty())
            break;
    } while (at < text.size());
    return rows;
}

// The first `most` rows; when rows are left out, the last row shown ends in the mark "…".
std::vector<std::string> cut_to(std::vector<std::string> rows, int most) {
    static const std::string mark = sjis("…");
    if (static_cast<int>(rows.size()) <= most)
        return rows;
    rows.resize(static_cast<std::size_t>(most));
    rows.back() = std::string(sjis_head_within(rows.back(), text_row_columns - 2)) + mark;
    return rows;
}

EditLayout edit_layout(const EditGaps& gaps, std::string_view stored, std::string_view working) {
    // Below the header and the two texts: the gaps, the help lines, a blank row, the prompt,
    // a blank row and the note row.
    const int budget = last_row - (3 + gaps.after_stored + gaps.after_working + help_lines + 4);
    std::vector<std::string> stored_rows = text_rows(stored);
    std::vector<std::string> working_rows = text_rows(working);
    const int stored_need = static_cast<int>(stored_rows.size());
    const int working_need = static_cast<int>(working_rows.size());
    // When both do not fit, each keeps half the rows, and what one leaves is the other's.
    const int stored_most = std::min(stored_need, std::max(budget / 2, budget - working_need));
    const int working_most = std::min(working_need, budget - stored_most);

    EditLayout layout;
    layout.stored = cut_to(std::move(stored_rows), stored_most);
    layout.working = cut_to(std::move(working_rows), working_most);
    layout.working_row =
        layout.stored_row + static_cast<int>(layout.stored.size()) + gaps.after_stored;
    layout.help_row =
        layout.working_row + static_cast<int>(layout.working.size()) + gaps.after_working;
    layout.prompt_row = layout.help_row + help_lines + 1;
    layout.note_row = layout.prompt_row + 2;
    return layout;
}

void write_at(Screen& screen, int row, std::string_view cp932) {
    screen.move_cursor(text_column, row);
    screen.write_text(cp932);
}

// The label and the text's first row, then its further rows under the first.
void write_text_rows(Screen& screen, int row, std::string_view label,
                     const std::vector<std::string>& rows) {
    write_at(screen, row, std::string(label) + without_controls(rows.front()));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        screen.move_cursor(text_first_column, row + static_cast<int>(i));
        screen.write_text(without_controls(rows[i]));
    }
}

void draw_edit_screen(Screen& screen, std::string_view caption, const EditLayout& layout) {
    screen.draw_header(caption);
    write_text_rows(screen, layout.stored_row, sjis("現在: "), layout.stored);
    write_text_rows(screen, layout.working_row, sjis("変更: "), layout.working);
    const int help = layout.help_row;
    write_at(screen, help, sjis("変更の文字列でよい場合は CRキー のみを押して下さい"));
    write_at(screen, help + 1, sjis("現在の文字列に戻す場合は @ のみを指定して下さい"));
    write_at(screen, help + 2,
             sjis("文字列の一部を置換する場合は /現文字/新文字列/ を指定して下さい"));
    write_at(screen, help + 3,
             sjis("置換において文字列の一部に / を含める場合 \\/ で指定して下さい"));
    write_at(screen, help + 4, sjis("変更する場合は以下に新しい文字列を指定して下さい"));
    write_at(screen, layout.prompt_row, "     >");
}

// A redraw on request draws the screen anew around the line being typed.
std::string read_typed_line(Screen& screen, LineEditor& editor,
                            const std::function<void()>& draw_screen) {
    draw_screen();
    editor.draw();
    while (edit_line(screen.console(), editor) == LineEditor::Outcome::redraw) {
        screen.put_terminal_right();
        draw_screen();
        editor.draw();
    }
    return editor.line();
}

// The editing scheme shared by edit_value and rename_item; true when `stored` was replaced
// by a different text.
bool edit_text(Screen& screen, std::string& stored, std::string_view caption,
               const EditGaps& gaps) {
    std::string working = stored;
    for (;;) {
        const EditLayout layout = edit_layout(gaps, stored, working);
        // Up fetches the working copy into the line, to be mended in place.
        LineEditor editor(screen.console().encoding(),
                          LinePlace{layout.prompt_row, text_first_column, layout.note_row},
                          working);
        std::string typed =
            read_typed_line(screen, editor, [&] { draw_edit_screen(screen, caption, layout); });
        if (apply_typed_line(working, stored, std::move(typed)) == EditStep::accept) {
            break;
        }
    }
    if (working == stored) {
        return false;
    }
    stored = std::move(working);
    return true;
}

}  // namespace

bool edit_value(Screen& screen, ListNode& item, std::string_view caption_word,
                std::string_view group_name) {
    std::string caption = std::string(group_name) + sjis(" の ") + item.name + sjis(" の ") +
                          std::string(caption_word) + sjis(" を指定して下さい");
    std::string value = item.value.value_or("");
    const bool changed = edit_text(screen, value, caption, value_gaps);
    if (changed) {
        item.value = std::move(value);
    }
    return changed;
}

bool rename_item(Screen& screen, ListNode& item, std::string_view group_name) {
    std::string caption =
        std::string(group_name) + sjis(" の ") + item.name + sjis(" の新名を指定して下さい");
    return edit_text(screen, item.name, caption, key_gaps);
}

bool prompt_insertion(Screen& screen, std::string_view caption, std::string& typed) {
    LineEditor editor(screen.console().encoding(), LinePlace{7, 3, 9});
    typed = read_typed_line(screen, editor, [&] {
        screen.draw_header(caption);
        write_at(screen, 4, sjis("挿入を取り消す場合は CRキー のみを押して下さい"));
        write_at(screen, 5, sjis("以下に挿入する文字列を指定して下さい"));
        write_at(screen, 7, ">");
    });
    return !typed.empty();
}

}  // namespace zk
