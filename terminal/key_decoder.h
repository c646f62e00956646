// The key decoder: a push parser that turns the bytes a terminal sends into the single key
// bytes the DOS console gave, and SGR mouse reports into mouse events. Bytes go in with the
// time they arrived; a pending ESC is resolved when its delay has run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal/key_codes.h"

namespace zk {

// One key byte. `paging_modifier` is set for PageUp/PageDown (1Eh/1Fh) and for cursor
// keys pressed with Shift, Ctrl or Alt.
struct KeyByte {
    std::uint8_t byte = 0;
    bool paging_modifier = false;
    friend bool operator==(const KeyByte&, const KeyByte&) = default;
};

// An escape sequence the decoder does not know (function keys and the like): the bytes
// behind its ESC.
struct UnknownSequence {
    std::string bytes;
    friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};

enum class MouseAction { press, release, motion };

// An SGR mouse report (CSI < b;x;y M or m). Cells are 1-based. `button`: 0 left, 1 middle,
// 2 right, 3 none (motion without a button), 4 and up the wheel.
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

class KeyDecoder {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds default_escape_delay{25};

    // With `report_ignored_keys`, Home and End come out as UnknownSequence instead of
    // being dropped (the saver counts every key as activity). With `name_editing_keys`,
    // Home, End, Delete and the paste marks come out as NamedKey (the customizer, whose
    // menus drop them); otherwise Delete and the paste marks are unknown sequences.
    explicit KeyDecoder(std::chrono::milliseconds escape_delay = default_escape_delay,
                        bool report_ignored_keys = false, bool name_editing_keys = false);

    // Decodes bytes that arrived at `now`. A pending ESC whose delay ran out before `now`
    // is resolved first.
    std::vector<InputEvent> feed(std::string_view bytes, Clock::time_point now);

    // Resolves a pending sequence whose delay has run out by `now`: a lone ESC becomes the
    // key byte 1Bh, a started sequence an UnknownSequence.
    std::vector<InputEvent> expire(Clock::time_point now);

    // Resolves whatever is pending at once (the input has ended).
    std::vector<InputEvent> finish();

    // When the pending sequence resolves by itself; nullopt when nothing is pending.
    std::optional<Clock::time_point> deadline() const;

    // The raw bytes of a pending sequence, taken out of the decoder (line input uses
    // bytes that were read ahead).
    std::string take_pending();

  private:
    std::vector<InputEvent> decode_pending(bool at_end);

    std::chrono::milliseconds escape_delay_;
    bool report_ignored_keys_;
    bool name_editing_keys_;
    std::string pending_;
    Clock::time_point pending_since_{};
};

}  // namespace zk
