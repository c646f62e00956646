// The key decoder on any input. Each step of the input is a control byte and up to 15 bytes:
// the control byte's low four bits give how many bytes follow, its high four bits how many
// 4 ms steps passed since the last step. The decoder must never hold a sequence that is
// already due, and bytes that arrive at one moment decode the same however they are cut
// into reads; a byte outside a sequence is the key itself.
#include <string>
#include <variant>
#include <vector>

#include "terminal/encoding.h"
#include "terminal/key_decoder.h"
#include "testing/decoded_keys.h"
#include "testing/fuzz_check.h"

using zk::fuzz::check;
using Clock = zk::KeyDecoder::Clock;

namespace {

struct Step {
    std::string_view bytes;
    std::chrono::milliseconds later;
};

std::vector<Step> steps_of(std::string_view input) {
    std::vector<Step> steps;
    for (std::size_t at = 0; at < input.size();) {
        auto control = static_cast<unsigned char>(input[at++]);
        std::string_view bytes = input.substr(at, control & 0x0F);
        at += bytes.size();
        steps.push_back({bytes, std::chrono::milliseconds(4 * (control >> 4))});
    }
    return steps;
}

void check_event(const zk::InputEvent& event) {
    if (const auto* mouse = std::get_if<zk::MouseEvent>(&event)) {
        check(mouse->x >= 1 && mouse->y >= 1, "mouse cells are 1-based");
        check(mouse->button >= 0 && mouse->button <= 15, "a mouse button is known");
    }
    if (const auto* unknown = std::get_if<zk::UnknownSequence>(&event))
        check(unknown->bytes.size() <= 64, "an unknown sequence is cut off");
}

void append(std::vector<zk::InputEvent>& all, std::vector<zk::InputEvent> more) {
    for (const zk::InputEvent& event : more)
        check_event(event);
    all.insert(all.end(), more.begin(), more.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Step> steps = steps_of(zk::fuzz::bytes_of(data, size));
    const Clock::time_point start{};

    // Through time, as a terminal sends them, with the customizer's and the saver's decoders.
    for (bool saver : {false, true}) {
        zk::KeyDecoder decoder(zk::KeyDecoder::default_escape_delay,
                               {.report_ignored_keys = saver, .name_editing_keys = !saver});
        std::vector<zk::InputEvent> events;
        Clock::time_point now = start;
        for (const Step& step : steps) {
            now += step.later;
            if (step.bytes.empty()) {
                append(events, expire_events(decoder, now));
                check(!decoder.deadline() || *decoder.deadline() > now,
                      "expire leaves nothing due");
                continue;
            }
            append(events, feed_events(decoder, step.bytes, now));
            check(!decoder.deadline() || *decoder.deadline() >= now, "feed leaves nothing overdue");
        }
        append(events, finish_events(decoder));
        check(!decoder.deadline(), "finish leaves nothing pending");
    }

    // All at one moment: one read or many give the same keys (the customizer's decoder, with
    // and without xterm's 8-bit Alt characters).
    static const std::vector<zk::AltCharacter> alt_characters =
        zk::eight_bit_alt_characters(zk::TerminalEncoding("UTF-8"));
    std::string all_bytes;
    std::vector<zk::InputEvent> once_events;
    for (bool alt : {true, false}) {
        const zk::KeyNaming naming{
            .name_editing_keys = true,
            .alt_characters = alt ? alt_characters : std::vector<zk::AltCharacter>{}};
        zk::KeyDecoder at_once(zk::KeyDecoder::default_escape_delay, naming);
        zk::KeyDecoder in_reads(zk::KeyDecoder::default_escape_delay, naming);
        all_bytes.clear();
        std::vector<zk::InputEvent> read_events;
        for (const Step& step : steps) {
            all_bytes += step.bytes;
            append(read_events, feed_events(in_reads, step.bytes, start));
        }
        append(read_events, finish_events(in_reads));
        once_events = feed_events(at_once, all_bytes, start);
        append(once_events, finish_events(at_once));
        check(once_events == read_events, "cutting the input into reads changes nothing");
    }

    // Without an ESC every byte is its own key.
    if (all_bytes.find('\x1b') == std::string::npos) {
        check(once_events.size() == all_bytes.size(), "one key for each byte");
        for (std::size_t i = 0; i < once_events.size(); ++i) {
            const auto* key = std::get_if<zk::KeyByte>(&once_events[i]);
            check(key && key->byte == static_cast<std::uint8_t>(all_bytes[i]) &&
                      !key->paging_modifier,
                  "a byte outside a sequence is the key itself");
        }
    }
    return 0;
}
