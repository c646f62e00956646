#include "customizer/text_screens.h"

#include <optional>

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

// The first place where `old` occurs in `text` starting and ending on character boundaries.
std::optional<std::size_t> find_whole_characters(std::string_view text, std::string_view old) {
    for (std::size_t i = 0; i <= text.size();) {
        if (text.compare(i, old.size(), old) == 0) {
            std::size_t end = i;
            while (end < i + old.size()) {
                end += sjis_char_length(text, end);
            }
            if (end == i + old.size()) {
                return i;
            }
        }
        if (i == text.size()) {
            break;
        }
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
    std::optional<std::size_t> at = find_whole_characters(working, old_text);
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

}  // namespace zk
