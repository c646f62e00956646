#include "setup/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "settings/line_reader.h"
#include "setup/merge_standard.h"
#include "terminal/encoding.h"
#include "testing/scratch_files.h"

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

class MergeRules : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeRules, AddsWhatTheUserLacksInOrder) {
    const MergeCase& c = GetParam();
    Merge merge(c.user, c.standard);
    StringReport report;
    bool any_new = merge.run("U", report);
    EXPECT_EQ(report.out, c.report);
    EXPECT_EQ(any_new, !c.result.empty());
    if (any_new) {
        EXPECT_EQ(merge.text(), c.result);
    }
}

const MergeCase merge_cases[] = {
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
    MergeCase{"CaseMakesAnotherGroup", "hi.Beep=YES\r\n", "Hi.Beep=NO\r\n", "U : new : Hi group\n",
              "hi.Beep=YES\r\nHi.Beep=NO\r\n"},
    MergeCase{"CaseMakesAnotherKey", "G.color=RED\r\n", "G.Color=WHITE\r\n",
              "U : new : G.Color=WHITE\n", "G.color=RED\r\nG.Color=WHITE\r\n"},
    MergeCase{"EmptyUserFileTakesEveryGroupTogether", "", "A.x=1\r\nB.y=2\r\nA.z=3\r\n",
              "U : new : A group\nU : new : B group\n", "A.x=1\r\nA.z=3\r\nB.y=2\r\n"},
    MergeCase{"NewGroupsBehindTheUsersInStandardOrder", "B.y=2\r\n", "C.z=3\r\nB.q=1\r\nA.x=1\r\n",
              "U : new : C group\nU : new : B.q=1\nU : new : A group\n",
              "B.y=2\r\nB.q=1\r\nC.z=3\r\nA.x=1\r\n"},
    MergeCase{"SpacesBelongToTheKey", "Hi.Beep =YES\r\n", "Hi.Beep=NO\r\n",
              "U : new : Hi.Beep=NO\n", "Hi.Beep =YES\r\nHi.Beep=NO\r\n"},
    MergeCase{"UsersLinesKeepTheirBytes", "G.k=v\nG.x\r\n", "G.k=w\r\nN.n=1", "U : new : N group\n",
              "G.k=v\r\nG.x\r\nN.n=1\r\n"},
    MergeCase{"LinesBehindAnLfAloneAreTidiedToo", "A.x=1\r\nA.y=2\r\nB.z=3\nA.w=4\r\n",
              "B.q=5\r\nA.v=6\r\n", "U : new : B.q=5\nU : new : A.v=6\n",
              "A.x=1\r\nA.y=2\r\nA.w=4\r\nA.v=6\r\nB.z=3\r\nB.q=5\r\n"},
    MergeCase{"NothingBehindCtrlZOrInAFinalCrCounts",
              "A.x=1\r\n\x1a"
              "B.y=2\r\n",
              "A.y=2\r\n\r", "U : new : A.y=2\n", "A.x=1\r\nA.y=2\r\n"},
    // Lines outside the format: a line without "=" is matched by its whole key, one
    // without a "." behind its first byte is a group of its own, matched as a whole.
    MergeCase{"LineWithoutEqualsMatchesItsKey", "G.flag\r\n", "G.flag=1\r\nG.new\r\n",
              "U : new : G.new\n", "G.flag\r\nG.new\r\n"},
    MergeCase{"BareLineIsAGroupOfItsOwn", "NoDot=1\r\n", "NoDot=1\r\nNoDot=2\r\n",
              "U : new : NoDot=2 group\n", "NoDot=1\r\nNoDot=2\r\n"},
    MergeCase{"BareLineAndEmptyKeyDiffer", "X.=1\r\n", "X\r\n", "U : new : X\n", "X.=1\r\nX\r\n"},
    // A "." key without "=" is the key with the empty value, as with "=" and nothing
    // behind it.
    MergeCase{"DotKeyWithoutEqualsHasTheEmptyValue", "G..k\r\n", "G..k\r\nG..k=\r\n", "", ""},
    MergeCase{"DotKeyWithEmptyValueMatchesOneWithoutEquals", "Menu..Sep=\r\n", "Menu..Sep\r\n", "",
              ""},
    MergeCase{"DotKeyWithoutEqualsDiffersFromAValue", "G..k\r\n", "G..k=v\r\n",
              "U : new : G..k=v\n", "G..k\r\nG..k=v\r\n"},
    // An empty line holds no setting: the standard file's are never added; the user's
    // stay.
    MergeCase{"EmptyStandardLinesAreNeverAdded", "A.x=1\r\n", "\r\nA.x=2\r\n\r\nB.y=1\r\n",
              "U : new : B group\n", "A.x=1\r\nB.y=1\r\n"},
    MergeCase{"EmptyStandardLinesAloneAddNothing", "A.x=1\r\n", "\r\n\r\n", "", ""},
    MergeCase{"EmptyUserLinesStay", "A.x=1\r\n\r\n", "\r\nA.y=1\r\n", "U : new : A.y=1\n",
              "A.x=1\r\nA.y=1\r\n\r\n"},
    MergeCase{"LeadingDotBelongsToTheGroup", ".x.y=1\r\n", ".x.y=2\r\n.x.z=3\r\n",
              "U : new : .x.z=3\n", ".x.y=1\r\n.x.z=3\r\n"},
    MergeCase{"PFKeyIsAPlainValue", "V.PFKey=a b c d e f\r\n", "V.PFKey=x\r\n", "", ""},
    MergeCase{"OtherBytesAreJustBytes", "G.k=\0\x81\r\n"s, "G.j=\x82\xa0\0\r\nG.k=x\r\n"s,
              "U : new : G.j=\x82\xa0\0\n"s, "G.k=\0\x81\r\nG.j=\x82\xa0\0\r\n"s},
};

std::string case_name(const ::testing::TestParamInfo<MergeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeRules, ::testing::ValuesIn(merge_cases), case_name);

// The same merges on files, as a dry run and then for real: the dry run's report is the
// real one's but for the word that says nothing was written, and it changes no file.
class DryRun : public ::testing::TestWithParam<MergeCase> {};

TEST_P(DryRun, ReportsWhatTheRealRunDoesAndWritesNothing) {
    const MergeCase& c = GetParam();
    ScratchDirectory scratch("dry_run");
    const std::string user = (scratch.path() / "ZK.DEF").string();
    const std::string standard = (scratch.path() / "ZK_DEF.STD").string();
    write_file(user, c.user);
    write_file(standard, c.standard);
    const auto before = directory_contents(scratch.path());
    StringReport dry;
    const bool dry_ok = merge_standard(standard, user, dry, {}, MergeMode::dry_run).done;
    EXPECT_EQ(directory_contents(scratch.path()), before);
    StringReport real;
    const bool real_ok = merge_standard(standard, user, real).done;
    EXPECT_EQ(dry_ok, real_ok);
    std::string expected = real.out;
    if (const auto updated = expected.rfind(" : updated\n"); updated != std::string::npos)
        expected.replace(updated, 11, " : would be updated\n");
    EXPECT_EQ(dry.out, expected);
    EXPECT_EQ(dry.errors, real.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, DryRun, ::testing::ValuesIn(merge_cases), case_name);

TEST(DryRun, OfAMissingFileSaysItWouldBeCopied) {
    ScratchDirectory scratch("dry_run");
    const std::string user = (scratch.path() / "ZK.DEF").string();
    write_file(scratch.path() / "ZK_DEF.STD", "A.x=1\r\n");
    StringReport report;
    EXPECT_TRUE(merge_standard((scratch.path() / "ZK_DEF.STD").string(), user, report, {},
                               MergeMode::dry_run));
    EXPECT_EQ(report.out, user + " : would be copied\n");
    EXPECT_EQ(directory_contents(scratch.path()).size(), 1u);
}

// A long new line goes to the report in pieces, tidied of its CRs, each piece of whole
// characters (a double-byte character never cut between its bytes), and written whole.
TEST(Merge, ALongLineIsReportedInPiecesOfWholeCharacters) {
    class PieceReport : public StringReport {
      public:
        void append_shown(std::string& text, std::string_view cp932) const override {
            for (std::size_t at = 0; at < cp932.size(); at += sjis_char_length(cp932, at)) {
                if (at + 1 == cp932.size() && is_sjis_lead_byte(cp932[at]))
                    ++cut_characters;
            }
            text += cp932;
        }
        mutable int cut_characters = 0;
    };
    // "メ" again and again behind one ASCII byte, so that pieces end in every place, and a CR
    // now and then.
    std::string value = "x";
    for (int i = 0; value.size() < 300000; ++i)
        value += i % 997 == 0 ? "\r\x83\x81" : "\x83\x81";
    std::string tidied;
    std::remove_copy(value.begin(), value.end(), std::back_inserter(tidied), '\r');
    Merge merge("A.x=1\r\n", "A.y=" + value + "\r\n");
    PieceReport report;
    ASSERT_TRUE(merge.run("U", report));
    EXPECT_EQ(report.cut_characters, 0);
    EXPECT_TRUE(report.out == "U : new : A.y=" + tidied + "\n") << report.out.size();
    EXPECT_TRUE(merge.text() == "A.x=1\r\nA.y=" + tidied + "\r\n");
}

TEST(Merge, KeepsOrderInLargeGroups) {
    // Large groups are matched through a hash set; the order must stay the files'.
    std::string user, standard;
    for (int i = 0; i < 2000; ++i) {
        user += "G.k" + std::to_string(i * 2) + "=u\r\n";
        standard += "G.k" + std::to_string(i) + "=s\r\n";
        standard += "N" + std::to_string(i) + ".k=1\r\n";
    }
    Merge merge(user, standard);
    StringReport report;
    ASSERT_TRUE(merge.run("U", report));
    EXPECT_EQ(merge.group_count(), 2001u);
    const std::vector<std::string> lines = split_settings_text(merge.text()).lines;
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_EQ(lines[1999], "G.k3998=u");
    EXPECT_EQ(lines[2000], "G.k1=s");
    EXPECT_EQ(lines[2999], "G.k1999=s");
    EXPECT_EQ(lines[3000], "N0.k=1");
    EXPECT_EQ(lines[4999], "N1999.k=1");
}

TEST(Merge, ScatteredGroupsAndStrayCrsComeOutGatheredWithCrLf) {
    Merge merge("A.x=1\nB.y=2\r\nA.\rz=3\r\r\n", "C.c=1\rd\r\nA.w=4");
    StringReport report;
    ASSERT_TRUE(merge.run("U", report));
    EXPECT_EQ(report.out, "U : new : C group\nU : new : A.w=4\n");
    EXPECT_EQ(merge.text(), "A.x=1\r\nA.z=3\r\nA.w=4\r\nB.y=2\r\nC.c=1d\r\n");
}

// Large groups are matched through tables, also when the user's group is small and the
// standard group brings many new keys; chunks of groups are matched on several threads.
// Either way the report and the file are the ones of a plain walk in the files' order.
TEST(Merge, TablesAndThreadsGiveTheFilesOrder) {
    std::string user, standard, expected_report, expected_tail;
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0)
            user += "Big..Item=" + std::to_string(i) + "\r\n";
        standard += "Big..Item=" + std::to_string(i) + "\r\n";
        if (i % 3 != 0) {
            expected_report += "U : new : Big..Item=" + std::to_string(i) + "\n";
            expected_tail += "Big..Item=" + std::to_string(i) + "\r\n";
        }
    }
    standard += "Big..Item=1\r\n";  // a second time: added once
    user += "Few.k=1\r\n";
    for (int i = 0; i < 100; ++i)
        standard += "Few.k" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    const std::string wanted = user.substr(0, user.find("Few")) + expected_tail;

    auto merged = [&](unsigned threads, std::string& report_out) {
        Merge merge(std::make_unique<MergeFile>(user), std::make_unique<MergeFile>(standard),
                    threads);
        StringReport report;
        EXPECT_TRUE(merge.run("U", report));
        report_out = report.out;
        return merge.text();
    };
    std::string one_report, four_report;
    const std::string one = merged(1, one_report);
    EXPECT_EQ(one.substr(0, wanted.size()), wanted);
    EXPECT_EQ(one_report.substr(0, expected_report.size()), expected_report);
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 100 + 300 + 1);

    // Many groups, so that each of four threads matches chunks of them.
    std::string many_user, many_standard;
    for (int g = 0; g < 2000; ++g) {
        const std::string name = "G" + std::to_string(g);
        if (g % 5 != 0)
            many_user += name + ".a=1\r\n" + name + "..i=x\r\n";
        many_standard += name + ".a=2\r\n" + name + ".b=3\r\n" + name + "..i=y\r\n";
    }
    user = many_user;
    standard = many_standard;
    EXPECT_EQ(merged(4, four_report), merged(1, one_report));
    EXPECT_EQ(four_report, one_report);
    EXPECT_NE(one_report.find("U : new : G5 group\n"), std::string::npos);
}

}  // namespace
}  // namespace zk
