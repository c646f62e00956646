#include "settings/item_edits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

ItemEdit set(std::string group, std::string key, std::string value) {
    return ItemEdit{ItemEdit::Kind::set, {std::move(group), std::move(key)}, std::move(value)};
}

ItemEdit unset(std::string group, std::string key) {
    return ItemEdit{ItemEdit::Kind::unset, {std::move(group), std::move(key)}, {}};
}

struct EditCase {
    const char* name;
    std::string before;
    std::vector<ItemEdit> edits;
    std::string after;
    std::vector<std::size_t> missing = {};
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture hides zk::EditedText inside this unnamed namespace, so the test below takes its
// result with auto.
class EditedText : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditedText, ChangesTheLinesNamedAndNoOtherByte) {
    const EditCase& c = GetParam();
    const auto edited = edited_text(c.before, c.edits);
    EXPECT_EQ(edited.content, c.after);
    EXPECT_EQ(edited.missing, c.missing);
}

const std::string hi = "Hi.Color=WHITE\r\nMenu.x=1\r\nHi.Beep=YES\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, EditedText,
    ::testing::Values(
        EditCase{"AValueChangedInPlace",
                 hi,
                 {set("Hi", "Beep", "NO")},
                 "Hi.Color=WHITE\r\nMenu.x=1\r\nHi.Beep=NO\r\n"},
        EditCase{"OnlyTheFirstLineOfAKey",
                 "G.k=1\r\nG.k=2\r\n",
                 {set("G", "k", "3")},
                 "G.k=3\r\nG.k=2\r\n"},
        EditCase{"ANewItemBehindTheGroupsLastLine",
                 hi,
                 {set("Hi", "Time", "YES")},
                 "Hi.Color=WHITE\r\nMenu.x=1\r\nHi.Beep=YES\r\nHi.Time=YES\r\n"},
        EditCase{"ANewGroupAtTheEnd",
                 "A.x=1\r\nB.y=2",
                 {set("C", "k", "v")},
                 "A.x=1\r\nB.y=2\r\nC.k=v\r\n"},
        EditCase{"ADotKeyIsAddedUnlessItStandsWithItsValue",
                 "Menu..Item=Copy\r\nMenu.k=1\r\n",
                 {set("Menu", ".Item", "Edit"), set("Menu", ".Item", "Copy")},
                 "Menu..Item=Copy\r\nMenu.k=1\r\nMenu..Item=Edit\r\n"},
        EditCase{"UnsetRemovesEveryLineOfTheKey",
                 "G.k=1\r\nH.k=1\r\nG.k=2\r\nG.j=3\r\n",
                 {unset("G", "k")},
                 "H.k=1\r\nG.j=3\r\n"},
        EditCase{"AnUnsetThatFindsNothingIsNamed",
                 hi,
                 {unset("Hi", "Mouse"), unset("Hi", "Beep")},
                 "Hi.Color=WHITE\r\nMenu.x=1\r\n",
                 {0}},
        EditCase{"SeveralEditsEachOnWhatTheOnesBeforeLeft",
                 hi,
                 {set("Hi", "Beep", "NO"), unset("Menu", "x"), set("Menu", "y", "2")},
                 "Hi.Color=WHITE\r\nHi.Beep=NO\r\nMenu.y=2\r\n"},
        EditCase{"OtherBytesStayLfLinesCrsAndTheTailBehind1Ah",
                 "A.x=1\nB.y=2\r\r\nG.k=\r1\r\n\x1a"
                 "after",
                 {set("G", "k", "2"), set("A", "z", "3")},
                 "A.x=1\nA.z=3\r\nB.y=2\r\r\nG.k=2\r\n\x1a"
                 "after"},
        EditCase{"ALineWithoutEqualsGetsTheValue", "G.k\r\n", {set("G", "k", "v")}, "G.k=v\r\n"},
        // A line that already reads as the set writes it keeps its bytes, and a line added
        // and removed again leaves none behind, whatever the line ends.
        EditCase{"ASetThatALineAlreadySaysKeepsItsBytes",
                 "A.a=1\nA.b=\r2\r\nA.c=3",
                 {set("A", "a", "1"), set("A", "b", "2"), set("A", "c", "3")},
                 "A.a=1\nA.b=\r2\r\nA.c=3"},
        EditCase{"ALineAddedAndRemovedLeavesCrLfLines",
                 hi,
                 {set("Hi", "Time", "YES"), set("New", "k", "v"), unset("Hi", "Time"),
                  unset("New", "k")},
                 hi},
        EditCase{"ALineAddedAndRemovedLeavesALastLineWithoutLf",
                 "A.a=1\nA.b=2",
                 {set("A", "x", "1"), set("B", "y", "2"), unset("A", "x"), unset("B", "y")},
                 "A.a=1\nA.b=2"},
        EditCase{"ALastLineWithoutLfIsEndedOnlyWhenALineStaysBehindIt",
                 "A.a=1",
                 {set("A", "x", "1"), set("A", "y", "2"), unset("A", "x")},
                 "A.a=1\r\nA.y=2\r\n"},
        EditCase{"AGroupWithAnEmptyFile", "", {set("G", "k", "v")}, "G.k=v\r\n"},
        EditCase{"ShiftJisNamesAreBytes",
                 "\x83\x81\x83\x6a.k=1\r\n",
                 {set("\x83\x81\x83\x6a", "k", "2")},
                 "\x83\x81\x83\x6a.k=2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The search starts at the second byte, so ".x.y" gives the group ".x", while ".x" alone has no
// dot left to split at.
TEST(ItemNames, SplitAtTheFirstDotBehindTheFirstByte) {
    EXPECT_EQ(item_name_of("Hi.Beep")->group, "Hi");
    EXPECT_EQ(item_name_of("Menu..Item")->key, ".Item");
    EXPECT_EQ(item_name_of(".x.y")->group, ".x");
    EXPECT_EQ(item_name_of("a.b.c")->key, "b.c");
    EXPECT_FALSE(item_name_of("Hi"));
    EXPECT_FALSE(item_name_of(".x"));
}

TEST(ItemQueries, ValuesAndLinesInFileOrder) {
    const std::string text = "M..I=a\r\nM.k=1\r\nN.k=2\r\nM..I=b\r\nM.bare\r\n";
    EXPECT_EQ(values_in_text(text, {"M", ".I"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(values_in_text(text, {"M", "bare"}), std::vector<std::string>{""});
    EXPECT_TRUE(values_in_text(text, {"M", "x"}).empty());
    EXPECT_EQ(group_lines_in_text(text, "M"),
              (std::vector<std::string>{".I=a", "k=1", ".I=b", "bare="}));
}

// Nothing is written for edits that leave the file as it was, nor for edits of which one
// failed; the others are saved together.
TEST(ApplyItemEdits, SavesAllOrNothingAndLeavesAnUnchangedFileUnwritten) {
    ScratchDirectory scratch("item_edits");
    const fs::path file = scratch.path() / "ZK.PRF";
    write_file(file, hi);
    const auto before = fs::last_write_time(file);
    auto same = apply_item_edits(file.string(), {set("Hi", "Beep", "YES")});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(fs::last_write_time(file), before);
    auto failed = apply_item_edits(file.string(), {set("Hi", "Beep", "NO"), unset("Hi", "X")});
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(*failed, std::vector<std::size_t>{1});
    EXPECT_EQ(fs::last_write_time(file), before);
    auto changed = apply_item_edits(file.string(), {set("Hi", "Beep", "NO")});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(changed->empty());
    EXPECT_EQ(directory_contents(scratch.path()),
              (std::map<std::string, std::string>{
                  {"ZK.PRF", "Hi.Color=WHITE\r\nMenu.x=1\r\nHi.Beep=NO\r\n"}}));
    auto missing = apply_item_edits((scratch.path() / "ZK.DEF").string(), {set("A", "k", "v")});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(fs::exists(scratch.path() / "ZK.DEF"));
}

}  // namespace
}  // namespace zk
