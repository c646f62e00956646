/*
 * Checks how a settings line is cut into group, key and value. Each case first finds the group
 * name, and the length of that group's prefix then tells where the key starts. A second test
 * covers the flag that tells an empty value from a missing equals sign.
 */
#include "settings/line_format.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

struct SplitCase {
    std::string line;
    std::string group, key, value;
};

class LineSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplit, GivesGroupKeyAndValue) {
    const SplitCase& c = GetParam();
    std::string_view group = group_name_of(c.line);
    // For "Hi.Beep = YES" the key starts at 3; for "NoDot=1" the prefix is 8 long, one more than
    // the line, and key and value must still be empty.
    KeyValue kv = key_value_of(c.line, group_prefix(group).size());
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(kv.key, c.key);
    EXPECT_EQ(kv.value, c.value);
}

// The first dot behind the first byte ends the group, even after an equals sign, and spaces stay
// in key and value.
INSTANTIATE_TEST_SUITE_P(Lines, LineSplit,
                         ::testing::Values(SplitCase{"Hi.Beep = YES", "Hi", "Beep ", " YES"},
                                           SplitCase{"Menu.a.b=c=d", "Menu", "a.b", "c=d"},
                                           SplitCase{"Menu..x=1", "Menu", ".x", "1"},
                                           SplitCase{".x.y=1", ".x", "y", "1"},
                                           SplitCase{"Menu.=1", "Menu", "", "1"},
                                           SplitCase{"Menu.k=", "Menu", "k", ""},
                                           SplitCase{"hi.Mouse=YES", "hi", "Mouse", "YES"},
                                           SplitCase{"NoDot=1", "NoDot=1", "", ""},
                                           SplitCase{"", "", "", ""}, SplitCase{".", ".", "", ""},
                                           SplitCase{"G.novalue", "G", "novalue", ""},
                                           SplitCase{"a=b.c=d", "a=b", "c", "d"}));

TEST(LineSplit, ReportsWhetherTheLineHasEquals) {
    EXPECT_TRUE(key_value_of("G.k=", 2).has_equals);
    EXPECT_FALSE(key_value_of("G.k", 2).has_equals);
}

}  // namespace
}  // namespace zk
