// The settings line reader and the one scan on any bytes: the lines of the whole text, the
// lines of the text fed piece by piece (to the reader, and to the scan in pieces of a buffer
// that has to grow) and the split of a line into group, key and value agree with what the
// format says; the scan tells where each line stands and which lines stand as CR LF lines.
#include <algorithm>
#include <string>
#include <vector>

#include "settings/line_format.h"
#include "settings/line_reader.h"
#include "settings/line_scan.h"
#include "testing/fuzz_check.h"

using zk::fuzz::check;

namespace {

// The format said plainly: nothing from the first 1Ah on, no CR anywhere, LF ends a line,
// and a last line without LF is a line.
zk::SettingsLines expected_lines(std::string_view raw) {
    zk::SettingsLines expected;
    std::string line;
    bool open = false;
    for (char c : raw.substr(0, raw.find('\x1a'))) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            expected.lines.push_back(line);
            line.clear();
            open = false;
        } else {
            line += c;
            open = true;
        }
    }
    if (open) {
        expected.lines.push_back(line);
        expected.last_line_ended = false;
    }
    return expected;
}

// Feeds the text in pieces whose sizes come from the text itself, so a CR, a LF or a 1Ah
// falls on every kind of piece boundary.
zk::SettingsLines split_in_pieces(std::string_view raw) {
    zk::SettingsLines pieces;
    auto collect = [&](std::string_view line) { pieces.lines.emplace_back(line); };
    zk::LineReader reader(collect);
    bool open = true;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t size = 1 + static_cast<unsigned char>(raw[at]) % 7;
        bool goes_on = reader.feed(raw.substr(at, size));
        check(goes_on || raw.substr(0, at + size).find('\x1a') != std::string_view::npos,
              "feed stops only behind a 1Ah");
        if (!open)
            check(!goes_on, "feed stays stopped");
        open = goes_on;
        at += size;
    }
    pieces.last_line_ended = reader.finish();
    return pieces;
}

// A scanned line as the bytes hold it: its text, and whether it stands as text and CR LF.
void check_scanned(std::string_view bytes, const zk::ScannedLine& line, std::string& scratch,
                   std::vector<std::string>& lines) {
    check(line.begin <= line.end && line.end <= line.next && line.next <= bytes.size(),
          "a scanned line lies within the bytes");
    const std::string_view text = zk::line_text(bytes, line, scratch);
    const std::string_view raw = bytes.substr(line.begin, line.next - line.begin);
    check(line.clean(bytes) == (std::string(text) + "\r\n" == raw),
          "a clean line is its text and CR LF");
    check(line.has_lf == raw.ends_with('\n'), "the LF is told");
    lines.emplace_back(text);
}

// The scan of the text in pieces whose sizes come from the text itself, into a buffer of 8
// bytes that grows for longer lines.
std::vector<std::string> scan_in_pieces(std::string_view raw) {
    std::vector<std::string> lines;
    std::string scratch;
    std::size_t at = 0;
    std::uint64_t expected_offset = 0;
    auto read = [&](char* into, std::size_t room) -> long {
        const std::size_t size = at < raw.size() ? 1 + static_cast<unsigned char>(raw[at]) % 5 : 0;
        const std::size_t n = std::min({size, room, raw.size() - at});
        std::copy_n(raw.data() + at, n, into);
        at += n;
        return static_cast<long>(n);
    };
    zk::scan_pieces(
        read,
        [&](std::string_view bytes, const zk::ScannedLine& line, std::uint64_t piece_offset) {
            check(piece_offset + line.begin == expected_offset, "lines follow each other");
            expected_offset = piece_offset + line.next;
            check_scanned(bytes, line, scratch, lines);
        },
        [](std::string_view) {}, 8);
    return lines;
}

void check_line_parts(std::string_view line) {
    std::string_view group = zk::group_name_of(line);
    check(line.starts_with(group), "the group name starts the line");
    if (group.size() == line.size())
        return;
    check(line[group.size()] == '.', "a group name ends at a dot");
    check(group.size() >= 1 && group.find('.', 1) == std::string_view::npos,
          "no dot in a group name behind its first byte");
    std::size_t key_start = group.size() + 1;
    zk::KeyValue kv = zk::key_value_of(line, key_start);
    check(kv.key.find('=') == std::string_view::npos, "no = in a key");
    std::string rebuilt(kv.key);
    if (kv.has_equals)
        rebuilt += '=';
    rebuilt += kv.value;
    check(rebuilt == line.substr(key_start), "key, = and value make the rest of the line");
    check(kv.has_equals || kv.value.empty(), "a line without = has no value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw = zk::fuzz::bytes_of(data, size);
    zk::SettingsLines whole = zk::split_settings_text(raw);
    zk::SettingsLines expected = expected_lines(raw);
    check(whole.lines == expected.lines, "the lines are the format's lines");
    check(whole.last_line_ended == expected.last_line_ended, "the last line's LF is told");

    zk::SettingsLines pieces = split_in_pieces(raw);
    check(pieces.lines == whole.lines, "pieces give the same lines");
    check(pieces.last_line_ended == whole.last_line_ended, "pieces tell the same last LF");

    std::vector<std::string> scanned;
    std::string scratch;
    const zk::ScanEnd end = zk::scan_lines(raw, true, [&](const zk::ScannedLine& line) {
        check_scanned(raw, line, scratch, scanned);
    });
    check(scanned == expected.lines, "the scan gives the format's lines");
    check(end.end_mark == (raw.find('\x1a') != std::string_view::npos), "the scan sees the 1Ah");
    check(scan_in_pieces(raw) == expected.lines, "the scan in pieces gives the same lines");

    for (const std::string& line : whole.lines)
        check_line_parts(line);
    return 0;
}
