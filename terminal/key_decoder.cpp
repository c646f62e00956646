#include "terminal/key_decoder.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace zk {

namespace {

constexpr char esc = '\x1b';
// A sequence longer than this is no key: it is handed on as unknown.
constexpr std::size_t longest_sequence = 64;

bool is_parameter(char c) {
    return c >= 0x30 && c <= 0x3F;
}
bool is_intermediate(char c) {
    return c >= 0x20 && c <= 0x2F;
}
bool is_final(char c) {
    return c >= 0x40 && c <= 0x7E;
}

// What the start of the pending bytes makes: nothing yet, or a complete piece of
// `consumed` bytes with its event (none for a key that is known and ignored).
struct Parsed {
    bool complete = false;
    std::optional<InputEvent> event;
    std::size_t consumed = 0;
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

std::optional<std::uint8_t> cursor_key(char final) {
    switch (final) {
        case 'A':
            return key_up;
        case 'B':
            return key_down;
        case 'C':
            return key_right;
        case 'D':
            return key_left;
        default:
            return std::nullopt;
    }
}

std::optional<MouseEvent> sgr_mouse(std::string_view params, char final) {
    params.remove_prefix(1);  // "<"
    const std::vector<int> n = numbers_of(params);
    if (n.size() != 3 || n[1] < 1 || n[2] < 1)
        return std::nullopt;
    MouseEvent e;
    const int b = n[0];
    e.button = (b & 3) + ((b & 64) ? 4 : 0) + ((b & 128) ? 8 : 0);
    e.x = n[1];
    e.y = n[2];
    if (final == 'm')
        e.action = MouseAction::release;
    else if (b & 32)
        e.action = MouseAction::motion;
    else
        e.action = MouseAction::press;
    return e;
}

}  // namespace

KeyDecoder::KeyDecoder(std::chrono::milliseconds escape_delay, bool report_ignored_keys,
                       bool name_editing_keys)
    : escape_delay_(escape_delay),
      report_ignored_keys_(report_ignored_keys),
      name_editing_keys_(name_editing_keys) {}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
    if (pending_.empty())
        return std::nullopt;
    return pending_since_ + escape_delay_;
}

std::string KeyDecoder::take_pending() {
    return std::exchange(pending_, {});
}

std::vector<InputEvent> KeyDecoder::expire(Clock::time_point now) {
    if (pending_.empty() || now < pending_since_ + escape_delay_)
        return {};
    return finish();
}

std::vector<InputEvent> KeyDecoder::finish() {
    std::vector<InputEvent> out;
    while (!pending_.empty()) {
        if (pending_[0] != esc) {
            out.emplace_back(std::in_place_type<KeyByte>,
                             KeyByte{static_cast<std::uint8_t>(pending_[0]), false});
            pending_.erase(0, 1);
            continue;
        }
        std::vector<InputEvent> more = decode_pending(true);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
    std::vector<InputEvent> out = expire(now);
    std::string work(bytes);
    std::size_t at = 0;
    while (at < work.size()) {
        const char c = work[at++];
        if (pending_.empty() && c != esc) {
            out.emplace_back(std::in_place_type<KeyByte>,
                             KeyByte{static_cast<std::uint8_t>(c), false});
            continue;
        }
        pending_ += c;
        pending_since_ = now;
        const std::size_t before = pending_.size();
        std::vector<InputEvent> more = decode_pending(false);
        out.insert(out.end(), more.begin(), more.end());
        // Bytes that ended a piece without belonging to it are decoded again.
        if (!pending_.empty() && pending_.size() < before) {
            work = pending_ + work.substr(at);
            pending_.clear();
            at = 0;
        }
    }
    return out;
}

namespace {

// What becomes of the keys that the DOS console had no byte for.
struct KeyNaming {
    bool report_ignored = false;  // Home and End as unknown sequences
    bool name_editing = false;    // Home, End, Delete and the paste marks as NamedKey
};

Parsed parse_sequence(std::string_view s, bool at_end, KeyNaming naming);

Parsed unknown(std::string_view s, std::size_t consumed) {
    return {true, UnknownSequence{std::string(s.substr(1, consumed - 1))}, consumed};
}

// Home or End.
Parsed ignored(std::string_view s, std::size_t consumed, KeyNaming naming, NamedKey key) {
    if (naming.name_editing)
        return {true, key, consumed};
    if (naming.report_ignored)
        return unknown(s, consumed);
    return {true, std::nullopt, consumed};
}

// Delete and the paste marks: unknown sequences unless they are named.
Parsed editing(std::string_view s, std::size_t consumed, KeyNaming naming, NamedKey key) {
    if (naming.name_editing)
        return {true, key, consumed};
    return unknown(s, consumed);
}

Parsed classify_csi(std::string_view s, std::string_view params, bool intermediates,
                    std::size_t consumed, KeyNaming naming) {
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
    if (auto key = cursor_key(final))
        return {true, KeyByte{*key, modifier > 1}, consumed};
    if (final == 'H')
        return ignored(s, consumed, naming, NamedKey::home);
    if (final == 'F')
        return ignored(s, consumed, naming, NamedKey::end);
    if (final == '~') {
        switch (n[0]) {
            case 5:
                return {true, KeyByte{key_up, true}, consumed};
            case 6:
                return {true, KeyByte{key_down, true}, consumed};
            case 1:
            case 7:
                return ignored(s, consumed, naming, NamedKey::home);
            case 4:
            case 8:
                return ignored(s, consumed, naming, NamedKey::end);
            case 3:
                return editing(s, consumed, naming, NamedKey::del);
            case 200:
                return editing(s, consumed, naming, NamedKey::paste_begin);
            case 201:
                return editing(s, consumed, naming, NamedKey::paste_end);
            default:
                break;
        }
    }
    return unknown(s, consumed);
}

// s starts with ESC "[" or ESC "O": parameters, intermediates, a final byte.
Parsed parse_control(std::string_view s, bool at_end, KeyNaming naming) {
    // The Linux console's F1 to F5 are ESC [ [ and a letter; "[" alone would pass for a
    // final byte and leave the letter behind as a key.
    if (s[1] == '[' && s.size() >= 3 && s[2] == '[') {
        if (s.size() == 3 && !at_end)
            return {};
        return unknown(s, std::min<std::size_t>(s.size(), 4));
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
    // SS3: cursor keys and Home/End of the application cursor mode.
    if (intermediates)
        return unknown(s, consumed);
    int modifier = 1;
    std::from_chars(params.data(), params.data() + params.size(), modifier);
    if (auto key = cursor_key(s[i]))
        return {true, KeyByte{*key, modifier > 1}, consumed};
    if (s[i] == 'H')
        return ignored(s, consumed, naming, NamedKey::home);
    if (s[i] == 'F')
        return ignored(s, consumed, naming, NamedKey::end);
    return unknown(s, consumed);
}

Parsed parse_sequence(std::string_view s, bool at_end, KeyNaming naming) {
    if (s.size() == 1) {
        if (at_end)
            return {true, KeyByte{key_escape, false}, 1};
        return {};
    }
    if (s[1] == '[' || s[1] == 'O')
        return parse_control(s, at_end, naming);
    if (s[1] == esc) {
        // ESC before a sequence (Alt with a key on some terminals): one unknown piece.
        const Parsed inner = parse_sequence(s.substr(1), at_end, naming);
        if (!inner.complete)
            return s.size() > longest_sequence ? unknown(s, s.size()) : Parsed{};
        // A paste that ends in ESC: the mark behind it must not be lost, or the paste would
        // never end for the line editor (which drops the ESC, as every control byte of a
        // paste).
        const NamedKey* named = inner.event ? std::get_if<NamedKey>(&*inner.event) : nullptr;
        if (named && (*named == NamedKey::paste_begin || *named == NamedKey::paste_end))
            return {true, *named, inner.consumed + 1};
        return unknown(s, inner.consumed + 1);
    }
    return unknown(s, 2);
}

}  // namespace

std::vector<InputEvent> KeyDecoder::decode_pending(bool at_end) {
    std::vector<InputEvent> out;
    const Parsed parsed =
        parse_sequence(pending_, at_end, KeyNaming{report_ignored_keys_, name_editing_keys_});
    if (!parsed.complete)
        return out;
    if (parsed.event)
        out.push_back(*parsed.event);
    pending_.erase(0, parsed.consumed);
    return out;
}

}  // namespace zk
