// The one reader of the settings files' lines, for both programs: bytes in, lines out. A CR
// byte is dropped wherever it stands, a LF ends a line and a 1Ah byte ends the file: what
// follows it is never read. A last line without LF is a line like any other, unless it
// holds nothing but CRs; lines have no length limit. A text, a file and bytes fed piece by
// piece as they are read are adapters around LineReader.
//
// A handler of lines gives:
//   line(std::string_view text)  every line, CRs and LF taken out; the view is valid during
//                                the call only (a callable that takes the line serves too)
// and where it can do better with many lines at once, one of
//   clean_lines(std::string_view lines)  whole lines of a piece that each end in CR LF and
//                                        hold no other CR, as they stand, in one call
//   raw_lines(std::string_view lines)    every piece's whole lines as they stand, CRs and
//                                        all, for a handler that passes most lines over
//                                        unseen and tidies the rest with tidied_line()
// and, to learn how the text ended, at_end(bool last_line_ended).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "settings/file_open.h"

namespace zk {

// The line's text: raw (a line without its LF) with its CR bytes taken out, in scratch when
// a CR stands before the line's end.
std::string_view tidied_line(std::string_view raw, std::string& scratch);

// The line ends of a text: LF bytes, CR bytes, and CRs directly followed by a LF. A text
// whose three counts agree ends every line in CR LF and holds no other CR, so its lines need
// no tidying. Counted many bytes at a time, for large files.
struct LineEnds {
    std::size_t lfs = 0;
    std::size_t crs = 0;
    std::size_t cr_lfs = 0;

    bool only_cr_lf() const { return lfs == crs && crs == cr_lfs; }
};
LineEnds count_line_ends(std::string_view text);

template <class Handler>
class LineReader {
  public:
    explicit LineReader(Handler& handler) : handler_(handler) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next piece of the text. False once a 1Ah byte has ended the text: nothing after it
    // counts, and further pieces are passed over.
    bool feed(std::string_view piece);
    // The end of the text: hands on a last line that had no LF. Returns whether the last
    // line had its LF.
    bool finish();

  private:
    void take_line(std::string_view raw) { deliver(tidied_line(raw, scratch_)); }
    void take_whole_lines(std::string_view lines);
    void split(std::string_view lines);
    void deliver(std::string_view text) {
        if constexpr (std::is_invocable_v<Handler&, std::string_view>)
            handler_(text);
        else
            handler_.line(text);
    }

    Handler& handler_;
    std::string partial_;  // bytes of a line not yet ended
    std::string scratch_;  // a line with a CR inside it, CRs taken out
    bool ended_ = false;
};

// Piece size of the readers of files: large enough that a read(2) costs little against the
// bytes it brings, small enough to be scanned while it is in the cache.
inline constexpr std::size_t line_read_size = std::size_t{1} << 18;

// The lines of a text, handed over in pieces of piece_size bytes as a file would be read
// (0: at once). Returns whether the last line had its LF.
template <class Handler>
bool read_lines(std::string_view text, Handler&& handler, std::size_t piece_size = 0);

// The lines of what fd holds from where it stands to its end, read piece by piece. False
// (errno set) on a read error; the handler's at_end() learns how the text ended.
template <class Handler>
bool read_lines_from(int fd, Handler&& handler);

// The lines of a text, collected, and whether the last one had its LF.
struct SettingsLines {
    std::vector<std::string> lines;
    bool last_line_ended = true;
};
SettingsLines split_settings_text(std::string_view text);

// --- inline ---

template <class Handler>
bool LineReader<Handler>::feed(std::string_view piece) {
    if (ended_)
        return false;
    if (const auto eof = piece.find('\x1a'); eof != std::string_view::npos) {
        piece = piece.substr(0, eof);
        ended_ = true;
    }
    const auto first_lf = piece.find('\n');
    if (first_lf == std::string_view::npos) {
        partial_.append(piece);
        return !ended_;
    }
    // The piece's first line may have begun in the piece before.
    if (partial_.empty()) {
        take_line(piece.substr(0, first_lf));
    } else {
        partial_.append(piece.substr(0, first_lf));
        take_line(partial_);
        partial_.clear();
    }
    const auto last_lf = piece.rfind('\n');
    if (last_lf > first_lf)
        take_whole_lines(piece.substr(first_lf + 1, last_lf - first_lf));
    partial_.append(piece.substr(last_lf + 1));
    return !ended_;
}

template <class Handler>
bool LineReader<Handler>::finish() {
    ended_ = true;
    // What follows the last LF is a line only when it holds more than CR bytes.
    const bool last_line_ended = partial_.find_first_not_of('\r') == std::string::npos;
    if (!last_line_ended)
        take_line(partial_);
    partial_.clear();
    if constexpr (requires { handler_.at_end(true); })
        handler_.at_end(last_line_ended);
    return last_line_ended;
}

template <class Handler>
void LineReader<Handler>::take_whole_lines(std::string_view lines) {
    if constexpr (requires { handler_.raw_lines(lines); }) {
        handler_.raw_lines(lines);
    } else if constexpr (requires { handler_.clean_lines(lines); }) {
        if (count_line_ends(lines).only_cr_lf())
            handler_.clean_lines(lines);
        else
            split(lines);
    } else {
        split(lines);
    }
}

template <class Handler>
void LineReader<Handler>::split(std::string_view lines) {
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t lf = lines.find('\n', at);
        take_line(lines.substr(at, lf - at));
        at = lf + 1;
    }
}

template <class Handler>
bool read_lines(std::string_view text, Handler&& handler, std::size_t piece_size) {
    LineReader reader(handler);
    const std::size_t piece = piece_size == 0 ? std::max<std::size_t>(text.size(), 1) : piece_size;
    for (std::size_t at = 0; at < text.size() && reader.feed(text.substr(at, piece)); at += piece) {
    }
    return reader.finish();
}

namespace line_reading {

// Feeds the reader what fd holds to its end or to a 1Ah byte; false (errno set) on a read
// error.
template <class Handler>
bool feed_all(int fd, LineReader<Handler>& reader) {
    std::string buffer(line_read_size, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0 || !reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return true;
    }
}

}  // namespace line_reading

template <class Handler>
bool read_lines_from(int fd, Handler&& handler) {
    LineReader reader(handler);
    if (!line_reading::feed_all(fd, reader))
        return false;
    reader.finish();
    return true;
}

}  // namespace zk
