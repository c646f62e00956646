#include "customizer/text_screens.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk {
namespace {

struct TypedLineCase {
    std::string working;
    std::string typed;
    std::string after;
};

class TypedLine : public ::testing::TestWithParam<TypedLineCase> {};

TEST_P(TypedLine, ChangesTheWorkingCopy) {
    std::string working = GetParam().working;
    EXPECT_EQ(apply_typed_line(working, "stored", GetParam().typed), EditStep::go_on);
    EXPECT_EQ(working, GetParam().after);
}

// Shift-JIS bytes: 表 is 95h 5Ch (its trail byte is a backslash), ア is 83h 41h.
const std::string hyou = "\x95\x5c";
const std::string a_kana = "\x83\x41";

INSTANTIATE_TEST_SUITE_P(
    Lines, TypedLine,
    ::testing::Values(
        TypedLineCase{"ABC", "/B/xy/", "AxyC"}, TypedLineCase{"AA", "/A/B/", "BA"},
        TypedLineCase{"ABC", "/B//", "AC"}, TypedLineCase{"ABC", "//x/", "xABC"},
        TypedLineCase{"ABC", "/Q/x/", "ABC"}, TypedLineCase{"ABC", "/a/b", "/a/b"},
        TypedLineCase{"ABC", "/B/xy/zzz", "AxyC"}, TypedLineCase{"a/b", "/\\//-/", "a-b"},
        TypedLineCase{"ABC", "new text", "new text"}, TypedLineCase{"ABC", " @", " @"},
        TypedLineCase{"ABC", "@@", "@@"}, TypedLineCase{"ABC", "/ABC//", ""},
        // An escaped slash in a line that is no command loses its backslash.
        TypedLineCase{"ABC", "/x\\/y", "/x/y"}, TypedLineCase{"ABC", "/x/y\\/z", "/x/y/z"},
        // A backslash before anything else stays, and so does one before an escape.
        TypedLineCase{"a\\b", "/\\b/c/", "ac"}, TypedLineCase{"x", "/x/\\\\//", "\\/"},
        // A 5Ch trail byte is no backslash: the slash behind it ends the old text.
        TypedLineCase{"A" + hyou + "B", "/" + hyou + "/x/", "AxB"},
        TypedLineCase{"ABC", "/" + hyou + "/x", "/" + hyou + "/x"},
        // Old text matches whole characters only: the trail byte of ア is no "A".
        TypedLineCase{a_kana + "A", "/A/B/", a_kana + "B"}, TypedLineCase{a_kana, "/A/B/", a_kana},
        TypedLineCase{a_kana + "x", "/" + a_kana + "/" + hyou + "/", hyou + "x"}));

TEST(TypedLine, EmptyLineAccepts) {
    std::string working = "ABC";
    EXPECT_EQ(apply_typed_line(working, "stored", ""), EditStep::accept);
    EXPECT_EQ(working, "ABC");
}

TEST(TypedLine, AtSignRestoresTheStoredTextAfterChanges) {
    std::string working = "stored";
    for (std::string line : {"other", "/o/O/", "@"}) {
        apply_typed_line(working, "stored", line);
    }
    EXPECT_EQ(working, "stored");
}

TEST(SjisCharLength, CountsLeadAndTrailBytes) {
    EXPECT_EQ(sjis_char_length(hyou, 0), 2u);
    EXPECT_EQ(sjis_char_length("\xb1"
                               "A",
                               0),
              1u);                                // half-width katakana
    EXPECT_EQ(sjis_char_length("\x95", 0), 1u);   // lead byte cut off at the end
    EXPECT_EQ(sjis_char_length("\x95/", 0), 1u);  // no trail byte behind it
}

}  // namespace
}  // namespace zk
