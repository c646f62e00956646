// Every text inside the programs is CP932; it is converted at the terminal's edge alone, on
// its way out and as typed lines on their way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

// CP932 of a UTF-8 source literal (5Ch and 7Eh stay ASCII); a character CP932 lacks becomes
// "?", a fault of the literal that its owner's tests catch.
std::string sjis(std::string_view utf8);

// A double-byte character takes 2 columns, a single byte 1; a cut lead byte 0, as it shows
// as nothing.
int sjis_display_width(std::string_view cp932);

// The longest head of CP932 text that takes at most `columns` columns, cut at a character.
std::string_view sjis_head_within(std::string_view cp932, int columns);

// A control byte from a file or a keyboard would act on the terminal: it shows as "?" (no
// trail byte has those values, so every character stays whole).
std::string without_controls(std::string_view cp932);

// A trail byte may look like ASCII ("\\", "@", letters), never like a control byte, ".",
// "=", a blank or "/".
constexpr bool is_sjis_lead_byte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
constexpr bool is_sjis_trail_byte(unsigned char b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

// 2 for a lead byte with its trail byte, 1 for any other byte (a cut lead byte too), 0 at the
// end.
std::size_t sjis_char_length(std::string_view cp932, std::size_t at);

// A byte that would act on the terminal instead of showing: below 20h, or 7Fh.
constexpr bool is_control_byte(unsigned char b) {
    return b < 0x20 || b == 0x7F;
}

// The terminal's character set from the locale: setlocale(LC_CTYPE, "") and
// nl_langinfo(CODESET); UTF-8 under the C or POSIX locale.
std::string locale_charset();

// The character set that the locale names (as locale_charset gives it); nullopt under the C
// or POSIX locale, which names none.
std::optional<std::string> locale_named_charset();

// A typed line in CP932; a character CP932 cannot hold (or no character at all) refuses the
// whole line, with the offending bytes as typed.
struct LineConversion {
    bool refused = false;
    std::string cp932;
    std::string refused_character;
};

// One character typed on the terminal, taken byte by byte as its bytes come in.
struct TypedCharacter {
    enum class State {
        incomplete,  // more bytes of the character are due
        complete,    // cp932 holds it
        refused,     // CP932 has no such character, or the bytes are no character
    };
    State state = State::incomplete;
    std::string cp932;
    bool known = true;  // refused: false when the bytes are no character of the terminal's set
};

// The conversions between CP932 and one terminal character set. Move-only: it keeps its
// iconv descriptors open.
class TerminalEncoding {
  public:
    // A set that iconv cannot convert to and from is taken for UTF-8.
    explicit TerminalEncoding(std::string charset = "UTF-8");
    static TerminalEncoding from_locale();  // locale_charset()

    TerminalEncoding(TerminalEncoding&&) noexcept;
    TerminalEncoding& operator=(TerminalEncoding&&) noexcept;
    ~TerminalEncoding();

    const std::string& charset() const { return charset_; }

    // CP932 text for the terminal. A lead byte cut from its trail shows nothing; a byte or
    // character that has no form in the terminal's set shows as one "?" per column, so
    // the column arithmetic of the screens holds; the rest of the text always follows.
    std::string to_terminal(std::string_view cp932) const;
    // The same, appended to out: a report made of many texts needs no string for each.
    void append_to_terminal(std::string& out, std::string_view cp932) const;

    // A line typed on the terminal, back to CP932; never half-converted.
    LineConversion from_terminal(std::string_view typed) const;

    // The bytes of one character typed so far (in the terminal's set), back to CP932.
    TypedCharacter typed_character(std::string_view typed) const;

    // The bytes that a terminal of this set sends for the Latin-1 character U+00xx (`code`);
    // nullopt when the set has no such character.
    std::optional<std::string> typed_latin1(std::uint8_t code) const;

    // Columns of text in the terminal's own set (a file path, written unconverted); an invalid
    // byte takes 1.
    int display_width(std::string_view text) const;

    // The longest tail of text in the terminal's set that fits, cut at a character.
    std::string_view tail_within(std::string_view text, int columns) const;
    // The longest head that fits, cut at a character.
    std::string_view head_within(std::string_view text, int columns) const;

  private:
    std::size_t char_length(std::string_view text, std::size_t at) const;
    struct Converters;
    std::string charset_;
    bool utf8_ = true;
    bool cp932_ = false;
    std::unique_ptr<Converters> converters_;
};

}  // namespace zk
