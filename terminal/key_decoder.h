// The key decoder, a push parser: terminal bytes in, DOS key bytes and mouse events out.
// Pending bytes stay inside it, never on the heap, so that the saver's lock can wipe them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal/key_codes.h"

namespace zk {

// One key byte. Up and Ctrl-^ are both 1Eh, Down and Ctrl-_ 1Fh, as on DOS: `from_sequence`
// lets the line editor tell them apart. `paging_modifier`: PageUp/PageDown, or Shift/Ctrl/Alt.
struct KeyByte {
    std::uint8_t byte = 0;
    bool paging_modifier = false;
    bool from_sequence = false;
    friend bool operator==(const KeyByte&, const KeyByte&) = default;
};

// An escape sequence the decoder does not know (a function key, Alt with a key): its bytes
// behind the ESC.
struct UnknownSequence {
    std::string bytes;
    friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};

enum class MouseAction { press, release, motion };

// A mouse report (SGR or X10), cells 1-based. `button`: 0 left, 1 middle, 2 right, 3 none (an
// X10 release does not say which), 4 and up the wheel.
struct MouseEvent {
    MouseAction action = MouseAction::motion;
    int button = 3;
    int x = 1;
    int y = 1;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// Keys the DOS console gave no byte for, which the line editor uses, and the marks around a
// bracketed paste; only a decoder with `name_editing_keys` gives them.
enum class NamedKey : std::uint8_t { home, end, del, paste_begin, paste_end };

using InputEvent = std::variant<KeyByte, UnknownSequence, MouseEvent, NamedKey>;

// A character that stands for Alt with a key: its bytes as the terminal sends them.
struct AltCharacter {
    std::string typed;
    std::uint8_t key = 0;
};

// What becomes of the keys that the DOS console gave no byte for.
struct KeyNaming {
    // Home and End as UnknownSequence instead of dropped: the saver counts every key.
    bool report_ignored_keys = false;
    // Home, End, Delete and the paste marks as NamedKey, for the customizer's line editor.
    bool name_editing_keys = false;
    // Characters read as Alt with a key (as ESC and the key give it); inside a paste they
    // stay characters.
    std::vector<AltCharacter> alt_characters{};
};

class TerminalEncoding;

// Without metaSendsEscape xterm sends Alt with a key as the character 80h above it: those of
// U+00A0 to U+00FF that CP932 cannot hold read as Alt, those it has stay typed.
std::vector<AltCharacter> eight_bit_alt_characters(const TerminalEncoding& encoding);

class KeyDecoder {
  public:
    using Clock = std::chrono::steady_clock;
    // Takes each decoded event, in order.
    using Sink = std::function<void(InputEvent&&)>;
    static constexpr std::chrono::milliseconds default_escape_delay{25};
    // A sequence longer than this is no key: it is handed on as unknown.
    static constexpr std::size_t longest_sequence = 64;

    explicit KeyDecoder(std::chrono::milliseconds escape_delay = default_escape_delay,
                        KeyNaming naming = {});
    ~KeyDecoder();  // wipes
    KeyDecoder(const KeyDecoder&) = delete;
    KeyDecoder& operator=(const KeyDecoder&) = delete;

    // Bytes that arrived at `now`; a pending ESC whose delay ran out before is resolved first.
    void feed(std::string_view bytes, Clock::time_point now, const Sink& sink);

    // A lone ESC whose delay has run out becomes 1Bh, a started sequence an UnknownSequence; a
    // terminal string cut short is dropped.
    void expire(Clock::time_point now, const Sink& sink);

    // Resolves whatever is pending at once (the input has ended).
    void finish(const Sink& sink);

    // When the pending sequence resolves by itself; nullopt when nothing is pending.
    std::optional<Clock::time_point> deadline() const;
    // Whether what is pending is an ESC alone.
    bool lone_escape_pending() const { return pending_size_ == 1 && in_string_ == InString::no; }

    // Forgets what is pending and zeroes the bytes it held.
    void wipe();

  private:
    enum class InString { no, yes, after_esc };

    void take_byte(char c, Clock::time_point now, const Sink& sink);
    void take_string_byte(char c, Clock::time_point now, const Sink& sink);
    void take_character_byte(char c, Clock::time_point now, const Sink& sink);
    void release_held(const Sink& sink);
    void note_paste_mark(const InputEvent& event);
    void decode_pending(bool at_end, Clock::time_point now, const Sink& sink);
    std::string_view pending() const { return {pending_.data(), pending_size_}; }

    std::chrono::milliseconds escape_delay_;
    KeyNaming naming_;
    std::array<char, longest_sequence + 8> pending_{};
    std::size_t pending_size_ = 0;
    InString in_string_ = InString::no;
    Clock::time_point pending_since_{};
    // The start of an Alt character that may go on; never held beside a pending sequence.
    std::array<char, 8> held_{};
    std::size_t held_size_ = 0;
    std::array<bool, 256> alt_leads_{};  // the first bytes of the Alt characters
    bool in_paste_ = false;
};

}  // namespace zk
