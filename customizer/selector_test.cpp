#include "customizer/selector.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "customizer/screen.h"
#include "settings/list_node.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "testing/memory_screen.h"

namespace zk {
namespace {

using harness::MemoryScreen;

// The nodes end at row 23, so the result overwrites none of them and they can still be checked
// afterwards.
constexpr int result_row = 25;

// Runs body on the customizer's console drawing into memory, then writes "-> " and what body
// returned on the last row.
std::unique_ptr<MemoryScreen> run_on_screen(std::function<std::string(Screen&)> body,
                                            bool wait_for_a_byte_first = false) {
    return std::make_unique<MemoryScreen>(
        [body = std::move(body), wait_for_a_byte_first](ConsoleOptions on_screen) {
            if (wait_for_a_byte_first) {
                char byte;
                (void)!::read(on_screen.input_fd, &byte, 1);
            }
            Console console(on_screen, TerminalEncoding("UTF-8"));
            Screen screen(console, "/zk/ZK.PRF");
            const std::string result = body(screen);
            screen.move_cursor(1, result_row);
            console.write_bytes("-> " + result);
            console.flush();
            return 0;
        });
}

// Each node goes in behind the one before, so the names run in the order of their positions; a
// count of 0 gives an empty list.
NodeList numbered_list(int count) {
    NodeList list;
    ListNode* last = nullptr;
    for (int i = 1; i <= count; ++i)
        last = list.insert_behind(last, "n" + std::to_string(i), "v" + std::to_string(i));
    return list;
}

// A template because select_node returns a selection of const or of changeable nodes, depending on
// the list it was given. CR is spelled out since it would not show as a character on the screen.
template <class Node>
std::string describe(const Selection<Node>& selection) {
    if (!selection)
        return "none";
    return selection.node->name + " " + std::to_string(selection.selected_position) + " " +
           (selection.selected_key == '\r' ? std::string("CR")
                                           : std::string(1, char(selection.selected_key)));
}

// The selector on `count` numbered nodes.
std::unique_ptr<MemoryScreen> select_numbered(int count, int start,
                                              SelectMode mode = SelectMode::choice,
                                              bool wait_for_a_byte_first = false) {
    return run_on_screen(
        [=](Screen& screen) {
            NodeList list = numbered_list(count);
            return describe(select_node(screen, start, list.first(), sjis("選んで下さい"), mode));
        },
        wait_for_a_byte_first);
}

// Position 20 is row 23 and 21 is row 4 again, so the row alone does not tell the pages apart;
// highlighted() compares the name as well.
int row_of(int position) {
    return (position - 1) % 20 + 4;
}

// The name of the node at position stands highlighted in its row.
testing::AssertionResult highlighted(MemoryScreen& display, int position) {
    const int row = row_of(position);
    const std::string name = "n" + std::to_string(position);
    return display.wait_until(
        [&](const MemoryScreen& s) {
            return s.text_at(2, row, int(name.size())) == name && s.cell(2, row).reverse &&
                   s.cursor() == harness::Position{1, row};
        },
        harness::default_timeout, "highlight on " + name);
}

testing::AssertionResult result_is(MemoryScreen& display, const std::string& expected) {
    if (auto r = display.wait_for_text(result_row, "-> " + expected); !r)
        return r;
    return display.exits_with(0);
}

TEST(Selector, DrawsNamesValuesHeaderAndHintsByMode) {
    struct Case {
        SelectMode mode;
        std::string hints;
    };
    for (const Case& c :
         {Case{SelectMode::choice, " F:↓  B:↑ "}, Case{SelectMode::groups, " F:↓  B:↑  D)el I)ns"},
          Case{SelectMode::items, " F:↓  B:↑  D)el I)ns R)en"}}) {
        auto display = select_numbered(3, 1, c.mode);
        ASSERT_TRUE(highlighted(*display, 1));
        EXPECT_EQ(display->text_at(1, 2, 54), "選んで下さい" + std::string(42, ' '));
        EXPECT_EQ(display->text_at(55, 2, int(c.hints.size()) - 4),
                  c.hints);  // ↓ ↑: 3 bytes in 2 columns
        EXPECT_EQ(display->text_at(55, 1, 3), "---") << "no page indicator for 3 nodes";
        EXPECT_EQ(display->row_text(5), " n2" + std::string(25, ' ') + "v2");
        EXPECT_FALSE(display->cell(2, 5).reverse);
        EXPECT_TRUE(display->row_text(3).ends_with(" /zk/ZK.PRF -"));
        display->send("\x1b");
        EXPECT_TRUE(result_is(*display, "none"));
    }
}

TEST(Selector, ShowsThePageIndicatorOnlyForMoreThanTwentyNodes) {
    auto twenty = select_numbered(20, 1);
    ASSERT_TRUE(highlighted(*twenty, 1));
    EXPECT_EQ(twenty->row_text(1).substr(54), std::string(25, '-'));
    EXPECT_EQ(twenty->row_text(23), " n20" + std::string(24, ' ') + "v20");

    auto display = select_numbered(21, 1);
    ASSERT_TRUE(highlighted(*display, 1));
    EXPECT_EQ(display->text_at(55, 1, 21), " N:↓  P:↑  Page 1/2 -");
    EXPECT_EQ(display->text_at(76, 1, 4), "----");
    display->send("N");
    ASSERT_TRUE(highlighted(*display, 21));
    EXPECT_EQ(display->text_at(55, 1, 21), " N:↓  P:↑  Page 2/2 -");
    EXPECT_EQ(display->row_text(5), "");
    display->send("\r");
    EXPECT_TRUE(result_is(*display, "n21 21 CR"));
}

TEST(Selector, OnTheLastOfThreePagesFAndNStayAndPGoesBack) {
    auto display = select_numbered(41, 41);
    ASSERT_TRUE(highlighted(*display, 41));
    EXPECT_EQ(display->text_at(55, 1, 21), " N:↓  P:↑  Page 3/3 -");
    EXPECT_EQ(display->row_text(5), "");
    display->send("FNP");
    ASSERT_TRUE(highlighted(*display, 21));
    display->send("\r");
    EXPECT_TRUE(result_is(*display, "n21 21 CR"));
}

TEST(Selector, POnTheFirstPageGoesToItsFirstNodeAndAtPositionOneStays) {
    auto display = select_numbered(30, 7);
    ASSERT_TRUE(highlighted(*display, 7));
    display->send("P");
    ASSERT_TRUE(highlighted(*display, 1));
    EXPECT_FALSE(display->cell(2, row_of(7)).reverse);
    display->send("PF\r");
    EXPECT_TRUE(result_is(*display, "n2 2 CR"));
}

TEST(Selector, RowMovesStayOnThePage) {
    struct Case {
        int count, start;
        std::string keys, result;
    };
    for (const Case& c :
         {Case{30, 21, "B\r", "n21 21 CR"}, Case{30, 20, "F\r", "n20 20 CR"},
          Case{3, 3, "F\r", "n3 3 CR"}, Case{3, 1, "B\r", "n1 1 CR"},
          Case{30, 5, "FFB\r", "n6 6 CR"}, Case{30, 2, "\x1e\x1f\x1f\r", "n3 3 CR"}}) {
        SCOPED_TRACE(c.keys + " from " + std::to_string(c.start));
        auto display = select_numbered(c.count, c.start);
        ASSERT_TRUE(highlighted(*display, c.start));
        display->send(c.keys);
        EXPECT_TRUE(result_is(*display, c.result));
    }
}

TEST(Selector, AMoveRewritesTheOldNameInNormalVideo) {
    auto display = select_numbered(5, 2);
    ASSERT_TRUE(highlighted(*display, 2));
    display->send("F");
    ASSERT_TRUE(highlighted(*display, 3));
    EXPECT_FALSE(display->cell(2, row_of(2)).reverse);
    EXPECT_EQ(display->row_text(row_of(2)), " n2" + std::string(25, ' ') + "v2");
    display->send("\r");
    EXPECT_TRUE(result_is(*display, "n3 3 CR"));
}

TEST(Selector, AStartBehindTheEndTakesTheLastNode) {
    auto three = select_numbered(3, 5);
    ASSERT_TRUE(highlighted(*three, 3));
    three->send("\r");
    EXPECT_TRUE(result_is(*three, "n3 3 CR"));

    // 21 would be the first position of a second page that does not exist. The position has to be
    // lowered to 20 before the page is worked out, and n1 in row 4 shows that the first page was
    // drawn.
    auto twenty = select_numbered(20, 21);
    ASSERT_TRUE(highlighted(*twenty, 20));
    EXPECT_EQ(twenty->row_text(4), " n1" + std::string(25, ' ') + "v1");
}

TEST(Selector, AnEmptyListReturnsNoneForEveryCommand) {
    for (std::string key : {"\r", "D", "R", "\x1b"}) {
        auto display = run_on_screen([](Screen& screen) {
            return describe(select_node(screen, 5, static_cast<const ListNode*>(nullptr), "x",
                                        SelectMode::items));
        });
        ASSERT_TRUE(display->wait_for_text(2, "F:↓  B:↑  D)el I)ns R)en"));
        display->send("FNPB");
        display->send(key);
        EXPECT_TRUE(result_is(*display, "none"));
        EXPECT_EQ(display->row_text(4), "");
    }
}

TEST(Selector, ModesDecideWhichLettersReturnTheNode) {
    struct Case {
        SelectMode mode;
        std::string keys, result;
    };
    for (const Case& c :
         {Case{SelectMode::choice, "DIR\r", "n2 2 CR"}, Case{SelectMode::groups, "R d", "n2 2 D"},
          Case{SelectMode::groups, "i", "n2 2 I"}, Case{SelectMode::items, "r", "n2 2 R"},
          Case{SelectMode::items, "xZ\x1b", "none"}}) {
        SCOPED_TRACE(c.keys);
        auto display = select_numbered(4, 2, c.mode);
        ASSERT_TRUE(highlighted(*display, 2));
        display->send(c.keys);
        EXPECT_TRUE(result_is(*display, c.result));
    }
}

TEST(Selector, KeysTypedAheadAreDroppedAtAFullDrawingOnly) {
    // Keys already waiting when the selector starts are dropped.
    auto entry = select_numbered(30, 1, SelectMode::choice, true);
    // The child reads the g before it starts the selector; FF and CR are then waiting at the first
    // drawing. Had they been kept, the selector would have ended on n3.
    entry->send("gFF\r");
    ASSERT_TRUE(highlighted(*entry, 1));
    entry->send("\r");
    EXPECT_TRUE(result_is(*entry, "n1 1 CR"));

    // Behind a page change they are dropped, behind a row move they are taken.
    auto paging = select_numbered(30, 1);
    ASSERT_TRUE(highlighted(*paging, 1));
    // Drawing the new page discards the F and CR, so the highlight rests on 21 until they are sent
    // again.
    paging->send("NF\r");
    ASSERT_TRUE(highlighted(*paging, 21));
    paging->send("F\r");
    EXPECT_TRUE(result_is(*paging, "n22 22 CR"));

    auto moving = select_numbered(30, 1);
    ASSERT_TRUE(highlighted(*moving, 1));
    // Row moves draw no page, so all three keys count: from 1 to 3, then CR.
    moving->send("FF\r");
    EXPECT_TRUE(result_is(*moving, "n3 3 CR"));
}

TEST(Selector, PreviewShowsFiftyBytesAndNothingOfACutCharacter) {
    auto display = run_on_screen([](Screen& screen) {
        NodeList list;
        ListNode* a = list.insert_behind(nullptr, "long", std::string(60, 'x'));
        ListNode* b = list.insert_behind(a, "cut", std::string(49, 'a') + "\x82\xa0zz");
        ListNode* c = list.insert_behind(b, "wide", sjis("あいう"));
        list.insert_behind(c, "group");  // no value
        return describe(select_node(screen, 1, list.first(), "x", SelectMode::choice));
    });
    ASSERT_TRUE(display->wait_for_text(7, "group"));
    EXPECT_EQ(display->row_text(4), " long" + std::string(23, ' ') + std::string(50, 'x'));
    EXPECT_EQ(display->row_text(5), " cut" + std::string(24, ' ') + std::string(49, 'a'));
    EXPECT_EQ(display->text_at(29, 6, 6), "あいう");
    EXPECT_EQ(display->row_text(7), " group");
    display->send("\x1b");
    EXPECT_TRUE(result_is(*display, "none"));
}

// A name wider than its columns is cut at a character so that it never runs past column 80
// into the next row; the preview still covers it where it is written after the name.
TEST(Selector, AWideNameIsCutAtColumn80) {
    std::string kanji;
    for (int i = 0; i < 24; ++i)
        kanji += "名";
    const std::string wide = std::string(40, 'a') + sjis(kanji);
    auto display = run_on_screen([wide](Screen& screen) {
        NodeList list;
        ListNode* a = list.insert_behind(nullptr, "first", "v");
        ListNode* b = list.insert_behind(a, wide, "");
        list.insert_behind(b, "third", "w");
        return describe(select_node(screen, 2, list.first(), "x", SelectMode::items));
    });
    // 40 letters and 19 kanji fill columns 2 to 79; the 20th kanji would take 80 and 81.
    const std::string shown = std::string(40, 'a') + kanji.substr(0, 19 * 3);
    ASSERT_TRUE(display->wait_until([&](const MemoryScreen& s) { return s.cell(2, 5).reverse; }));
    EXPECT_EQ(display->row_text(5), " " + shown);
    EXPECT_EQ(display->row_text(6), " third" + std::string(22, ' ') + "w");
    display->send("F");  // the name in normal video again, written last on its row
    ASSERT_TRUE(display->wait_until([](const MemoryScreen& s) { return s.cell(2, 6).reverse; }));
    EXPECT_EQ(display->row_text(5), " " + shown);
    EXPECT_EQ(display->row_text(6), " third" + std::string(22, ' ') + "w");
    display->send("\r");
    EXPECT_TRUE(result_is(*display, "third 3 CR"));
}

// A redraw (Ctrl-L, a new window size) shows the same page and keeps the keys typed ahead.
TEST(Selector, ARedrawShowsThePageAgainAndKeepsTheKeysTypedAhead) {
    auto display = select_numbered(30, 3, SelectMode::choice);
    ASSERT_TRUE(highlighted(*display, 3));
    display->send(std::string(1, '\x0c') + "F\r");
    EXPECT_TRUE(result_is(*display, "n4 4 CR"));
}

TEST(Selector, NamesAreWrittenAsTextNeverAsFormats) {
    auto display = run_on_screen([](Screen& screen) {
        ListNode node{nullptr, nullptr, "%s%n%d", "%s%%", std::nullopt};
        return describe(select_node(screen, 1, &node, "%s caption", SelectMode::choice));
    });
    ASSERT_TRUE(display->wait_for_text(4, "%s%n%d"));
    EXPECT_EQ(display->row_text(4), " %s%n%d" + std::string(21, ' ') + "%s%%");
    EXPECT_EQ(display->row_text(2).substr(0, 10), "%s caption");
    display->send("\r");
    EXPECT_TRUE(result_is(*display, "%s%n%d 1 CR"));
}

// Names and values from a settings file may hold control bytes; shown raw they would move
// the cursor or recolour the screen. The fixed choice labels keep their own colours.
TEST(Selector, ShowsControlBytesOfFileTextsAsQuestionMarks) {
    auto display = run_on_screen([](Screen& screen) {
        NodeList list;
        list.insert_behind(nullptr, "a\x1b[31mb", "v\x1b[2Jw\x07");
        return describe(
            select_node(screen, 1, list.first(), sjis("題\x1b[5;5H"), SelectMode::items));
    });
    ASSERT_TRUE(display->wait_for_text(4, " a?[31mb"));
    EXPECT_EQ(display->text_at(29, 4, 6), "v?[2Jw");
    EXPECT_EQ(display->text_at(30, 4, 1), "?");
    EXPECT_EQ(display->cell(4, 4).fg, -1);
    EXPECT_EQ(display->row_text(2).substr(0, 9), "題?[5;5H");
    EXPECT_EQ(display->bell_count(), 0);
    display->send("\r");
    EXPECT_TRUE(result_is(*display, "ab 1 CR"));  // the node itself keeps its bytes
}

}  // namespace
}  // namespace zk
