/*
 * Takes the CRs out of single lines, counts line ends in bulk and collects a text's lines. The
 * counts tell LineReader when a run of lines can be handed on uncut; lines that go one by one are
 * tidied.
 */
#include "settings/line_reader.h"

#include <algorithm>

namespace zk {

std::string_view tidied_line(std::string_view raw, std::string& scratch) {
    const auto cr = raw.find('\r');
    if (cr == std::string_view::npos)
        return raw;
    // A lone CR at the end only shortens the view; "a\r\r" has its first CR earlier and is copied.
    if (cr + 1 == raw.size())
        return raw.substr(0, cr);
    scratch.clear();
    for (char c : raw) {
        if (c != '\r')
            scratch.push_back(c);
    }
    return scratch;
}

LineEnds count_line_ends(std::string_view text) {
    LineEnds ends;
    if (text.empty())
        return ends;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t pairs_end = text.size() - 1;  // a pair starts before the last byte
    // Small counters over blocks of 255 bytes: the loop runs many bytes at a time.
    for (std::size_t at = 0; at < pairs_end;) {
        const std::size_t block = std::min<std::size_t>(pairs_end - at, 255);
        // A byte counter holds at most 255, so even a block of nothing but LFs cannot wrap it.
        unsigned char lf = 0, cr = 0, pair = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            lf += bytes[i] == '\n';
            cr += bytes[i] == '\r';
            pair += (bytes[i] == '\r') & (bytes[i + 1] == '\n');
        }
        ends.lfs += lf;
        ends.crs += cr;
        ends.cr_lfs += pair;
        at += block;
    }
    // The loop stops one byte short so that bytes[i + 1] stays inside the text: for "a\r\n" it
    // counts the CR and the pair, and the LF is counted here.
    ends.lfs += bytes[pairs_end] == '\n';
    ends.crs += bytes[pairs_end] == '\r';
    return ends;
}

SettingsLines split_settings_text(std::string_view text) {
    SettingsLines result;
    result.last_line_ended =
        read_lines(text, [&](std::string_view line) { result.lines.emplace_back(line); });
    return result;
}

}  // namespace zk
