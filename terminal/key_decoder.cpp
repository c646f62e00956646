#include "terminal/key_decoder.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "terminal/encoding.h"

namespace zk {

namespace {

constexpr char esc = '\x1b';
constexpr std::size_t longest_sequence = KeyDecoder::longest_sequence;

bool is_parameter(char c) {
    return c >= 0x30 && c <= 0x3F;
}
bool is_intermediate(char c) {
    return c >= 0x20 && c <= 0x2F;
}
bool is_final(char c) {
    return c >= 0x40 && c <= 0x7E;
}

// A terminal's answers (OSC, DCS, APC, PM, SOS strings, to BEL or ST) are no keys: they are
// taken whole and dropped.
bool opens_string(char c) {
    return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X';
}

// What the pending bytes start with: nothing yet, a piece of `consumed` bytes with its event
// (none for a key known and ignored), or the opening of a terminal string.
struct Parsed {
    bool complete = false;
    std::optional<InputEvent> event;
    std::size_t consumed = 0;
    bool opens_string = false;
};

// Numbers separated by ";"; an empty field counts as absent (0).
std::vector<int> numbers_of(std::string_view params) {
    std::vector<int> numbers;
    while (true) {
        const std::size_t semi = params.find(';');
        const std::string_view field = params.substr(0, semi);
        int value = 0;
        std::from_chars(field.data(), field.data() + field.size(), value);
        numbers.push_back(value);
        if (semi == std::string_view::npos)
            break;
        params.remove_prefix(semi + 1);
    }
    return numbers;
}

KeyByte sequence_key(std::uint8_t byte, bool paging_modifier) {
    return KeyByte{byte, paging_modifier, true};
}

// The button code of a report, SGR and X10 alike: the low two bits a button (3 none),
// 32 motion, 64 the wheel, 128 the further buttons.
MouseEvent mouse_event(int code, int x, int y, bool released) {
    MouseEvent e;
    e.button = (code & 3) + ((code & 64) ? 4 : 0) + ((code & 128) ? 8 : 0);
    e.x = x;
    e.y = y;
    if (released)
        e.action = MouseAction::release;
    else if (code & 32)
        e.action = MouseAction::motion;
    else
        e.action = MouseAction::press;
    return e;
}

std::optional<MouseEvent> sgr_mouse(std::string_view params, char final) {
    params.remove_prefix(1);  // "<"
    const std::vector<int> n = numbers_of(params);
    if (n.size() != 3 || n[1] < 1 || n[2] < 1)
        return std::nullopt;
    return mouse_event(n[0], n[1], n[2], final == 'm');
}

// An X10 report, CSI M and three bytes, each a value plus 32. A release says button 3.
Parsed x10_mouse(std::string_view s, bool at_end) {
    constexpr std::size_t length = 6;
    if (s.size() < length)
        return at_end ? Parsed{true, UnknownSequence{std::string(s.substr(1))}, s.size()}
                      : Parsed{};
    const auto value = [&](std::size_t i) { return static_cast<unsigned char>(s[i]) - 32; };
    const int code = value(3);
    const int x = value(4);
    const int y = value(5);
    if (code < 0 || x < 1 || y < 1)
        return {true, std::nullopt, length};  // out of the report's range: dropped
    const bool released = (code & 3) == 3 && (code & (32 | 64)) == 0;
    return {true, mouse_event(code, x, y, released), length};
}

}  // namespace

KeyDecoder::KeyDecoder(std::chrono::milliseconds escape_delay, KeyNaming naming)
    : escape_delay_(escape_delay), naming_(std::move(naming)) {
    // ASCII is never an Alt character, and an ESC inside one would start a sequence.
    std::erase_if(naming_.alt_characters, [this](const AltCharacter& alt) {
        return alt.typed.empty() || alt.typed.size() > held_.size() ||
               static_cast<unsigned char>(alt.typed[0]) < 0x80 ||
               alt.typed.find(esc) != std::string::npos;
    });
    for (const AltCharacter& alt : naming_.alt_characters)
        alt_leads_[static_cast<unsigned char>(alt.typed[0])] = true;
}

KeyDecoder::~KeyDecoder() {
    wipe();
}

void KeyDecoder::wipe() {
    explicit_bzero(pending_.data(), pending_.size());
    pending_size_ = 0;
    in_string_ = InString::no;
    explicit_bzero(held_.data(), held_.size());
    held_size_ = 0;
    in_paste_ = false;
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
    if (pending_size_ == 0 && in_string_ == InString::no && held_size_ == 0)
        return std::nullopt;
    return pending_since_ + escape_delay_;
}

void KeyDecoder::expire(Clock::time_point now, const Sink& sink) {
    if (const auto due = deadline(); due && now >= *due)
        finish(sink);
}

void KeyDecoder::finish(const Sink& sink) {
    // A string cut short is dropped as far as it came; at the end every start makes a piece.
    in_string_ = InString::no;
    release_held(sink);
    while (pending_size_ > 0)
        decode_pending(true, pending_since_, sink);
    in_string_ = InString::no;
}

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now, const Sink& sink) {
    expire(now, sink);
    for (const char c : bytes)
        take_byte(c, now, sink);
}

void KeyDecoder::take_byte(char c, Clock::time_point now, const Sink& sink) {
    if (in_string_ != InString::no) {
        take_string_byte(c, now, sink);
        return;
    }
    if (held_size_ > 0 ||
        (pending_size_ == 0 && !in_paste_ && alt_leads_[static_cast<unsigned char>(c)])) {
        take_character_byte(c, now, sink);
        return;
    }
    if (pending_size_ == 0 && c != esc) {
        sink(KeyByte{static_cast<std::uint8_t>(c)});
        return;
    }
    if (pending_size_ == pending_.size())
        decode_pending(true, now, sink);  // cannot be: every sequence is cut off before
    pending_[pending_size_++] = c;
    pending_since_ = now;
    decode_pending(false, now, sink);
}

// A character that may be an Alt character is held until it is one or cannot be; then its
// first byte is a key of its own and the rest are read again.
void KeyDecoder::take_character_byte(char c, Clock::time_point now, const Sink& sink) {
    held_[held_size_++] = c;
    pending_since_ = now;
    const std::string_view held(held_.data(), held_size_);
    bool goes_on = false;
    for (const AltCharacter& alt : naming_.alt_characters) {
        if (alt.typed == held) {
            explicit_bzero(held_.data(), held_size_);
            held_size_ = 0;
            sink(UnknownSequence{std::string(1, static_cast<char>(alt.key))});
            return;
        }
        goes_on = goes_on || alt.typed.starts_with(held);
    }
    if (!goes_on)
        release_held(sink);
}

void KeyDecoder::release_held(const Sink& sink) {
    while (held_size_ > 0) {
        decltype(held_) rest = held_;
        const std::size_t rest_size = std::exchange(held_size_, 0);
        explicit_bzero(held_.data(), held_.size());
        sink(KeyByte{static_cast<std::uint8_t>(rest[0])});
        for (std::size_t i = 1; i < rest_size; ++i)
            take_byte(rest[i], pending_since_, sink);
        explicit_bzero(rest.data(), rest.size());
    }
}

// An ESC inside a terminal string that is no ST ends the string and starts a sequence: a key
// typed behind a cut answer is not lost.
void KeyDecoder::take_string_byte(char c, Clock::time_point now, const Sink& sink) {
    pending_since_ = now;
    if (in_string_ == InString::after_esc) {
        in_string_ = InString::no;
        if (c != '\\') {
            take_byte(esc, now, sink);
            take_byte(c, now, sink);
        }
        return;
    }
    if (c == '\a')
        in_string_ = InString::no;
    else if (c == esc)
        in_string_ = InString::after_esc;
}

namespace {

Parsed parse_sequence(std::string_view s, bool at_end, const KeyNaming& naming);

Parsed unknown(std::string_view s, std::size_t consumed) {
    return {true, UnknownSequence{std::string(s.substr(1, consumed - 1))}, consumed};
}

// What the DOS console gave for a key that terminals send as a sequence.
enum class DosKey : std::uint8_t {
    cursor,   // its byte; the paging modifier with Shift, Ctrl or Alt (a modifier above 1)
    paging,   // its byte with the paging modifier (PageUp, PageDown)
    ignored,  // nothing (Home, End); report_ignored_keys makes it an unknown sequence
    no_byte,  // an unknown sequence (Delete, the paste marks)
};

// One variant of a key: its final byte and, for "~", its first number. Letter forms come as
// CSI or SS3 (application cursor mode), the modifier as the second or only number.
struct KeyVariant {
    char final;
    int number;
    DosKey dos;
    std::uint8_t byte;  // cursor and paging
    NamedKey named;     // ignored and no_byte: the key for a decoder with name_editing_keys
};

// Every variant of every key that the decoder knows, each mapped to the key's one form.
constexpr KeyVariant key_variants[] = {
    {'A', 0, DosKey::cursor, key_up, {}},
    {'B', 0, DosKey::cursor, key_down, {}},
    {'C', 0, DosKey::cursor, key_right, {}},
    {'D', 0, DosKey::cursor, key_left, {}},
    {'~', 5, DosKey::paging, key_up, {}},    // PageUp
    {'~', 6, DosKey::paging, key_down, {}},  // PageDown
    // Home and End: xterm's letters, the Linux console's 1~ and 4~, rxvt's 7~ and 8~.
    {'H', 0, DosKey::ignored, 0, NamedKey::home},
    {'~', 1, DosKey::ignored, 0, NamedKey::home},
    {'~', 7, DosKey::ignored, 0, NamedKey::home},
    {'F', 0, DosKey::ignored, 0, NamedKey::end},
    {'~', 4, DosKey::ignored, 0, NamedKey::end},
    {'~', 8, DosKey::ignored, 0, NamedKey::end},
    {'~', 3, DosKey::no_byte, 0, NamedKey::del},
    {'~', 200, DosKey::no_byte, 0, NamedKey::paste_begin},
    {'~', 201, DosKey::no_byte, 0, NamedKey::paste_end},
};

const KeyVariant* find_variant(char final, int number) {
    for (const KeyVariant& variant : key_variants) {
        if (variant.final == final && (final != '~' || variant.number == number))
            return &variant;
    }
    return nullptr;
}

// The piece s[0, consumed) as its key's one form.
Parsed key_piece(std::string_view s, std::size_t consumed, const KeyVariant* variant, int modifier,
                 const KeyNaming& naming) {
    if (variant == nullptr)
        return unknown(s, consumed);
    switch (variant->dos) {
        case DosKey::cursor:
            return {true, sequence_key(variant->byte, modifier > 1), consumed};
        case DosKey::paging:
            return {true, sequence_key(variant->byte, true), consumed};
        case DosKey::ignored:
            if (naming.name_editing_keys)
                return {true, variant->named, consumed};
            if (naming.report_ignored_keys)
                return unknown(s, consumed);
            return {true, std::nullopt, consumed};
        case DosKey::no_byte:
            if (naming.name_editing_keys)
                return {true, variant->named, consumed};
            return unknown(s, consumed);
    }
    return unknown(s, consumed);
}

Parsed classify_csi(std::string_view s, std::string_view params, bool intermediates,
                    std::size_t consumed, const KeyNaming& naming) {
    const char final = s[consumed - 1];
    if (!params.empty() && params[0] == '<' && (final == 'M' || final == 'm') && !intermediates) {
        if (auto mouse = sgr_mouse(params, final))
            return {true, *mouse, consumed};
        return unknown(s, consumed);
    }
    if (intermediates || (!params.empty() && !(params[0] >= '0' && params[0] <= ';')))
        return unknown(s, consumed);
    const std::vector<int> n = numbers_of(params);
    const int modifier = n.size() >= 2 ? n[1] : 1;
    return key_piece(s, consumed, find_variant(final, n[0]), modifier, naming);
}

// s starts with ESC "[" or ESC "O": parameters, intermediates, a final byte.
Parsed parse_control(std::string_view s, bool at_end, const KeyNaming& naming) {
    if (s[1] == '[' && s.size() >= 3) {
        // The Linux console's F1 to F5 are ESC [ [ and a letter; "[" alone would pass for a
        // final byte and leave the letter behind as a key.
        if (s[2] == '[') {
            if (s.size() == 3 && !at_end)
                return {};
            return unknown(s, std::min<std::size_t>(s.size(), 4));
        }
        if (s[2] == 'M')
            return x10_mouse(s, at_end);
    }
    std::size_t i = 2;
    while (i < s.size() && is_parameter(s[i]))
        ++i;
    const std::size_t params_end = i;
    while (i < s.size() && is_intermediate(s[i]))
        ++i;
    if (i == s.size()) {
        if (at_end || s.size() > longest_sequence)
            return unknown(s, s.size());
        return {};
    }
    if (!is_final(s[i]))
        return unknown(s, i);  // s[i] is decoded again
    const std::size_t consumed = i + 1;
    const std::string_view params = s.substr(2, params_end - 2);
    const bool intermediates = i > params_end;
    if (s[1] == '[')
        return classify_csi(s, params, intermediates, consumed, naming);
    // SS3: the letter forms of the application cursor mode.
    if (intermediates || s[i] == '~')
        return unknown(s, consumed);
    int modifier = 1;
    std::from_chars(params.data(), params.data() + params.size(), modifier);
    return key_piece(s, consumed, find_variant(s[i], 0), modifier, naming);
}

Parsed parse_sequence(std::string_view s, bool at_end, const KeyNaming& naming) {
    if (s.size() == 1) {
        if (at_end)
            return {true, KeyByte{key_escape}, 1};
        return {};
    }
    if (s[1] == '[' || s[1] == 'O')
        return parse_control(s, at_end, naming);
    if (opens_string(s[1])) {
        // Alone, it is Alt with that key; with a byte behind it in time, a string.
        if (s.size() == 2)
            return at_end ? unknown(s, 2) : Parsed{};
        return {true, std::nullopt, 2, true};
    }
    if (s[1] == esc) {
        // ESC before a sequence (Alt with a key on some terminals): one unknown piece.
        const Parsed inner = parse_sequence(s.substr(1), at_end, naming);
        if (inner.opens_string)
            return {true, std::nullopt, 3, true};  // the first ESC goes with the string
        if (!inner.complete)
            return s.size() > longest_sequence ? unknown(s, s.size()) : Parsed{};
        // A paste that ends in ESC keeps the mark behind it, or the paste would never end for
        // the line editor.
        const NamedKey* named = inner.event ? std::get_if<NamedKey>(&*inner.event) : nullptr;
        if (named && (*named == NamedKey::paste_begin || *named == NamedKey::paste_end))
            return {true, *named, inner.consumed + 1};
        // A mouse report stays a mouse report.
        if (inner.event && std::holds_alternative<MouseEvent>(*inner.event))
            return {true, inner.event, inner.consumed + 1};
        return unknown(s, inner.consumed + 1);
    }
    return unknown(s, 2);
}

}  // namespace

// Inside a paste the Alt characters are typed text.
void KeyDecoder::note_paste_mark(const InputEvent& event) {
    const auto* named = std::get_if<NamedKey>(&event);
    const auto* sequence = std::get_if<UnknownSequence>(&event);
    if ((named && *named == NamedKey::paste_begin) || (sequence && sequence->bytes == "[200~"))
        in_paste_ = true;
    if ((named && *named == NamedKey::paste_end) || (sequence && sequence->bytes == "[201~"))
        in_paste_ = false;
}

void KeyDecoder::decode_pending(bool at_end, Clock::time_point now, const Sink& sink) {
    const Parsed parsed = parse_sequence(pending(), at_end, naming_);
    if (!parsed.complete)
        return;
    // Bytes behind the piece that did not belong to it are decoded again, on their own.
    decltype(pending_) rest{};
    const std::size_t rest_size = pending_size_ - parsed.consumed;
    std::copy(pending_.begin() + parsed.consumed, pending_.begin() + pending_size_, rest.begin());
    explicit_bzero(pending_.data(), pending_size_);
    pending_size_ = 0;
    if (parsed.opens_string)
        in_string_ = InString::yes;
    if (parsed.event) {
        note_paste_mark(*parsed.event);
        sink(InputEvent(*parsed.event));
    }
    for (std::size_t i = 0; i < rest_size; ++i)
        take_byte(rest[i], now, sink);
    explicit_bzero(rest.data(), rest_size);
}

std::vector<AltCharacter> eight_bit_alt_characters(const TerminalEncoding& encoding) {
    std::vector<AltCharacter> table;
    for (unsigned code = 0xA0; code <= 0xFF; ++code) {
        const std::optional<std::string> typed =
            encoding.typed_latin1(static_cast<std::uint8_t>(code));
        if (!typed)
            continue;
        const TypedCharacter character = encoding.typed_character(*typed);
        if (character.state == TypedCharacter::State::refused && character.known)
            table.push_back({*typed, static_cast<std::uint8_t>(code - 0x80)});
    }
    return table;
}

}  // namespace zk
