#include "customizer/text_screens.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "customizer/screen.h"
#include "settings/list_file.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "testing/memory_screen.h"

namespace zk {
namespace {

struct TypedLineCase {
    std::string working;
    std::string typed;
    std::string after;
};

void PrintTo(const TypedLineCase& c, std::ostream* os) {
    *os << '"' << c.typed << "\" on \"" << c.working << '"';
}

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
        TypedLineCase{a_kana + "x", "/" + a_kana + "/" + hyou + "/", hyou + "x"},
        // A cut lead byte (82h before a space) never takes a replaced byte as its trail
        // byte, nor does a replacement that ends in one: the match is passed over.
        TypedLineCase{"\x82 A", "/ /B/", "\x82 A"},
        TypedLineCase{"\x82 A \x82", "/ /B/", "\x82 AB\x82"},
        TypedLineCase{"\x82 A", "/ //", "\x82 A"}, TypedLineCase{"xA", "/x/\x82/", "xA"},
        TypedLineCase{"x.", "/x/\x82/", "\x82."}));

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

// The screens on a console in memory: the body edits one item and shows the result on a
// cleared screen, "<result> [<stored text>]".
int show_result(Console& console, bool result, const std::string& stored) {
    console.write_bytes("\x1b[2J\x1b[H");
    console.write_text("RESULT " + std::to_string(result ? 1 : 0) + " [" + stored + "]");
    console.flush();
    return 0;
}

int edit_stored_value(ConsoleOptions on_screen) {
    Console console(on_screen, TerminalEncoding("UTF-8"));
    Screen screen(console, "/zk/ZK.DEF");
    ListNode item;
    item.name = "Title";
    item.value = "stored";
    const bool changed = edit_value(screen, item, sjis("文字列"), "Menu");
    return show_result(console, changed, item.value.value_or("<none>"));
}

struct EditStepCase {
    std::string typed;    // sent with its line end
    std::string working;  // row 7 afterwards
};

struct EditCase {
    std::string name;
    std::vector<EditStepCase> steps;
    std::string last;  // the line that ends the editing: "\r" or Ctrl-D
    std::string result;
};

void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class EditValueScreen : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditValueScreen, StoresOnlyATextThatDiffers) {
    harness::MemoryScreen screen(edit_stored_value);
    ASSERT_TRUE(screen.wait_for_text(7, "変更: stored"));
    for (const EditStepCase& step : GetParam().steps) {
        screen.send(step.typed + "\r");
        std::string row = " 変更: " + step.working;
        row.erase(row.find_last_not_of(' ') + 1);  // the screen's rows are read trimmed
        ASSERT_TRUE(screen.wait_until(
            [&](const harness::MemoryScreen& s) { return s.row_text(7) == row; }));
        EXPECT_EQ(screen.row_text(4), " 現在: stored");
    }
    screen.send(GetParam().last);
    ASSERT_TRUE(screen.wait_for_text(1, "RESULT " + GetParam().result));
    EXPECT_TRUE(screen.exits_with(0));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EditValueScreen,
    ::testing::Values(
        EditCase{"Unchanged", {}, "\r", "0 [stored]"},
        EditCase{"UndoneByHand", {{"other", "other"}, {"stored", "stored"}}, "\r", "0 [stored]"},
        EditCase{"Restored", {{"x", "x"}, {"@", "stored"}}, "\r", "0 [stored]"},
        EditCase{"Emptied", {{"/stored//", ""}}, "\r", "1 []"},
        EditCase{"EndOfInputAccepts", {{"new", "new"}}, "\x04", "1 [new]"}),
    [](const auto& info) { return info.param.name; });

// A stored value with control bytes (from the file) shows them as "?" on both rows, and an
// accepted edit keeps its bytes.
TEST(EditValueScreen, ShowsControlBytesOfTheStoredTextAsQuestionMarks) {
    harness::MemoryScreen screen([](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        Screen screen(console, "/zk/ZK.DEF");
        ListNode item;
        item.name = "Title";
        item.value = "a\x1b[2Jb";
        const bool changed = edit_value(screen, item, sjis("文字列"), "Menu");
        return !changed && item.value == "a\x1b[2Jb" ? 0 : 1;
    });
    ASSERT_TRUE(screen.wait_for_text(7, "変更: a?[2Jb"));
    EXPECT_EQ(screen.row_text(4), " 現在: a?[2Jb");
    screen.send("\r");
    EXPECT_TRUE(screen.exits_with(0));
}

int prompt_for_name(ConsoleOptions on_screen) {
    Console console(on_screen, TerminalEncoding("UTF-8"));
    Screen screen(console, "/zk/ZK.DEF");
    std::string typed = "left over";
    const bool result =
        prompt_insertion(screen, sjis("挿入するグループ名を指定して下さい？"), typed);
    return show_result(console, result, typed);
}

TEST(InsertionPrompt, GivesTheTypedNameOrZeroForNothing) {
    for (auto [keys, result] :
         {std::pair{"Neu\r", "1 [Neu]"}, std::pair{"\r", "0 []"}, std::pair{"\x04", "0 []"}}) {
        harness::MemoryScreen screen(prompt_for_name);
        ASSERT_TRUE(screen.wait_for_text(7, ">"));
        EXPECT_EQ(screen.cursor(), (harness::Position{3, 7}));
        screen.send(keys);
        EXPECT_TRUE(screen.wait_for_text(1, std::string("RESULT ") + result));
    }
}

// Long texts take the rows they need; the help lines and the prompt move down with them, and
// a text too long even for 25 rows is cut at a character with a mark.
struct LongTextCase {
    const char* name;
    bool key;            // rename_item, else edit_value
    std::size_t length;  // of the stored text, in ASCII digits
    int working_row;
    int help_row;
    int prompt_row;
    bool cut;
};

void PrintTo(const LongTextCase& c, std::ostream* os) {
    *os << c.name;
}

std::string digits_of(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<char>('0' + i % 10);
    return text;
}

class LongText : public ::testing::TestWithParam<LongTextCase> {};

TEST_P(LongText, MovesTheRowsBelowItAndKeepsEveryHelpLineWhole) {
    const LongTextCase c = GetParam();
    const std::string text = digits_of(c.length);
    harness::MemoryScreen screen([c, text](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        Screen screen(console, "/zk/ZK.DEF");
        ListNode item;
        item.name = c.key ? text : "Title";
        item.value = text;
        const bool changed =
            c.key ? rename_item(screen, item, "Menu") : edit_value(screen, item, "Text", "Menu");
        return show_result(console, changed, c.key ? item.name : item.value.value_or(""));
    });
    ASSERT_TRUE(
        screen.wait_for_text(c.help_row, "変更の文字列でよい場合は CRキー のみを押して下さい"));
    // 73 columns a row from column 8; the further rows stand under the first.
    EXPECT_EQ(screen.row_text(4), " 現在: " + text.substr(0, 73));
    EXPECT_EQ(screen.text_at(1, 5, 7), "       ");
    EXPECT_TRUE(screen.row_text(c.working_row).starts_with(" 変更: " + text.substr(0, 73)));
    const int stored_last = c.working_row - (c.key ? 1 : 3);
    EXPECT_EQ(screen.row_text(stored_last).ends_with("…"), c.cut) << screen.dump();
    const std::vector<std::string> help = {
        " 変更の文字列でよい場合は CRキー のみを押して下さい",
        " 現在の文字列に戻す場合は @ のみを指定して下さい",
        " 文字列の一部を置換する場合は /現文字/新文字列/ を指定して下さい",
        " 置換において文字列の一部に / を含める場合 \\/ で指定して下さい",
        " 変更する場合は以下に新しい文字列を指定して下さい",
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(screen.row_text(c.help_row + i), help[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(screen.row_text(c.prompt_row), "      >");
    EXPECT_EQ(screen.cursor(), (harness::Position{8, c.prompt_row}));

    // Up fetches the working copy whole into the line, which scrolls within its row.
    screen.send(harness::keys::up);
    ASSERT_TRUE(screen.wait_until([&](const harness::MemoryScreen& s) {
        return s.row_text(c.prompt_row).ends_with(text.substr(text.size() - 10));
    }));
    EXPECT_LE(screen.cursor().column, 80);
    EXPECT_EQ(screen.cursor().row, c.prompt_row);
    for (int row = c.prompt_row + 1; row <= 25; ++row)
        EXPECT_EQ(screen.row_text(row), "") << row;
    screen.send(std::string(harness::keys::backspace) + "\r");
    ASSERT_TRUE(screen.wait_until(
        [&](const harness::MemoryScreen& s) { return s.row_text(c.prompt_row) == "      >"; }));
    screen.send("\r");
    ASSERT_TRUE(screen.wait_for_text(1, "RESULT 1 [" + text.substr(0, 10)));
    EXPECT_TRUE(screen.exits_with(0));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LongText,
    ::testing::Values(LongTextCase{"ValueOfTwoRows", false, 100, 8, 12, 18, false},
                      LongTextCase{"ValueOf440Bytes", false, 440, 10, 17, 23, true},
                      LongTextCase{"KeyOfTwoRows", true, 100, 6, 9, 15, false},
                      LongTextCase{"KeyOf800Bytes", true, 800, 10, 17, 23, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk
