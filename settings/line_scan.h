// The one pass over a settings file's bytes that both programs make when they hold the file
// (or a large piece of it) in memory: the line ends, the CR bytes and the 1Ah end mark are
// found 64 bytes at a time, and every line is handed on as a place in the bytes, never as a
// copy. The rules are the line reader's (settings/line_reader.h): a CR is dropped wherever it
// stands, a LF ends a line, a 1Ah byte ends the file, and a last line without LF counts
// unless it holds nothing but CRs.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk {

// One line as the scan finds it, in offsets of the scanned bytes.
struct ScannedLine {
    std::size_t begin = 0;
    std::size_t end = 0;     // its text's end: before the LF, and before a CR right in front of it
    std::size_t next = 0;    // where the next line begins: behind the LF (or the text's end)
    bool cr_inside = false;  // a CR stands between begin and end: the text drops it
    bool has_lf = true;      // false for a last line that the text ends without LF

    // Its text as it stands in the bytes, CR LF or LF taken off; clean_text() for its text.
    std::string_view raw(std::string_view bytes) const { return bytes.substr(begin, end - begin); }
    // Ends in CR LF and holds no other CR: the line can be written as it stands.
    bool clean(std::string_view bytes) const {
        return !cr_inside && has_lf && next - end == 2 && bytes[end] == '\r';
    }
};

// The text of a line, its CRs dropped: a view of the bytes, or of scratch when a CR stood
// inside it.
std::string_view tidied_text(std::string_view raw, std::string& scratch);
inline std::string_view line_text(std::string_view bytes, const ScannedLine& line,
                                  std::string& scratch) {
    return line.cr_inside ? tidied_text(line.raw(bytes), scratch) : line.raw(bytes);
}

// How a scan ended.
struct ScanEnd {
    std::size_t lines_end = 0;  // behind the last line handed on (with its LF)
    std::size_t limit = 0;      // where the text ends: at the 1Ah byte, or the bytes' end
    bool end_mark = false;      // a 1Ah byte ended the text
};

namespace line_scan {

// Bit i of each mask stands for byte i of a block of 64.
struct Masks {
    std::uint64_t lf = 0;
    std::uint64_t cr = 0;
    std::uint64_t mark = 0;  // 1Ah
};

inline Masks block_masks(const char* block) {
    Masks m;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i mark = _mm_set1_epi8('\x1a');
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        const int shift = 16 * part;
        m.lf |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)))) << shift;
        m.cr |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)))) << shift;
        m.mark |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, mark))))
                  << shift;
    }
#else
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        m.lf |= block[i] == '\n' ? bit : 0;
        m.cr |= block[i] == '\r' ? bit : 0;
        m.mark |= block[i] == '\x1a' ? bit : 0;
    }
#endif
    return m;
}

// The bits below bit n (n up to 64).
inline std::uint64_t bits_below(std::size_t n) {
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

}  // namespace line_scan

// Hands every whole line of bytes to fn(const ScannedLine&), in order. With last_piece, the
// bytes are the whole rest of the text and a last line without LF is handed on too;
// otherwise it is left for the caller to carry into the next piece (lines_end says where it
// starts). Nothing from a 1Ah byte on is looked at. The scan starts at `start` (a line's
// start) and gives offsets in bytes; readable_to (at least bytes.size()) tells how far the
// memory behind the bytes may be read, 64 bytes at a time.
template <class Function>
ScanEnd scan_lines(std::string_view bytes, bool last_piece, Function&& fn, std::size_t start = 0,
                   std::size_t readable_to = 0) {
    using line_scan::bits_below;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    readable_to = std::max(readable_to, size);
    ScanEnd result;
    std::size_t line_begin = start;
    // What the bytes of the current line before this block held: a CR that is surely inside
    // the line, and a CR as the block's byte before (inside, unless a LF follows it).
    bool carried_cr_inside = false;
    bool carried_last_cr = false;
    std::size_t limit = size;
    char tail[64];
    for (std::size_t base = start; base < limit; base += 64) {
        const std::size_t valid = std::min<std::size_t>(64, limit - base);
        const char* block = data + base;
        if (valid < 64 && base + 64 > readable_to) {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, block, valid);
            block = tail;
        }
        line_scan::Masks m = line_scan::block_masks(block);
        std::uint64_t in_range = bits_below(valid);
        if ((m.mark & in_range) != 0) {
            const std::size_t at = static_cast<std::size_t>(std::countr_zero(m.mark & in_range));
            limit = base + at;
            result.end_mark = true;
            in_range = bits_below(at);
        }
        std::uint64_t lfs = m.lf & in_range;
        const std::uint64_t crs = m.cr & in_range;
        const std::size_t block_end = base + (limit - base < 64 ? limit - base : 64);
        while (lfs != 0) {
            const std::size_t bit = static_cast<std::size_t>(std::countr_zero(lfs));
            lfs &= lfs - 1;
            const std::size_t lf = base + bit;
            ScannedLine line;
            line.begin = line_begin;
            line.next = lf + 1;
            // The first of the line's bytes within this block.
            const std::size_t from = line_begin > base ? line_begin - base : 0;
            if (bit == 0) {
                line.end = carried_last_cr ? lf - 1 : lf;
                line.cr_inside = carried_cr_inside;
            } else {
                const bool cr_before_lf = (crs >> (bit - 1)) & 1;
                line.end = cr_before_lf ? lf - 1 : lf;
                const std::uint64_t inside = crs & bits_below(bit - 1) & ~bits_below(from);
                line.cr_inside =
                    inside != 0 || (from == 0 && (carried_cr_inside || carried_last_cr));
            }
            fn(static_cast<const ScannedLine&>(line));
            line_begin = lf + 1;
            carried_cr_inside = carried_last_cr = false;
        }
        // The rest of the current line within this block goes on into the next.
        const std::size_t used = block_end - base;
        if (line_begin < block_end && used > 0) {
            const std::size_t from = line_begin > base ? line_begin - base : 0;
            const bool earlier = from == 0 && (carried_cr_inside || carried_last_cr);
            carried_cr_inside = earlier || (crs & bits_below(used - 1) & ~bits_below(from)) != 0;
            carried_last_cr = (crs >> (used - 1)) & 1;
        }
    }
    result.lines_end = line_begin;
    result.limit = limit;
    if (!last_piece || line_begin >= limit)
        return result;
    // A last line without LF, unless it is nothing but CRs.
    bool only_crs = true;
    for (std::size_t i = line_begin; i < limit && only_crs; ++i)
        only_crs = data[i] == '\r';
    if (only_crs)
        return result;
    ScannedLine line;
    line.begin = line_begin;
    line.end = carried_last_cr ? limit - 1 : limit;
    line.next = limit;
    line.cr_inside = carried_cr_inside;
    line.has_lf = false;
    fn(static_cast<const ScannedLine&>(line));
    result.lines_end = limit;
    return result;
}

// Calls fn(const ScannedLine&) for each line of the bytes from offset to end, which hold
// whole lines only (a run of lines that a scan has found before).
template <class Function>
void for_each_line_in(std::string_view bytes, std::size_t offset, std::size_t end, Function&& fn) {
    scan_lines(std::string_view(bytes.data(), end), true, fn, offset, bytes.size());
}

// The size of the pieces in which a file is read for a scan: large enough that a read(2)
// costs little against the bytes it brings, small enough to stay in the cache.
inline constexpr std::size_t scan_piece_size = std::size_t{1} << 18;

// Scans what read(into, room) gives (a count of bytes, 0 at the end, -1 and errno on an
// error) to its end (or its 1Ah byte), read piece by piece into memory of `capacity` bytes
// (more for a longer line) that is never zero-filled: line(bytes, const ScannedLine&,
// piece_offset) for every line, its offsets in bytes (the piece, which starts with the line
// that the piece before left unfinished, piece_offset bytes from where the scan started),
// and piece_end(bytes) when a piece's lines are done. False (errno set) on a read error.
template <class ReadFunction, class LineFunction, class PieceFunction>
bool scan_pieces(ReadFunction&& read, LineFunction&& line, PieceFunction&& piece_end,
                 std::size_t capacity = scan_piece_size) {
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t held = 0;
    std::uint64_t piece_offset = 0;
    for (;;) {
        if (held == capacity) {
            // A line longer than the piece: room for it.
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), held);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const auto n = read(buffer.get() + held, capacity - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        held += static_cast<std::size_t>(n);
        const bool last = n == 0;
        const std::string_view bytes(buffer.get(), held);
        auto on_line = [&](const ScannedLine& found) { line(bytes, found, piece_offset); };
        ScanEnd end = scan_lines(bytes, last, on_line);
        if (end.end_mark && !last)
            end = scan_lines(bytes.substr(0, end.limit), true, on_line, end.lines_end);
        piece_end(bytes);
        if (last || end.end_mark)
            return true;
        std::memmove(buffer.get(), buffer.get() + end.lines_end, held - end.lines_end);
        held -= end.lines_end;
        piece_offset += end.lines_end;
    }
}

// scan_pieces on what fd holds from where it stands.
template <class LineFunction, class PieceFunction>
bool scan_file_lines(int fd, LineFunction&& line, PieceFunction&& piece_end) {
    return scan_pieces([fd](char* into, std::size_t room) { return ::read(fd, into, room); }, line,
                       piece_end);
}

}  // namespace zk
