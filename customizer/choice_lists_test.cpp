#include "customizer/choice_lists.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "customizer/screen.h"
#include "customizer/selector.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "testing/memory_screen.h"

namespace zk {
namespace {

using harness::MemoryScreen;

std::vector<std::string> values_of(const ListNode* first) {
    std::vector<std::string> values;
    const ListNode* previous = nullptr;
    for (const ListNode* node = first; node; node = node->next.get()) {
        EXPECT_EQ(node->previous, previous);
        values.push_back(node->value.value_or("<none>"));
        previous = node;
    }
    return values;
}

TEST(ChoiceLists, HoldTheirValuesInOrder) {
    using V = std::vector<std::string>;
    const V colours{"BLACK", "BLUE", "RED", "MAGENTA", "GREEN", "CYAN", "YELLOW", "WHITE"};
    V pf = colours;
    for (const auto& c : colours)
        pf.push_back("~" + c);
    EXPECT_EQ(values_of(colour_list()), colours);
    EXPECT_EQ(values_of(pf_colour_list()), pf);
    EXPECT_EQ(values_of(use_list()), (V{"YES", "NO"}));
    EXPECT_EQ(values_of(show_list()), (V{"YES", "NO"}));
    EXPECT_EQ(values_of(output_list()), (V{"YES", "NO"}));
    EXPECT_EQ(values_of(mouse_list()), (V{"YES", "YES-R", "NO"}));
    EXPECT_EQ(values_of(delete_list()), (V{"NO", "YES"}));
    for (SettingsKind kind : {SettingsKind::DEF, SettingsKind::MNU, SettingsKind::PRF}) {
        EXPECT_EQ(values_of(save_list(kind)), (V{"YES", "NO"}));
        // The values are the same for each kind, so only the label shows that the right list was
        // returned.
        EXPECT_EQ(save_list(kind)->name, "ZK." + std::string(kind_name(kind)) + sjis("に保存する"));
    }
    // Compares the pointers, not the contents: a list built anew on each call would fail here.
    EXPECT_EQ(colour_list(), colour_list()) << "built once";
}

TEST(ChoiceLists, LabelsAreCp932WithTheirOwnAttributes) {
    // The bytes are spelt out instead of going through sjis, so a wrong conversion cannot agree
    // with itself. 81 69 and 81 6a are the full-width brackets, 90 c2 is 青; half-width kana take
    // one byte each.
    EXPECT_EQ(colour_list()->next->name, "BLUE\x1b[0m   \x81\x69\x1b[34m\x90\xc2\x1b[0m\x81\x6a");
    EXPECT_EQ(pf_colour_list()->name,
              "BLACK\x1b[0m  \x81\x69\x1b[7m\x8d\x95,\xd8\xca\xde\xb0\xbd\x1b[0m\x81\x6a");
    EXPECT_EQ(mouse_list()->next->name, "\x97\x98\x97\x70\x82\xb7\x82\xe9,\xd8\xca\xde\xb0\xbd");
}

// The 1-based position of the choice that stores exactly this value, 0 for none.
int position_of(const ListNode* choices, const std::optional<std::string>& value) {
    int position = 1;
    for (const ListNode* node = choices; node; node = node->next.get(), ++position) {
        if (node->value == value)
            return position;
    }
    // The match minds case, unlike the search for the start in pick_choice: "blue" left in place
    // by Escape gives 0.
    return 0;
}

// pick_choice on a console in memory, which then shows "-> result value position", the
// position being that of the choice which now holds the item's value.
std::unique_ptr<MemoryScreen> pick_on_screen(std::function<const ListNode*()> list,
                                             std::string value) {
    return std::make_unique<MemoryScreen>([list = std::move(list),
                                           value = std::move(value)](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        Screen screen(console, "/zk/ZK.PRF");
        ListNode item{nullptr, nullptr, "Color", value, std::nullopt};
        const bool result = pick_choice(screen, item, list(), sjis("表示色"), "G");
        screen.move_cursor(1, 25);
        console.write_bytes("-> " + std::to_string(result) + " " + item.value.value_or("<none>") +
                            " " + std::to_string(position_of(list(), item.value)));
        console.flush();
        return 0;
    });
}

// One run of pick_choice: `start` is the 1-based choice expected under the highlight before any
// key is sent, and `result` is the text behind "-> ", made of the returned flag, the item's value
// and its position.
struct PickCase {
    const char* name;
    const ListNode* (*list)();
    std::string value;
    int start;
    std::string keys;
    std::string result;
};

void PrintTo(const PickCase& c, std::ostream* os) {
    *os << c.name;
}

class PickChoice : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickChoice, StartsOnTheMatchingChoiceAndStoresTheChosenValue) {
    const PickCase& c = GetParam();
    auto display = pick_on_screen(c.list, c.value);
    const int row = c.start + 3;
    ASSERT_TRUE(display->wait_until(
        [&](const MemoryScreen& s) { return s.cell(2, row).reverse && s.cursor().row == row; },
        harness::default_timeout, "highlight on row " + std::to_string(row)));
    EXPECT_TRUE(display->row_text(2).starts_with("G の Color の 表示色 を指定して下さい "))
        << display->row_text(2);
    display->send(c.keys);
    EXPECT_TRUE(display->wait_for_text(25, "-> " + c.result));
    EXPECT_TRUE(display->exits_with(0));
}

// F moves down and B moves up. NoMatch, Empty and CaretIsNoTilde start on the last choice. '^' and
// '~' differ only in the bit 0x20 that separates the cases of ASCII letters, so a comparison that
// folded more than letters would wrongly find "~RED" for "^RED".
INSTANTIATE_TEST_SUITE_P(
    Cases, PickChoice,
    ::testing::Values(PickCase{"SameValue", colour_list, "BLUE", 2, "\r", "0 BLUE 2"},
                      PickCase{"LowerCase", colour_list, "blue", 2, "\r", "1 BLUE 2"},
                      PickCase{"WhiteInLowerCase", colour_list, "white", 8, "\r", "1 WHITE 8"},
                      PickCase{"NoMatch", colour_list, "PINK", 8, "\r", "1 WHITE 8"},
                      PickCase{"Empty", colour_list, "", 8, "\r", "1 WHITE 8"},
                      PickCase{"Other", colour_list, "BLUE", 2, "F\r", "1 RED 3"},
                      PickCase{"Escape", colour_list, "blue", 2, "F\x1b", "0 blue 0"},
                      PickCase{"TildeRed", pf_colour_list, "~RED", 11, "\r", "0 ~RED 11"},
                      PickCase{"PlainRed", pf_colour_list, "RED", 3, "B\r", "1 BLUE 2"},
                      PickCase{"CaretIsNoTilde", pf_colour_list, "^RED", 16, "\r", "1 ~WHITE 16"},
                      PickCase{"MouseReverse", mouse_list, "YES-R", 2, "\r", "0 YES-R 2"},
                      PickCase{"MouseLowerCase", mouse_list, "yes-r", 2, "\r", "1 YES-R 2"}),
    [](const auto& info) { return info.param.name; });

TEST(ChoiceLists, TheHighlightReversesAColourLabelUpToItsFirstReset) {
    auto display = pick_on_screen(colour_list, "BLUE");
    ASSERT_TRUE(display->wait_until([](const MemoryScreen& s) { return s.cell(2, 5).reverse; }));
    for (int column = 2; column <= 5; ++column)
        EXPECT_TRUE(display->cell(column, 5).reverse);
    EXPECT_EQ(display->text_at(2, 5, 13), "BLUE   （青）");
    EXPECT_FALSE(display->cell(6, 5).reverse);
    EXPECT_EQ(display->cell(9, 5).text, "（");
    EXPECT_EQ(display->cell(9, 5).fg, -1);
    EXPECT_EQ(display->cell(11, 5).text, "青");
    EXPECT_EQ(display->cell(11, 5).fg, 4);
    EXPECT_FALSE(display->cell(11, 5).reverse);
    EXPECT_EQ(display->cell(13, 5).fg, -1);
    EXPECT_EQ(display->text_at(29, 5, 4), "BLUE");
    // The reverse entries of the PF list show their Japanese name reversed in its colour.
    EXPECT_FALSE(display->cell(2, 4).reverse);
    display->send("\x1b");
    EXPECT_TRUE(display->exits_with(0));

    auto pf = pick_on_screen(pf_colour_list, "RED");
    ASSERT_TRUE(pf->wait_until([](const MemoryScreen& s) { return s.cell(2, 6).reverse; }));
    EXPECT_EQ(pf->cell(11, 6).text, "赤");
    EXPECT_TRUE(pf->cell(11, 6).reverse);
    EXPECT_EQ(pf->cell(11, 6).fg, 1);
    EXPECT_EQ(pf->text_at(13, 6, 6), ",ﾘﾊﾞｰｽ");
    EXPECT_EQ(pf->cell(11, 4).fg, -1) << "BLACK in reverse alone";
    EXPECT_TRUE(pf->cell(11, 4).reverse);
    pf->send("\x1b");
    EXPECT_TRUE(pf->exits_with(0));
}

}  // namespace
}  // namespace zk
