#include "terminal/encoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace zk {
namespace {

TEST(Sjis, ConvertsSourceLiteralsToCp932) {
    EXPECT_EQ(sjis("終了しました"), "\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb5\x82\xbd");
    EXPECT_EQ(sjis("C:\\ZK~1"), "C:\\ZK~1");  // 5Ch and 7Eh stay ASCII
    EXPECT_EQ(sjis("･"), "\xa5");             // half-width katakana: one byte
    EXPECT_EQ(sjis("a😀b"), "a?b");            // no such character in CP932
}

TEST(SjisWidth, CountsColumns) {
    struct Case {
        std::string text;
        int width;
    };
    const Case cases[] = {
        {"", 0},
        {"ZK.PRF", 6},
        {sjis("終了"), 4},
        {"\xb1\xb2\xb3", 3},         // half-width katakana
        {sjis("出力") + "\x8f", 4},  // a lead byte cut from its trail shows nothing
        {"\x81"
         " ",
         1},  // a lead byte before a non-trail byte
        {sjis("ZK.PRFに保存する"), 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sjis_display_width(c.text), c.width) << c.text;
}

TEST(SjisCharLength, CountsLeadAndTrailBytes) {
    const std::string hyou = "\x95\x5c";  // 表, whose trail byte is a backslash
    EXPECT_EQ(sjis_char_length(hyou, 0), 2u);
    EXPECT_EQ(sjis_char_length("\xb1"
                               "A",
                               0),
              1u);                                // half-width katakana
    EXPECT_EQ(sjis_char_length("\x95", 0), 1u);   // lead byte cut off at the end
    EXPECT_EQ(sjis_char_length("\x95/", 0), 1u);  // no trail byte behind it
    EXPECT_EQ(sjis_char_length(hyou, 2), 0u);     // the end of the text
}

TEST(SjisHeadWithin, CutsAtACharacter) {
    EXPECT_EQ(sjis_head_within(sjis("日本語"), 5), sjis("日本"));
    EXPECT_EQ(sjis_head_within(sjis("日本語"), 6), sjis("日本語"));
    EXPECT_EQ(sjis_head_within("abc", 0), "");
    EXPECT_EQ(sjis_head_within("\xb1\xb2\xb3", 2), "\xb1\xb2");  // half-width katakana
}

// Typed characters come in byte by byte; each is known complete, still coming, or refused.
TEST(TypedCharacter, TakesACharacterAsItsBytesComeIn) {
    using State = TypedCharacter::State;
    struct Case {
        std::string charset;
        std::string typed;
        State state;
        std::string cp932;
        bool known = true;
    };
    const Case cases[] = {
        {"UTF-8", "a", State::complete, "a"},
        {"UTF-8", "\xe6", State::incomplete, ""},
        {"UTF-8", "\xe6\x97", State::incomplete, ""},
        {"UTF-8", "日", State::complete, sjis("日")},
        {"UTF-8", "ｱ", State::complete, "\xb1"},
        {"UTF-8", "😀", State::refused, "", true},      // CP932 lacks it
        {"UTF-8", "\xff", State::refused, "", false},  // no UTF-8 at all
        {"UTF-8",
         "\xe6"
         "A",
         State::refused, "", false},
        {"UTF-8", "\xed\xa0\x80", State::refused, "", false},  // a surrogate
        {"CP932", "\x93", State::incomplete, ""},
        {"CP932", "\x93\xfa", State::complete, "\x93\xfa"},
        {"CP932", "\xb1", State::complete, "\xb1"},
        {"EUC-JP", "\xc6", State::incomplete, ""},
        {"EUC-JP", "\xc6\xfc", State::complete, sjis("日")},
    };
    for (const Case& c : cases) {
        const TypedCharacter typed = TerminalEncoding(c.charset).typed_character(c.typed);
        EXPECT_EQ(typed.state, c.state) << c.charset << " " << c.typed;
        EXPECT_EQ(typed.cp932, c.cp932) << c.charset << " " << c.typed;
        if (c.state == State::refused) {
            EXPECT_EQ(typed.known, c.known) << c.charset << " " << c.typed;
        }
    }
}

TEST(ToTerminal, Utf8TerminalGetsUtf8) {
    const TerminalEncoding utf8("UTF-8");
    EXPECT_EQ(utf8.to_terminal(sjis("出さない")), "出さない");
    EXPECT_EQ(utf8.to_terminal("\xb1"), "ｱ");
    EXPECT_EQ(utf8.to_terminal("a\\b~"), "a\\b~");
}

TEST(ToTerminal, BrokenAndInvalidBytesNeverStopTheRest) {
    const TerminalEncoding utf8("UTF-8");
    // A 50-byte preview cut inside a character: the broken half shows nothing.
    EXPECT_EQ(utf8.to_terminal(sjis("出力").substr(0, 3)), "出");
    EXPECT_EQ(utf8.to_terminal("\x81"
                               "A\xfd"
                               "B"),
              "\xe3\x80\x81"
              "?B");  // 81 41 is a pair
    EXPECT_EQ(utf8.to_terminal("\x81\x7f"
                               "B"),
              "\x7f"
              "B");
    // A double-byte character that the terminal draws one column wide keeps two columns.
    const std::string plus_minus = utf8.to_terminal(sjis("±") + "|");
    EXPECT_EQ(utf8.display_width(plus_minus), 3) << plus_minus;
}

// ASCII goes out in runs, 8 bytes looked at a time: whatever comes behind a run, at any place
// in those 8 bytes, shows as it does alone, and the ASCII before and after it is all there.
TEST(ToTerminal, AsciiRunsEndAnywhereAndTheRestFollows) {
    struct Case {
        const char* charset;
        std::string cp932;  // behind the ASCII run
        std::string shown;
        bool at_end = false;  // only at the end of the text (ASCII behind it would be a trail)
    };
    const Case cases[] = {
        {"UTF-8", sjis("出"), "出"},
        {"UTF-8", "\x83\x5c", "ソ"},  // a trail byte that looks like a backslash
        {"UTF-8", "\xb1\xb2", "ｱｲ"},  // half-width katakana
        {"UTF-8", "\x88", "", true},  // a double-byte character cut at the end
        {"UTF-8", "\x88/", "/"},      // a lead byte before a byte that is no trail
        {"UTF-8", "\xfd", "?"},       // no character of CP932
        {"UTF-8", "\x80", "?"},       // nor is the first byte above ASCII
        {"UTF-8", sjis("±"), "± "},   // drawn one column wide: a blank keeps the second
        {"CP932", sjis("出") + "\xb1", sjis("出") + "\xb1"},
        {"CP932", "\x88", "", true},
        {"EUC-JP", sjis("出"), "\xbd\xd0"},
        {"EUC-JP", "\xb1", "\x8e\xb1"},
        {"EUC-JP", "\x88", "", true},
    };
    for (const Case& c : cases) {
        const TerminalEncoding encoding(c.charset);
        ASSERT_EQ(encoding.charset(), c.charset);
        for (std::size_t run = 0; run <= 17; ++run) {
            const std::string ascii = std::string(run, 'a');
            EXPECT_EQ(encoding.to_terminal(ascii + c.cp932), ascii + c.shown)
                << c.charset << " after " << run << " bytes";
            if (!c.at_end) {
                const std::string tail = "\\" + ascii;
                EXPECT_EQ(encoding.to_terminal(ascii + c.cp932 + tail), ascii + c.shown + tail)
                    << c.charset << " between " << run << " bytes";
            }
        }
        std::string appended = "kept ";
        encoding.append_to_terminal(appended, "z" + c.cp932);
        EXPECT_EQ(appended, "kept z" + c.shown) << c.charset;
    }
}

TEST(ToTerminal, Cp932TerminalGetsTheBytesButNoBrokenHalf) {
    const TerminalEncoding cp932("SJIS");
    // "SJIS" is taken for CP932: its characters beyond JIS X 0208 go out as they are too.
    EXPECT_EQ(cp932.to_terminal(sjis("①")), sjis("①"));
    EXPECT_EQ(cp932.to_terminal(sjis("出力")), sjis("出力"));
    EXPECT_EQ(cp932.to_terminal(sjis("出力").substr(0, 3)), sjis("出"));
}

TEST(FromTerminal, TypedLineBackToCp932) {
    const TerminalEncoding utf8("UTF-8");
    const LineConversion ok = utf8.from_terminal("C:\\ZK 出さない ｱ");
    EXPECT_FALSE(ok.refused);
    EXPECT_EQ(ok.cp932, sjis("C:\\ZK 出さない ｱ"));

    const LineConversion emoji = utf8.from_terminal("ab😀cd");
    EXPECT_TRUE(emoji.refused);
    EXPECT_EQ(emoji.cp932, "");
    EXPECT_EQ(emoji.refused_character, "😀");

    const LineConversion broken = utf8.from_terminal("ab\xff");
    EXPECT_TRUE(broken.refused);
    EXPECT_EQ(broken.refused_character, "\xff");
}

TEST(FromTerminal, RefusedCharacterIsNamedAloneInASingleByteSet) {
    const TerminalEncoding latin1("ISO-8859-1");
    const LineConversion line = latin1.from_terminal("ab\xe9xyz");
    EXPECT_TRUE(line.refused);
    EXPECT_EQ(line.refused_character, "\xe9");
}

TEST(TerminalEncodingSet, ASetThatIconvDoesNotKnowIsTakenAsUtf8) {
    // A locale name from another system (Solaris' PCK): typed lines must still convert.
    const TerminalEncoding unknown("PCK");
    EXPECT_EQ(unknown.display_width("出"), 2);  // measured as UTF-8, not byte by byte
    const LineConversion line = unknown.from_terminal("abc 出");
    EXPECT_FALSE(line.refused);
    EXPECT_EQ(line.cp932, sjis("abc 出"));
    EXPECT_EQ(unknown.to_terminal(sjis("出")), "出");
}

TEST(DisplayWidth, PathsInTheTerminalSet) {
    const TerminalEncoding utf8("UTF-8");
    EXPECT_EQ(utf8.display_width("/home/user/ZK.PRF"), 17);
    EXPECT_EQ(utf8.display_width("/home/ユーザ/ZK.PRF"), 17 - 4 + 6);
    EXPECT_EQ(utf8.display_width("e\xcc\x81"), 1);  // combining accent
    EXPECT_EQ(utf8.display_width("a\xff"
                                 "b"),
              3);  // an invalid byte: one column
    EXPECT_EQ(utf8.tail_within("/a/ユーザ", 5), "ーザ");
    EXPECT_EQ(utf8.tail_within("/a/ユーザ", 6), "ユーザ");
    EXPECT_EQ(utf8.tail_within("/a/ユーザ", 7), "/ユーザ");
    EXPECT_EQ(utf8.tail_within("abc", 10), "abc");
    EXPECT_EQ(utf8.head_within("/a/ユーザ", 4), "/a/");  // a wide character never cut in two
    EXPECT_EQ(utf8.head_within("/a/ユーザ", 5), "/a/ユ");
    EXPECT_EQ(utf8.head_within("abc", 10), "abc");
}

TEST(LocaleCharset, CAndPosixMeanUtf8) {
    const char* saved = std::getenv("LC_ALL");
    const std::string keep = saved ? saved : "";
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(locale_charset(), "UTF-8");
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(locale_charset(), "UTF-8");
    // Not installed here, but its name still says Shift-JIS.
    setenv("LC_ALL", "ja_JP.SJIS", 1);
    EXPECT_EQ(locale_charset(), "CP932");
    if (saved)
        setenv("LC_ALL", keep.c_str(), 1);
    else
        unsetenv("LC_ALL");
    std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace zk
