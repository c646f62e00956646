#include "customizer/scripted.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "terminal/encoding.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

using Kind = ScriptRequest::Kind;

// These helpers fill the structs by position, so they depend on the field order of ScriptRequest
// (kind, item, list_group, edits) and of Edit (set, text).
ScriptRequest get(std::string item) {
    return {Kind::get, std::move(item), std::nullopt, {}};
}
// Without an argument the group stays nullopt, which asks for the group names instead of the lines
// of one group.
ScriptRequest list(std::optional<std::string> group = std::nullopt) {
    return {Kind::list, {}, std::move(group), {}};
}
ScriptRequest edits(std::vector<ScriptRequest::Edit> e) {
    return {Kind::edit, {}, std::nullopt, std::move(e)};
}
// The text is passed on unsplit, so a case can also hand in a malformed one such as "Hi.Color".
ScriptRequest::Edit set(std::string text) {
    return {true, std::move(text)};
}
ScriptRequest::Edit unset(std::string text) {
    return {false, std::move(text)};
}

// A menu named in Shift-JIS (メニュー), a repeated "." key, and a line without "=".
const std::string fixture = sjis("メニュー") + ".Title=" + sjis("編集") +
                            "\r\nHi.Color=WHITE\r\nMenu..Item=Edit\r\nHi.Beep=YES\r\n"
                            "Menu..Item=Copy\r\nMenu.bare\r\n";

struct ScriptCase {
    const char* name;
    ScriptRequest request;
    ExitStatus status;
    std::string out;
    std::string err;     // one message a line, after "ZKCUSTOM: "; PATH stands for the path
    std::string result;  // the file afterwards; empty: as before, and not written
    std::string before = fixture;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

// A name or value with a control byte is refused whole, shown in ^ notation.
ScriptCase refused_control(const char* name, ScriptRequest::Edit edit, const std::string& shown) {
    return {name, {Kind::edit, {}, std::nullopt, {std::move(edit)}}, ExitStatus::failed,
            "",   "a control character in '" + shown + "'",          ""};
}

class Scripted : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripted, AnswersOrChangesTheFileByteForByte) {
    const ScriptCase& c = GetParam();
    ScratchDirectory scratch("scripted");
    const fs::path file = scratch.path() / "ZK.DEF";
    write_file(file, c.before);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const ExitStatus status = run_script(c.request, file.string(), {out, err, "UTF-8"});
    auto text_of = [](std::FILE* f) {
        std::string text;
        std::rewind(f);
        for (int ch; (ch = std::fgetc(f)) != EOF;)
            text += static_cast<char>(ch);
        std::fclose(f);
        return text;
    };
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text_of(out), c.out);
    std::string expected_err;
    for (std::size_t at = 0; at < c.err.size();) {
        const std::size_t end = std::min(c.err.find('\n', at), c.err.size());
        expected_err += "ZKCUSTOM: " + c.err.substr(at, end - at) + "\n";
        at = end + 1;
    }
    for (std::size_t at; (at = expected_err.find("PATH")) != std::string::npos;)
        expected_err.replace(at, 4, file.string());
    EXPECT_EQ(text_of(err), expected_err);
    EXPECT_EQ(file_bytes(file), c.result.empty() ? c.before : c.result);
    EXPECT_EQ(directory_contents(scratch.path()).size(), 1u);
    if (c.result.empty()) {
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written";
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the file was written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scripted,
    ::testing::Values(
        ScriptCase{"GetAValue", get("Hi.Beep"), ExitStatus::ok, "YES\n", "", ""},
        ScriptCase{"GetEveryValueOfADotKey", get("Menu..Item"), ExitStatus::ok, "Edit\nCopy\n", "",
                   ""},
        ScriptCase{"GetAShiftJisNameGivenInUtf8", get("メニュー.Title"), ExitStatus::ok, "編集\n",
                   "", ""},
        ScriptCase{"GetAMissingKey", get("Hi.Mouse"), ExitStatus::failed, "",
                   "no item Hi.Mouse in PATH", ""},
        ScriptCase{"GetAMissingGroup", get("Nope.k"), ExitStatus::failed, "",
                   "no group Nope in PATH", ""},
        ScriptCase{"GetWithoutAKey", get("Hi"), ExitStatus::usage, "",
                   "\"--get\" needs GROUP.KEY, not \"Hi\"", ""},
        ScriptCase{"ListTheGroups", list(), ExitStatus::ok, "メニュー\nHi\nMenu\n", "", ""},
        // A line without a "." behind its first byte holds no item: it is no group to list.
        ScriptCase{"ListNoGroupThatHoldsNoItem", list(), ExitStatus::ok, "A\nMenu\n", "", "",
                   "A.x=1\r\nNoDot\r\n.y=2\r\nMenu.k=v\r\nA\r\n"},
        ScriptCase{"ListAGroupsLines", list("Menu"), ExitStatus::ok,
                   ".Item=Edit\n.Item=Copy\nbare=\n", "", ""},
        ScriptCase{"ListAGroupWithADot", list("Me.nu"), ExitStatus::failed, "",
                   "a group name cannot hold \".\": Me.nu", ""},
        ScriptCase{"SetAValueInPlace", edits({set("Hi.Color=RED")}), ExitStatus::ok, "", "",
                   sjis("メニュー") + ".Title=" + sjis("編集") +
                       "\r\nHi.Color=RED\r\nMenu..Item=Edit\r\nHi.Beep=YES\r\n"
                       "Menu..Item=Copy\r\nMenu.bare\r\n"},
        ScriptCase{"SetANewItemBehindTheGroup", edits({set("Hi.Mouse=YES-R")}), ExitStatus::ok, "",
                   "",
                   fixture.substr(0, fixture.find("Menu..Item=Copy")) +
                       "Hi.Mouse=YES-R\r\nMenu..Item=Copy\r\nMenu.bare\r\n"},
        ScriptCase{"SetANewGroupAtTheEnd", edits({set("新.k=a=b")}), ExitStatus::ok, "", "",
                   fixture + sjis("新") + ".k=a=b\r\n"},
        ScriptCase{"SetADotKeyThatIsThere", edits({set("Menu..Item=Copy")}), ExitStatus::ok, "", "",
                   ""},
        ScriptCase{"SetACharacterCodePage932Lacks", edits({set("Hi.Color=😀")}), ExitStatus::failed,
                   "", "code page 932 has no character \"😀\" (in Hi.Color=😀)", ""},
        ScriptCase{"SetBytesThatAreNoUtf8", edits({set("Hi.Color=\x83\x81x")}), ExitStatus::failed,
                   "", "not valid UTF-8 in the locale's character set: 'Hi.Color=\\x83\\x81x'", ""},
        ScriptCase{"SetWithoutAValue", edits({set("Hi.Color")}), ExitStatus::usage, "",
                   "\"--set\" needs GROUP.KEY=VALUE, not \"Hi.Color\"", ""},
        refused_control("AnEndOfFileByteInAValue", set("Hi.Color=x\x1ay"), "Hi.Color=x^Zy"),
        refused_control("ALineFeedThatWouldMakeAGroup", set("Hi.Color=x\ny.z=evil"),
                        "Hi.Color=x^Jy.z=evil"),
        refused_control("ALineFeedInAGroup", set("Hi\n.Color=1"), "Hi^J.Color=1"),
        refused_control("ACarriageReturn", set("Hi.Color=x\r"), "Hi.Color=x^M"),
        refused_control("ATab", set("Hi.Co\tlor=x"), "Hi.Co^Ilor=x"),
        refused_control("AnEscape", set("Hi.Color=\x1b[2J"), "Hi.Color=^[[2J"),
        refused_control("ADelete", set("Hi.Color=\x7f"), "Hi.Color=^?"),
        refused_control("AnUnset",
                        unset("Hi.Be\x01"
                              "ep"),
                        "Hi.Be^Aep"),
        ScriptCase{"UnsetEveryLineOfAKey", edits({unset("Menu..Item")}), ExitStatus::ok, "", "",
                   sjis("メニュー") + ".Title=" + sjis("編集") +
                       "\r\nHi.Color=WHITE\r\nHi.Beep=YES\r\nMenu.bare\r\n"},
        ScriptCase{"UnsetAKeyWithEquals", edits({unset("Hi.a=b")}), ExitStatus::failed, "",
                   "a key cannot hold \"=\": Hi.a=b", ""},
        // The changes of one command go together or not at all; each failure is said.
        ScriptCase{"AMissingKeyStopsEveryChange", edits({set("Hi.Beep=NO"), unset("Hi.Mouse")}),
                   ExitStatus::failed, "", "no item Hi.Mouse in PATH", ""},
        ScriptCase{"EveryFailureIsSaid",
                   edits({unset("Hi.Nope"), set("Hi.Color=\t"), set("Hi.Beep=NO"),
                          set("Hi.Color=😀"), unset("Hi.Gone")}),
                   ExitStatus::failed, "",
                   "a control character in 'Hi.Color=^I'\n"
                   "code page 932 has no character \"😀\" (in Hi.Color=😀)\n"
                   "no item Hi.Nope in PATH\nno item Hi.Gone in PATH",
                   ""},
        // Changes that leave every byte as it was write nothing, whatever the line ends.
        ScriptCase{"ChangesThatLeaveTheBytesWriteNothing",
                   edits({set("Hi.Color=WHITE"), set("Hi.New=1"), unset("Hi.New"), set("New.k=v"),
                          unset("New.k")}),
                   ExitStatus::ok, "", "", ""},
        ScriptCase{"ChangesThatLeaveTheBytesOfLfLinesWriteNothing",
                   edits({set("A.a=1"), set("A.b=2"), unset("A.b"), set("B.k=v"), unset("B.k")}),
                   ExitStatus::ok, "", "", "", "A.a=1\nA.c\nZ.z=9"},
        // What the set does not change keeps its bytes: LF alone, CRs, the tail behind a 1Ah.
        ScriptCase{"EveryOtherByteStays", edits({set("Hi.Color=RED"), set("A.z=3")}),
                   ExitStatus::ok, "", "",
                   "A.x=1\nA.z=3\r\nB.y=2\r\r\nHi.Color=RED\r\n\x1a"
                   "tail\r",
                   "A.x=1\nB.y=2\r\r\nHi.Color=WH\rITE\r\n\x1a"
                   "tail\r"},
        ScriptCase{"SeveralChangesInOneSave",
                   edits({set("Hi.Beep=NO"), unset("Menu.bare"), set("Hi.Beep=OFF")}),
                   ExitStatus::ok, "", "",
                   sjis("メニュー") + ".Title=" + sjis("編集") +
                       "\r\nHi.Color=WHITE\r\nMenu..Item=Edit\r\nHi.Beep=OFF\r\n"
                       "Menu..Item=Copy\r\n"},
        ScriptCase{"ARefusedChangeStopsThemAll", edits({set("Hi.Beep=NO"), set("Hi.Color=😀")}),
                   ExitStatus::failed, "", "code page 932 has no character \"😀\" (in Hi.Color=😀)",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no character set the name is given in the file's own Shift-JIS bytes, and the value comes
// back in the same bytes.
TEST(Scripted, AnswersBytesAsTheyAreWithoutACharacterSet) {
    ScratchDirectory scratch("scripted");
    const fs::path file = scratch.path() / "ZK.DEF";
    write_file(file, fixture);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(run_script(get(sjis("メニュー") + ".Title"), file.string(), {out, stderr, {}}),
              ExitStatus::ok);
    std::rewind(out);
    // The value is 4 bytes in Shift-JIS; with the newline, which fgets keeps, and the final NUL it
    // fits into 16.
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::fclose(out);
    EXPECT_EQ(std::string(line), sjis("編集") + "\n");
}

// The directory is missing as well as the file; a set must then fail and not create the file.
TEST(Scripted, AMissingFileIsAFailure) {
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(run_script(edits({set("A.k=v")}), "/nonexistent/ZK.DEF", {stdout, err, "UTF-8"}),
              ExitStatus::failed);
    std::fclose(err);
    EXPECT_FALSE(fs::exists("/nonexistent/ZK.DEF"));
}

}  // namespace
}  // namespace zk
