#include "setup/merge.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/line_format.h"

namespace zk {
namespace {

using namespace std::string_literals;

class StringReport : public Report {
  public:
    void print(std::string_view text) override { out += text; }
    void complain(std::string_view text) override { errors += text; }
    std::string out;
    std::string errors;
};

MergeList groups_of(std::string_view text) {
    return groups_from_lines(split_settings_text(text).lines);
}

struct MergeCase {
    const char* name;
    std::string user;
    std::string standard;
    std::string report;  // the "new" lines, for the user path U
    std::string result;  // the user's file afterwards; empty when nothing was added
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, AddsWhatTheUserLacksInOrder) {
    const MergeCase& c = GetParam();
    MergeList user = groups_of(c.user);
    MergeList standard = groups_of(c.standard);
    StringReport report;
    bool any_new = merge_groups(user, standard, "U", report);
    EXPECT_EQ(report.out, c.report);
    EXPECT_EQ(any_new, !c.result.empty());
    if (any_new) {
        EXPECT_EQ(merged_text(user), c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        MergeCase{"NewItemJoinsItsGroup", "A.x=1\r\nB.y=2\r\nA.z=3\r\n", "A.w=4\r\n",
                  "U : new : A.w=4\n", "A.x=1\r\nA.z=3\r\nA.w=4\r\nB.y=2\r\n"},
        MergeCase{"ValueOfAKnownKeyIsKept", "Hi.Beep=YES\r\n", "Hi.Beep=NO\r\n", "", ""},
        MergeCase{"NewItemsInStandardOrder", "Hi.Beep=YES\r\n",
                  "Hi.Time=YES\r\nHi.Beep=NO\r\nHi.Logo=YES\r\n",
                  "U : new : Hi.Time=YES\nU : new : Hi.Logo=YES\n",
                  "Hi.Beep=YES\r\nHi.Time=YES\r\nHi.Logo=YES\r\n"},
        MergeCase{"DotKeysMatchByKeyAndValue", "Menu..Item=Copy\r\n",
                  "Menu..Item=Edit\r\nMenu..Item=Copy\r\nMenu..Item=Edit\r\n",
                  "U : new : Menu..Item=Edit\n", "Menu..Item=Copy\r\nMenu..Item=Edit\r\n"},
        MergeCase{"DuplicateKeyAddedOnceWithFirstValue", "G.a=1\r\n", "G.k=first\r\nG.k=second\r\n",
                  "U : new : G.k=first\n", "G.a=1\r\nG.k=first\r\n"},
        MergeCase{"CaseMakesAnotherGroup", "hi.Beep=YES\r\n", "Hi.Beep=NO\r\n",
                  "U : new : Hi group\n", "hi.Beep=YES\r\nHi.Beep=NO\r\n"},
        MergeCase{"CaseMakesAnotherKey", "G.color=RED\r\n", "G.Color=WHITE\r\n",
                  "U : new : G.Color=WHITE\n", "G.color=RED\r\nG.Color=WHITE\r\n"},
        MergeCase{"EmptyUserFileTakesEveryGroupTogether", "", "A.x=1\r\nB.y=2\r\nA.z=3\r\n",
                  "U : new : A group\nU : new : B group\n", "A.x=1\r\nA.z=3\r\nB.y=2\r\n"},
        MergeCase{"NewGroupsBehindTheUsersInStandardOrder", "B.y=2\r\n",
                  "C.z=3\r\nB.q=1\r\nA.x=1\r\n",
                  "U : new : C group\nU : new : B.q=1\nU : new : A group\n",
                  "B.y=2\r\nB.q=1\r\nC.z=3\r\nA.x=1\r\n"},
        MergeCase{"SpacesBelongToTheKey", "Hi.Beep =YES\r\n", "Hi.Beep=NO\r\n",
                  "U : new : Hi.Beep=NO\n", "Hi.Beep =YES\r\nHi.Beep=NO\r\n"},
        MergeCase{"UsersLinesKeepTheirBytes", "G.k=v\nG.x\r\n", "G.k=w\r\nN.n=1",
                  "U : new : N group\n", "G.k=v\r\nG.x\r\nN.n=1\r\n"},
        // Lines outside the format: a line without "=" is matched by its whole key, one
        // without a "." behind its first byte is a group of its own, matched as a whole.
        MergeCase{"LineWithoutEqualsMatchesItsKey", "G.flag\r\n", "G.flag=1\r\nG.new\r\n",
                  "U : new : G.new\n", "G.flag\r\nG.new\r\n"},
        MergeCase{"BareLineIsAGroupOfItsOwn", "NoDot=1\r\n", "NoDot=1\r\nNoDot=2\r\n\r\n",
                  "U : new : NoDot=2 group\nU : new :  group\n", "NoDot=1\r\nNoDot=2\r\n\r\n"},
        MergeCase{"BareLineAndEmptyKeyDiffer", "X.=1\r\n", "X\r\n", "U : new : X\n",
                  "X.=1\r\nX\r\n"},
        MergeCase{"DotKeyWithoutEqualsMatchesWholly", "G..k\r\n", "G..k\r\nG..k=\r\n",
                  "U : new : G..k=\n", "G..k\r\nG..k=\r\n"},
        MergeCase{"LeadingDotBelongsToTheGroup", ".x.y=1\r\n", ".x.y=2\r\n.x.z=3\r\n",
                  "U : new : .x.z=3\n", ".x.y=1\r\n.x.z=3\r\n"},
        MergeCase{"PFKeyIsAPlainValue", "V.PFKey=a b c d e f\r\n", "V.PFKey=x\r\n", "", ""},
        MergeCase{"OtherBytesAreJustBytes", "G.k=\0\x81\r\n"s, "G.j=\x82\xa0\0\r\nG.k=x\r\n"s,
                  "U : new : G.j=\x82\xa0\0\n"s, "G.k=\0\x81\r\nG.j=\x82\xa0\0\r\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Merge, KeepsOrderInLargeGroups) {
    // The item index must stay valid while a large group grows behind it.
    std::string user, standard;
    for (int i = 0; i < 2000; ++i) {
        user += "G.k" + std::to_string(i * 2) + "=u\r\n";
        standard += "G.k" + std::to_string(i) + "=s\r\n";
        standard += "N" + std::to_string(i) + ".k=1\r\n";
    }
    MergeList u = groups_of(user);
    MergeList s = groups_of(standard);
    StringReport report;
    ASSERT_TRUE(merge_groups(u, s, "U", report));
    EXPECT_EQ(u.groups.size(), 2001u);
    ASSERT_EQ(u.groups[0].items.size(), 3000u);
    EXPECT_EQ(u.groups[0].items[1999].line, "G.k3998=u");
    EXPECT_EQ(u.groups[0].items[2000].line, "G.k1=s");
    EXPECT_EQ(u.groups[0].items[2999].line, "G.k1999=s");
    EXPECT_EQ(u.groups[2000].name, "N1999");
}

}  // namespace
}  // namespace zk
