#include "terminal/encoding.h"

#include "terminal/ascii.h"

#include <iconv.h>
#include <langinfo.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace zk {

namespace {

// An iconv descriptor that closes itself; invalid when the pair of sets is unknown.
class Iconv {
  public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (valid())
            iconv_close(cd_);
    }
    // A copy would close the same descriptor a second time.
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts one whole piece; false when any byte of it cannot be converted, with the
    // reason in *failure (EINVAL: the piece ends inside a character).
    bool convert(std::string_view in, std::string& out, int* failure = nullptr) const {
        if (!valid()) {
            if (failure != nullptr)
                *failure = EBADF;
            return false;
        }
        // Puts the descriptor back into its initial shift state, since an earlier piece that
        // failed may have left it in the middle of one. This changes the descriptor although the
        // method is const, so two threads must not share one object.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        const std::size_t start = out.size();
        std::array<char, 256> chunk{};
        // Each round fills at most one chunk. E2BIG only says that the chunk is full, so its bytes
        // are appended and the loop goes on: 300 bytes of output take two rounds.
        while (src_left > 0) {
            char* dst = chunk.data();
            std::size_t dst_left = chunk.size();
            const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            out.append(chunk.data(), chunk.size() - dst_left);
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                if (failure != nullptr)
                    *failure = errno;
                // Takes back what this call appended, so that a caller collecting several pieces
                // in one string keeps the earlier ones and sees nothing of the failed one.
                out.resize(start);
                return false;
            }
        }
        // A set with shift states may need a closing sequence to return to its initial state; this
        // call writes it. For a set without such states it adds nothing.
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        iconv(cd_, nullptr, nullptr, &dst, &dst_left);
        out.append(chunk.data(), chunk.size() - dst_left);
        return true;
    }

  private:
    iconv_t cd_;
};

// TerminalEncoding compares the result with exactly "UTF-8" and "CP932" to choose its direct
// paths, so other spellings of the two must be mapped here. Plain ASCII becomes UTF-8, which
// contains it; an unlisted name goes back with its case unchanged.
std::string normalized_charset(std::string_view name) {
    const std::string u = ascii_uppercase(name);
    if (u.empty() || u == "ANSI_X3.4-1968" || u == "ASCII" || u == "US-ASCII" || u == "UTF-8" ||
        u == "UTF8")
        return "UTF-8";
    if (u == "CP932" || u == "WINDOWS-31J" || u == "SJIS" || u == "SHIFT_JIS" || u == "SHIFT-JIS" ||
        u == "MS932")
        return "CP932";
    return std::string(name);
}

// One UTF-8 character at text[at]: its code point and length; length 1 and no code point
// for a byte that starts no valid character.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 1;
    bool valid = false;
};

// The length of the UTF-8 character that starts with `lead`; 0 for a byte that starts none.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    // C0h and C1h are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    // F5h and above would lie beyond U+10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// `at` must be below text.size(). A failure gives length 1, so a caller's loop still moves on and
// tries again at the next byte.
Utf8Char decode_utf8(std::string_view text, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    const std::size_t len = utf8_length(b0);
    if (len == 1)
        return {b0, 1, true};
    if (len == 0)
        return {};
    // The lead byte's own bits: 5, 4 or 3 of them.
    char32_t code = b0 & (0x7F >> len);
    if (at + len > text.size())
        return {};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80)
            return {};
        // Each following byte adds six bits. E3h 81h 82h: E3h & 0Fh is 3, then 3 << 6 | 1 is C1h,
        // then C1h << 6 | 2 is U+3042.
        code = (code << 6) | (b & 0x3F);
    }
    // Two-byte overlong forms need no test, as utf8_length refuses their lead bytes. Surrogates
    // are no characters in UTF-8.
    const bool overlong = (len == 3 && code < 0x800) || (len == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    return {code, len, true};
}

// The length of the head of text that is ASCII (below 80h), looked at 8 bytes at a time.
std::size_t ascii_head_length(std::string_view text) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    const auto any_high_bit = [text](std::size_t at) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        return (word & high_bits) != 0;
    };
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        if (any_high_bit(at))
            break;
    }
    // Fewer than 8 bytes left: the last 8 of the text hold them.
    if (at + 8 > text.size() && text.size() >= 8 && !any_high_bit(text.size() - 8))
        return text.size();
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80)
        ++at;
    return at;
}

// Both ends belong to the range.
struct Range {
    char32_t first;
    char32_t last;
};

// Binary search, so the table must be sorted and free of overlaps. It finds the first range that
// does not end before c, which holds c only if it also starts early enough: U+0400 finds
// 0483h-0489h, which starts too late.
bool in_ranges(char32_t c, const Range* begin, const Range* end) {
    const Range* it =
        std::lower_bound(begin, end, c, [](const Range& r, char32_t v) { return r.last < v; });
    return it != end && it->first <= c;
}

// Columns of one code point on a modern terminal.
int code_point_width(char32_t c) {
    static constexpr Range zero_width[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
        {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0x302A, 0x302D},   {0x3099, 0x309A}, {0xFE00, 0xFE0F},
        {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
    };
    // Half-width katakana (FF61h-FF9Fh) fall into the gap after FF60h and so count 1.
    static constexpr Range wide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
        {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return 0;
    // Asked before the wide table, because some marks lie in both: U+3099 is inside 3041h-33FFh
    // but must count 0.
    if (in_ranges(c, std::begin(zero_width), std::end(zero_width)))
        return 0;
    if (in_ranges(c, std::begin(wide), std::end(wide)))
        return 2;
    return 1;
}

int utf8_width(std::string_view text) {
    int width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char ch = decode_utf8(text, at);
        width += ch.valid ? code_point_width(ch.code) : 1;
        at += ch.length;
    }
    return width;
}

// Length and width of the character at text[at] in a multibyte set of the current locale.
std::pair<std::size_t, int> locale_char(std::string_view text, std::size_t at) {
    std::mbstate_t state{};
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state);
    // mbrtowc gives 0 for a NUL, which still takes one byte; a length of 0 would keep the callers'
    // loops from ending.
    if (n == 0)
        return {1, 0};
    // The error results, -1 for an invalid and -2 for an unfinished character, are huge as a
    // size_t, so this one test catches both.
    if (n > text.size() - at)
        return {1, 1};
    const int w = ::wcwidth(wc);
    // wcwidth gives -1 for a character that cannot be printed; it counts as 1.
    return {n, w < 0 ? 1 : w};
}

}  // namespace

std::size_t sjis_char_length(std::string_view cp932, std::size_t at) {
    if (at >= cp932.size())
        return 0;
    if (at + 1 < cp932.size() && is_sjis_lead_byte(static_cast<unsigned char>(cp932[at])) &&
        is_sjis_trail_byte(static_cast<unsigned char>(cp932[at + 1])))
        return 2;
    return 1;
}

std::string without_controls(std::string_view cp932) {
    std::string shown(cp932);
    for (char& c : shown) {
        if (is_control_byte(static_cast<unsigned char>(c)))
            c = '?';
    }
    return shown;
}

// The result points into the argument's bytes and lives no longer than they do. A character that
// would pass the limit is left out whole: "aあb" in 2 columns gives "a", because あ would end at
// column 3.
std::string_view sjis_head_within(std::string_view cp932, int columns) {
    std::size_t at = 0;
    int width = 0;
    while (at < cp932.size()) {
        const std::size_t length = sjis_char_length(cp932, at);
        const int next = width + sjis_display_width(cp932.substr(at, length));
        if (next > columns)
            break;
        width = next;
        at += length;
    }
    return cp932.substr(0, at);
}

int sjis_display_width(std::string_view cp932) {
    int width = 0;
    for (std::size_t at = 0; at < cp932.size();) {
        const std::size_t n = sjis_char_length(cp932, at);
        if (n == 2)
            width += 2;
        else if (!is_sjis_lead_byte(static_cast<unsigned char>(cp932[at])))
            width += 1;
        at += n;
    }
    return width;
}

std::string sjis(std::string_view utf8) {
    // Opened at the first call and kept for the later ones.
    static const Iconv to_cp932("CP932", "UTF-8");
    std::string out;
    if (to_cp932.convert(utf8, out))
        return out;
    out.clear();
    // The literal did not convert as a whole, so it is taken again character by character and only
    // the failing ones become "?".
    for (std::size_t at = 0; at < utf8.size();) {
        const Utf8Char ch = decode_utf8(utf8, at);
        if (!to_cp932.convert(utf8.substr(at, ch.length), out))
            out += '?';
        at += ch.length;
    }
    return out;
}

std::string locale_charset() {
    // This also sets the locale of the whole process, on which mbrtowc, wcwidth and MB_CUR_MAX
    // depend further up and down.
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        // The locale is not installed: its name still tells the character set.
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            // The variables are tried in the order in which setlocale ranks them. The first that
            // is not empty decides, even if it names no character set.
            const char* value = std::getenv(var);
            if (value == nullptr || *value == '\0')
                continue;
            std::string_view name(value);
            const std::size_t dot = name.find('.');
            if (dot == std::string_view::npos)
                return "UTF-8";
            std::string_view set = name.substr(dot + 1);
            // Cuts off a modifier: "de_DE.ISO-8859-15@euro" leaves "ISO-8859-15". Without "@",
            // find gives npos and the whole rest stays.
            set = set.substr(0, set.find('@'));
            return normalized_charset(set);
        }
        return "UTF-8";
    }
    return normalized_charset(nl_langinfo(CODESET));
}

std::optional<std::string> locale_named_charset() {
    const auto names_none = [](std::string_view name) { return name == "C" || name == "POSIX"; };
    if (const char* name = std::setlocale(LC_CTYPE, ""); name != nullptr) {
        if (names_none(name))
            return std::nullopt;
    } else {
        // Not installed: the variable that sets it tells whether it is C.
        const char* value = nullptr;
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            value = std::getenv(var);
            if (value != nullptr && *value != '\0')
                break;
        }
        // With none of the variables set, the locale is C.
        if (value == nullptr || *value == '\0' || names_none(value))
            return std::nullopt;
    }
    return locale_charset();
}

struct TerminalEncoding::Converters {
    Iconv to_terminal;
    Iconv from_terminal;
    Converters(const std::string& charset)
        : to_terminal(charset.c_str(), "CP932"), from_terminal("CP932", charset.c_str()) {}
};

// charset_ is declared before converters_, so it already holds the normalized name when the
// converters are built from it.
TerminalEncoding::TerminalEncoding(std::string charset)
    : charset_(normalized_charset(charset)), converters_(std::make_unique<Converters>(charset_)) {
    // A set that iconv does not know (a locale name from another system) is taken for
    // UTF-8, as under the C locale; kept, it would refuse every typed line.
    if (!converters_->to_terminal.valid() || !converters_->from_terminal.valid()) {
        charset_ = "UTF-8";
        converters_ = std::make_unique<Converters>(charset_);
    }
    // Set only after the fallback, so that the flags agree with the converters in use.
    utf8_ = charset_ == "UTF-8";
    cp932_ = charset_ == "CP932";
}

TerminalEncoding TerminalEncoding::from_locale() {
    return TerminalEncoding(locale_charset());
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Converters type.
TerminalEncoding::TerminalEncoding(TerminalEncoding&&) noexcept = default;
TerminalEncoding& TerminalEncoding::operator=(TerminalEncoding&&) noexcept = default;
TerminalEncoding::~TerminalEncoding() = default;

std::string TerminalEncoding::to_terminal(std::string_view cp932) const {
    std::string out;
    out.reserve(cp932.size() + cp932.size() / 2);
    append_to_terminal(out, cp932);
    return out;
}

void TerminalEncoding::append_to_terminal(std::string& out, std::string_view cp932) const {
    for (std::size_t at = 0; at < cp932.size();) {
        // ASCII is the same in every set the terminal may use: a run of it goes in one piece.
        const std::size_t ascii = ascii_head_length(cp932.substr(at));
        out.append(cp932.data() + at, ascii);
        at += ascii;
        if (at == cp932.size())
            break;
        const auto b = static_cast<unsigned char>(cp932[at]);
        const std::size_t n = sjis_char_length(cp932, at);
        const std::string_view ch = cp932.substr(at, n);
        at += n;
        if (n == 1 && is_sjis_lead_byte(b))
            continue;  // half of a cut character
        if (cp932_) {
            out += ch;
            continue;
        }
        const std::size_t before = out.size();
        if (!converters_->to_terminal.convert(ch, out)) {
            out.append(n, '?');
            continue;
        }
        // A double-byte character that the terminal draws one column wide (Greek, "±")
        // gets a blank behind it, so that the screen's columns stay where CP932 puts them.
        const int width = display_width(std::string_view(out).substr(before));
        for (int w = width; w < static_cast<int>(n); ++w)
            out += ' ';
    }
}

LineConversion TerminalEncoding::from_terminal(std::string_view typed) const {
    LineConversion result;
    if (cp932_ || converters_->from_terminal.convert(typed, result.cp932))
        return result;
    // Find the first character that does not convert, to name it.
    result.refused = true;
    result.cp932.clear();
    // Takes the trial conversions, whose output is not used, so that result.cp932 stays empty.
    std::string scratch;
    for (std::size_t at = 0; at < typed.size();) {
        std::size_t n = 1;
        if (utf8_) {
            n = decode_utf8(typed, at).length;
        } else {
            // Longer only while the piece ends inside a character: a whole character that
            // does not convert is named alone.
            int failure = 0;
            // A three-byte EUC-JP character fails with EINVAL at one and two bytes, so n grows to
            // 3, where it either converts or fails for good. The limit of 4 keeps a broken piece
            // from swallowing the line.
            while (n < 4 && at + n < typed.size() &&
                   !converters_->from_terminal.convert(typed.substr(at, n), scratch, &failure) &&
                   failure == EINVAL)
                ++n;
        }
        if (!converters_->from_terminal.convert(typed.substr(at, n), scratch)) {
            result.refused_character = std::string(typed.substr(at, n));
            return result;
        }
        at += n;
    }
    // Each piece converted by itself although the line did not, so the whole line is named.
    result.refused_character = std::string(typed);
    return result;
}

// Meant to be called again with one more byte as long as the state is incomplete, which is also
// the answer for no bytes at all.
TypedCharacter TerminalEncoding::typed_character(std::string_view typed) const {
    using State = TypedCharacter::State;
    TypedCharacter result;
    if (typed.empty())
        return result;
    const auto lead = static_cast<unsigned char>(typed[0]);
    if (cp932_) {
        if (is_sjis_lead_byte(lead) && typed.size() == 1)
            return result;
        // Two bytes that form no pair have a first character of length 1, not 2, and are refused.
        if (sjis_char_length(typed, 0) != typed.size()) {
            result.state = State::refused;
            result.known = false;
            return result;
        }
        result.state = State::complete;
        result.cp932 = std::string(typed);
        return result;
    }
    if (utf8_) {
        // The lead byte tells the length; what came so far must fit a character.
        const std::size_t length = utf8_length(lead);
        // A byte that starts no character has length 0 and so fails here at once, without waiting
        // for more.
        bool fits = length >= typed.size();
        for (std::size_t i = 1; fits && i < typed.size(); ++i)
            fits = (static_cast<unsigned char>(typed[i]) & 0xC0) == 0x80;
        if (!fits) {
            result.state = State::refused;
            result.known = false;
            return result;
        }
        if (typed.size() < length)
            return result;
        // Overlong forms, surrogates and values above U+10FFFF show up only when all the bytes are
        // there.
        if (!decode_utf8(typed, 0).valid) {
            result.state = State::refused;
            result.known = false;
            return result;
        }
    }
    // UTF-8 that gets this far is a valid character, so if it is refused below, `known` rightly
    // stays true: CP932 just lacks it.
    int failure = 0;
    if (converters_->from_terminal.convert(typed, result.cp932, &failure)) {
        result.state = State::complete;
        return result;
    }
    result.cp932.clear();
    // At four bytes an unfinished character is refused, so that typing cannot stay stuck in it.
    if (failure == EINVAL && typed.size() < 4)
        return result;  // the character goes on
    result.state = State::refused;
    return result;
}

std::optional<std::string> TerminalEncoding::typed_latin1(std::uint8_t code) const {
    std::string utf8;
    if (code < 0x80) {
        utf8 += static_cast<char>(code);
    } else {
        utf8 += static_cast<char>(0xC0 | (code >> 6));
        utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
    if (utf8_)
        return utf8;
    const Iconv to_set(cp932_ ? "CP932" : charset_.c_str(), "UTF-8");
    std::string typed;
    if (!to_set.convert(utf8, typed))
        return std::nullopt;
    return typed;
}

int TerminalEncoding::display_width(std::string_view text) const {
    if (utf8_)
        return utf8_width(text);
    if (cp932_)
        return sjis_display_width(text);
    // In a single-byte locale each byte is one column. This and locale_char go by the current
    // locale, not by charset_.
    if (MB_CUR_MAX == 1)
        return static_cast<int>(text.size());
    int width = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [n, w] = locale_char(text, at);
        width += w;
        at += n;
    }
    return width;
}

std::size_t TerminalEncoding::char_length(std::string_view text, std::size_t at) const {
    if (utf8_)
        return decode_utf8(text, at).length;
    if (cp932_)
        return sjis_char_length(text, at);
    if (MB_CUR_MAX == 1)
        return 1;
    return locale_char(text, at).first;
}

std::string_view TerminalEncoding::tail_within(std::string_view text, int columns) const {
    // Character starts, so that the tail is cut at a boundary.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size(); at += char_length(text, at))
        starts.push_back(at);
    for (const std::size_t start : starts) {
        if (display_width(text.substr(start)) <= columns)
            return text.substr(start);
    }
    return text.substr(text.size());
}

std::string_view TerminalEncoding::head_within(std::string_view text, int columns) const {
    std::size_t at = 0;
    for (int width = 0; at < text.size();) {
        const std::size_t length = char_length(text, at);
        width += display_width(text.substr(at, length));
        if (width > columns)
            break;
        at += length;
    }
    return text.substr(0, at);
}

}  // namespace zk
