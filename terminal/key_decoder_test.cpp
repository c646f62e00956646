#include "terminal/key_decoder.h"
#include "testing/decoded_keys.h"

#include <gtest/gtest.h>

#include "terminal/encoding.h"

#include <ostream>

namespace zk {

// gtest finds PrintTo by argument-dependent lookup, so the overloads stand in zk itself and not in
// the unnamed namespace below.
void PrintTo(const KeyByte& k, std::ostream* os) {
    *os << "key " << int{k.byte} << (k.paging_modifier ? " +paging" : "")
        << (k.from_sequence ? " (sequence)" : "");
}
void PrintTo(const UnknownSequence& u, std::ostream* os) {
    *os << "unknown \"" << u.bytes << "\"";
}
void PrintTo(NamedKey k, std::ostream* os) {
    *os << "named key " << static_cast<int>(k);
}
void PrintTo(const MouseEvent& m, std::ostream* os) {
    *os << "mouse " << static_cast<int>(m.action) << " button " << m.button << " at " << m.x << ","
        << m.y;
}

namespace {

using Clock = KeyDecoder::Clock;
using std::chrono::milliseconds;
using Events = std::vector<InputEvent>;

// Leaves both flags at their defaults, so key(key_up) is the byte 0x1E typed as itself, while
// arrow(key_up) is the cursor key.
InputEvent key(std::uint8_t b) {
    return KeyByte{b};
}
// A cursor key that came as an escape sequence.
InputEvent arrow(std::uint8_t b, bool paging = false) {
    // `paging` is set for PageUp and PageDown and for an arrow with Shift, Alt or Ctrl.
    return KeyByte{b, paging, true};
}
// The leading ESC is not part of the bytes: ESC O P is expected as "OP".
InputEvent unknown(std::string bytes) {
    return UnknownSequence{std::move(bytes)};
}

// `expected` holds the events of feed and of the later expire in one list, so a case does not tell
// which call gave an event.
struct SequenceCase {
    const char* name;
    std::string bytes;
    Events expected;
};

class SequenceTable : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTable, DecodesWhenTheBytesArriveTogether) {
    KeyDecoder decoder;
    const Clock::time_point t0{};
    Events events = feed_events(decoder, GetParam().bytes, t0);
    // A sequence complete in itself needs no timeout; anything left resolves by it.
    Events late = expire_events(decoder, t0 + milliseconds(100));
    events.insert(events.end(), late.begin(), late.end());
    EXPECT_EQ(events, GetParam().expected);
    EXPECT_FALSE(decoder.deadline().has_value());
}

// A modifier parameter of 1 means no modifier; 2 is Shift, 3 Alt and 5 Ctrl. X10 bytes carry 32
// more than their value: in "#5&", 35 gives 3, a release, 53 gives column 21 and 38 gives row 6;
// "C" is 67, so 35, which is motion (32) plus 3. Some literals are cut in two because a hex escape
// takes in every hex digit after it: "\x7f9" would be one escape.
INSTANTIATE_TEST_SUITE_P(
    Keys, SequenceTable,
    testing::Values(
        SequenceCase{"Up", "\x1b[A", {arrow(key_up)}},
        SequenceCase{"Down", "\x1b[B", {arrow(key_down)}},
        SequenceCase{"Right", "\x1b[C", {arrow(key_right)}},
        SequenceCase{"Left", "\x1b[D", {arrow(key_left)}},
        SequenceCase{"UpSs3", "\x1bOA", {arrow(key_up)}},
        SequenceCase{"DownSs3", "\x1bOB", {arrow(key_down)}},
        SequenceCase{"RightSs3", "\x1bOC", {arrow(key_right)}},
        SequenceCase{"LeftSs3", "\x1bOD", {arrow(key_left)}},
        SequenceCase{"PageUp", "\x1b[5~", {arrow(key_up, true)}},
        SequenceCase{"PageDown", "\x1b[6~", {arrow(key_down, true)}},
        SequenceCase{"ShiftUp", "\x1b[1;2A", {arrow(key_up, true)}},
        SequenceCase{"CtrlDown", "\x1b[1;5B", {arrow(key_down, true)}},
        SequenceCase{"AltLeft", "\x1b[1;3D", {arrow(key_left, true)}},
        SequenceCase{"PlainModifierParameter", "\x1b[1;1A", {arrow(key_up)}},
        SequenceCase{"CtrlPageDown", "\x1b[6;5~", {arrow(key_down, true)}},
        SequenceCase{
            "HomeEndIgnored", "\x1b[H\x1bOH\x1b[1~\x1b[4~\x1b[F\x1bOF\x1b[7~\x1b[8~\x1b[1;2H", {}},
        SequenceCase{"FunctionKeys",
                     "\x1bOP\x1b[15~\x1b[3~",
                     {unknown("OP"), unknown("[15~"), unknown("[3~")}},
        // The Linux console's F1 to F5: ESC [ [ and one letter.
        SequenceCase{
            "LinuxConsoleFunctionKeys", "\x1b[[A\x1b[[E", {unknown("[[A"), unknown("[[E")}},
        SequenceCase{"AltLetter", "\x1bx", {unknown("x")}},
        SequenceCase{"MetaArrowIsOnePiece", "\x1b\x1b[A", {unknown("\x1b[A")}},
        SequenceCase{"ControlAndHighBytesAsThey are",
                     "\r\n\x0b\x03\x7f\x81\x40\xa5",
                     {key(0x0D), key(0x0A), key(0x0B), key(0x03), key(0x7F), key(0x81), key(0x40),
                      key(0xA5)}},
        SequenceCase{"KeysAroundASequence", "a\x1b[Bz", {key('a'), arrow(key_down), key('z')}},
        // A byte that cannot continue a sequence ends it and is a key of its own.
        SequenceCase{"BrokenSequence", "\x1b[1\r", {unknown("[1"), key(0x0D)}},
        SequenceCase{"SequenceCutByEsc", "\x1b[\x1b[A", {unknown("["), arrow(key_up)}},
        SequenceCase{"LoneEscResolvesLater", "\x1b", {key(key_escape)}},
        SequenceCase{"HalfSequenceResolvesLater", "\x1b[1;", {unknown("[1;")}},
        // The control bytes that stand for cursor keys, typed as themselves (Ctrl-^, Ctrl-_).
        SequenceCase{"CursorKeyBytesTypedAsThemselves", "\x1e\x1f", {key(key_up), key(key_down)}},
        // A terminal's answers are no keys: OSC, DCS, APC, PM and SOS strings are dropped
        // whole, to BEL or to ST, however long.
        SequenceCase{"OscToBel",
                     "a\x1b]11;rgb:0000/0000/0000\x07"
                     "b",
                     {key('a'), key('b')}},
        SequenceCase{"OscToSt", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\i", {key('i')}},
        SequenceCase{
            "DcsApcPmSos", "\x1bP1$r0m\x1b\\\x1b_Gi=1;OK\x1b\\\x1b^pm\x1b\\\x1bXsos\x07", {}},
        SequenceCase{
            "LongStringKeepsNothing", "\x1b]52;c;" + std::string(5000, 'Q') + "\x07x", {key('x')}},
        SequenceCase{"StringCutByASequence", "\x1b]0;title\x1b[A", {arrow(key_up)}},
        // Alone, ESC ] is Alt-].
        SequenceCase{"AltRightBracket", "\x1b]", {unknown("]")}},
        // X10 mouse reports: CSI M and three bytes of value + 32.
        SequenceCase{"X10Press", "\x1b[M !!", {MouseEvent{MouseAction::press, 0, 1, 1}}},
        SequenceCase{"X10ReleaseAndMotion",
                     "\x1b[M#5&\x1b[MC\x7f"
                     "9",
                     {MouseEvent{MouseAction::release, 3, 21, 6},
                      MouseEvent{MouseAction::motion, 3, 95, 25}}},
        SequenceCase{
            "X10WheelAndFarColumn", "\x1b[M`\xff!", {MouseEvent{MouseAction::press, 4, 223, 1}}},
        SequenceCase{"X10CutShort", "\x1b[M !", {unknown("[M !")}}),
    [](const testing::TestParamInfo<SequenceCase>& info) {
        std::string name = info.param.name;
        // gtest takes only letters, digits and underscores in a parameter name, and one name in
        // the table has a blank.
        std::erase(name, ' ');
        return name;
    });

// xterm without metaSendsEscape sends Alt with a key as the character 80h above it: those
// that CP932 cannot hold are read as Alt with the key, as ESC and the key are; those that
// CP932 has are typed as themselves, and so is every character inside a paste.
struct AltCase {
    const char* name;
    const char* charset;
    std::vector<std::string> reads;  // each arrives on its own
    Events expected;
};

class AltCharacters : public testing::TestWithParam<AltCase> {};

TEST_P(AltCharacters, AreAltWithTheKeyBelowThem) {
    const AltCase& c = GetParam();
    const TerminalEncoding encoding(c.charset);
    KeyDecoder decoder(
        KeyDecoder::default_escape_delay,
        {.name_editing_keys = true, .alt_characters = eight_bit_alt_characters(encoding)});
    Events events;
    for (const std::string& read : c.reads) {
        const Events more = feed_events(decoder, read, {});
        events.insert(events.end(), more.begin(), more.end());
    }
    const Events late = expire_events(decoder, Clock::time_point{} + milliseconds(100));
    events.insert(events.end(), late.begin(), late.end());
    EXPECT_EQ(events, c.expected);
    EXPECT_FALSE(decoder.deadline().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AltCharacters,
    testing::Values(
        AltCase{"WordKeys",
                "UTF-8",
                {"â", "æ", "ä", "ÿ", "Â"},
                {unknown("b"), unknown("f"), unknown("d"), unknown("\x7f"), unknown("B")}},
        AltCase{"OneReadAmongOtherKeys",
                "UTF-8",
                {"xâ\x1b[Aæy"},
                {key('x'), unknown("b"), arrow(key_up), unknown("f"), key('y')}},
        AltCase{"SplitAcrossReads", "UTF-8", {"\xc3", "\xa4"}, {unknown("d")}},
        AltCase{"WhatCp932HasIsTyped",
                "UTF-8",
                {"°§日"},
                {key(0xC2), key(0xB0), key(0xC2), key(0xA7), key(0xE6), key(0x97), key(0xA5)}},
        AltCase{"OtherLatinBytesAreTyped",
                "UTF-8",
                {"\xc2\x85\xc3", "a"},
                {key(0xC2), key(0x85), key(0xC3), key('a')}},
        AltCase{"ALeadByteLeftAloneIsTyped", "UTF-8", {"\xc3"}, {key(0xC3)}},
        AltCase{"APasteIsText",
                "UTF-8",
                {"\x1b[200~ä\x1b[201~ä"},
                {NamedKey::paste_begin, key(0xC3), key(0xA4), NamedKey::paste_end, unknown("d")}},
        AltCase{"Latin1Terminal",
                "ISO-8859-1",
                {"\xe2\xb0\xff"},
                {unknown("b"), key(0xB0), unknown("\x7f")}},
        AltCase{"ShiftJisTerminalSendsNone",
                "CP932",
                {"\xe2\xb0\x81\x40"},
                {key(0xE2), key(0xB0), key(0x81), key(0x40)}}),
    [](const testing::TestParamInfo<AltCase>& info) { return std::string(info.param.name); });

TEST(KeyDecoderMouse, SgrReportsBecomeMouseEventsNeverKeys) {
    KeyDecoder decoder;
    const Events events = feed_events(
        decoder, "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<35;80;25M\x1b[<2;1;1M\x1b[<64;3;4M", {});
    const Events expected = {
        MouseEvent{MouseAction::press, 0, 10, 5},   MouseEvent{MouseAction::release, 0, 10, 5},
        MouseEvent{MouseAction::motion, 3, 80, 25}, MouseEvent{MouseAction::press, 2, 1, 1},
        MouseEvent{MouseAction::press, 4, 3, 4},
    };
    EXPECT_EQ(events, expected);
}

TEST(KeyDecoderMouse, MalformedReportIsUnknownNotKeys) {
    KeyDecoder decoder;
    EXPECT_EQ(feed_events(decoder, "\x1b[<0;10M", {}), Events{unknown("[<0;10M")});
}

TEST(KeyDecoderTimeout, EscapeDelayBoundary) {
    const Clock::time_point t0{};
    {
        KeyDecoder decoder;
        EXPECT_TRUE(feed_events(decoder, "\x1b", t0).empty());
        ASSERT_EQ(decoder.deadline(), t0 + KeyDecoder::default_escape_delay);
        EXPECT_TRUE(expire_events(decoder, t0 + milliseconds(24)).empty());
        EXPECT_EQ(feed_events(decoder, "[A", t0 + milliseconds(24)), Events{arrow(key_up)});
    }
    {
        KeyDecoder decoder;
        EXPECT_TRUE(feed_events(decoder, "\x1b", t0).empty());
        // The rest of the sequence came too late: ESC alone, then the bytes as keys.
        EXPECT_EQ(feed_events(decoder, "[A", t0 + milliseconds(25)),
                  (Events{key(key_escape), key('['), key('A')}));
    }
}

TEST(KeyDecoderTimeout, SequenceSplitAcrossReadsIsJoined) {
    KeyDecoder decoder;
    const Clock::time_point t0{};
    EXPECT_TRUE(feed_events(decoder, "\x1b[", t0).empty());
    EXPECT_TRUE(feed_events(decoder, "1;", t0 + milliseconds(10)).empty());
    EXPECT_TRUE(feed_events(decoder, "5", t0 + milliseconds(20)).empty());
    EXPECT_EQ(feed_events(decoder, "B", t0 + milliseconds(30)), Events{arrow(key_down, true)});
}

TEST(KeyDecoderOptions, ReportIgnoredKeysForTheSaver) {
    KeyDecoder decoder(KeyDecoder::default_escape_delay, {.report_ignored_keys = true});
    EXPECT_EQ(feed_events(decoder, "\x1b[H\x1b[4~", {}), (Events{unknown("[H"), unknown("[4~")}));
}

// The customizer's decoder names the keys its line editor uses; its menus drop them.
TEST(KeyDecoderOptions, NamedEditingKeysForTheLineEditor) {
    KeyDecoder decoder(KeyDecoder::default_escape_delay, {.name_editing_keys = true});
    const Events expected = {
        NamedKey::home,        NamedKey::home, NamedKey::home,      NamedKey::home,  NamedKey::end,
        NamedKey::end,         NamedKey::end,  NamedKey::end,       NamedKey::del,   NamedKey::del,
        NamedKey::paste_begin, key('a'),       NamedKey::paste_end, unknown("[15~"),
    };
    EXPECT_EQ(feed_events(decoder,
                          "\x1b[H\x1bOH\x1b[1~\x1b[7~\x1b[F\x1bOF\x1b[4~\x1b[1;5F\x1b[3~"
                          "\x1b[3;2~\x1b[200~a\x1b[201~\x1b[15~",
                          {}),
              expected);
    // A paste that ends in ESC still ends.
    EXPECT_EQ(feed_events(decoder, "\x1b[200~a\x1b\x1b[201~", {}),
              (Events{NamedKey::paste_begin, key('a'), NamedKey::paste_end}));
}

TEST(KeyDecoderOptions, FinishResolvesWhatIsPending) {
    KeyDecoder decoder;
    feed_events(decoder, "\x1b[2", {});
    EXPECT_EQ(finish_events(decoder), Events{unknown("[2")});
    feed_events(decoder, "\x1b]0;cut", {});
    EXPECT_EQ(finish_events(decoder), Events{});
    EXPECT_FALSE(decoder.deadline().has_value());
    EXPECT_EQ(feed_events(decoder, "k", {}), Events{key('k')});
}

TEST(KeyDecoderLimits, RunOfEscapesIsCutOffToo) {
    KeyDecoder decoder;
    Events events = feed_events(decoder, std::string(10000, '\x1b'), {});
    EXPECT_FALSE(events.empty());
    for (const InputEvent& event : finish_events(decoder)) {
        const auto* sequence = std::get_if<UnknownSequence>(&event);
        EXPECT_TRUE(sequence == nullptr || sequence->bytes.size() <= 64u);
    }
}

// A string that stops coming is dropped when the escape delay runs out; what follows is
// keys again.
TEST(KeyDecoderTimeout, AStringCutShortEndsWithTheDelay) {
    const Clock::time_point t0{};
    KeyDecoder decoder;
    EXPECT_TRUE(feed_events(decoder, "\x1b]11;rgb:00", t0).empty());
    ASSERT_EQ(decoder.deadline(), t0 + KeyDecoder::default_escape_delay);
    EXPECT_TRUE(expire_events(decoder, t0 + milliseconds(24)).empty());
    EXPECT_TRUE(feed_events(decoder, "00/", t0 + milliseconds(24)).empty());
    EXPECT_TRUE(expire_events(decoder, t0 + milliseconds(49)).empty());
    EXPECT_FALSE(decoder.deadline().has_value());
    EXPECT_EQ(feed_events(decoder, "i", t0 + milliseconds(60)), Events{key('i')});
}

TEST(KeyDecoderLimits, EndlessSequenceIsCutOff) {
    KeyDecoder decoder;
    const Events events = feed_events(decoder, "\x1b[" + std::string(200, '1'), {});
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<UnknownSequence>(events.front()));
}

}  // namespace
}  // namespace zk
