// The key decoder: a push parser that turns the bytes a terminal sends into the single key
// bytes the DOS console gave, and mouse reports into mouse events. Bytes go in with the time
// they arrived; a pending ESC is resolved when its delay has run out. A terminal's answers
// (OSC, DCS, APC, PM and SOS strings) are no keys: they are taken whole and dropped.
//
// The decoder hands each event on as it is decoded and keeps the bytes of a pending
// sequence inside itself, so that a typed key leaves no copy on the heap (the saver's lock
// wipes the decoder with the rest of the console).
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

// One key byte. `paging_modifier` is set for PageUp/PageDown (1Eh/1Fh) and for cursor
// keys pressed with Shift, Ctrl or Alt. `from_sequence` tells a cursor key that the
// terminal sent as an escape sequence from the control byte typed as itself: Up and Ctrl-^
// are both 1Eh, Down and Ctrl-_ both 1Fh, for the menus as on DOS; the line editor tells
// them apart.
struct KeyByte {
    std::uint8_t byte = 0;
    bool paging_modifier = false;
    bool from_sequence = false;
    friend bool operator==(const KeyByte&, const KeyByte&) = default;
};

// An escape sequence the decoder does not know (function keys, Alt with a key and the
// like): the bytes behind its ESC.
struct UnknownSequence {
    std::string bytes;
    friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};

enum class MouseAction { press, release, motion };

// A mouse report: SGR (CSI < b;x;y M or m) or X10 (CSI M and three bytes). Cells are
// 1-based. `button`: 0 left, 1 middle, 2 right, 3 none (motion without a button, or an X10
// release, which does not say which), 4 and up the wheel.
struct MouseEvent {
    MouseAction action = MouseAction::motion;
    int button = 3;
    int x = 1;
    int y = 1;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// Keys that the DOS console gave no byte for, which the line editor of the text screens
// uses, and the marks around a bracketed paste (CSI 200~ and 201~). Only a decoder made with
// `name_editing_keys` gives them.
enum class NamedKey : std::uint8_t { home, end, del, paste_begin, paste_end };

using InputEvent = std::variant<KeyByte, UnknownSequence, MouseEvent, NamedKey>;

// What becomes of the keys that the DOS console gave no byte for.
struct KeyNaming {
    // Home and End as UnknownSequence instead of dropped: the saver counts every key as
    // activity.
    bool report_ignored_keys = false;
    // Home, End, Delete and the paste marks as NamedKey: the customizer, whose menus drop
    // them. Otherwise Delete and the paste marks are unknown sequences.
    bool name_editing_keys = false;
};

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

    // Decodes bytes that arrived at `now`. A pending ESC whose delay ran out before `now`
    // is resolved first.
    void feed(std::string_view bytes, Clock::time_point now, const Sink& sink);

    // Resolves a pending sequence whose delay has run out by `now`: a lone ESC becomes the
    // key byte 1Bh, a started sequence an UnknownSequence, a terminal string cut short is
    // dropped.
    void expire(Clock::time_point now, const Sink& sink);

    // Resolves whatever is pending at once (the input has ended).
    void finish(const Sink& sink);

    // The same, collected into a vector (tests, fuzzing, benchmarks).
    std::vector<InputEvent> feed(std::string_view bytes, Clock::time_point now);
    std::vector<InputEvent> expire(Clock::time_point now);
    std::vector<InputEvent> finish();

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
    void decode_pending(bool at_end, Clock::time_point now, const Sink& sink);
    std::string_view pending() const { return {pending_.data(), pending_size_}; }

    std::chrono::milliseconds escape_delay_;
    KeyNaming naming_;
    std::array<char, longest_sequence + 8> pending_{};
    std::size_t pending_size_ = 0;
    InString in_string_ = InString::no;
    Clock::time_point pending_since_{};
};

}  // namespace zk
