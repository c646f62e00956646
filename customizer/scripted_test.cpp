/*
 * Runs run_script on a small settings file in a scratch directory and compares what it leaves
 * behind: the exit status, what it wrote to its streams and the bytes of the file. A table of
 * cases goes through one parameterized test that writes the same fixture anew for each case, so no
 * case sees the changes of another. Two tests stand outside the table because they need what it
 * has no column for: output without a character set, and a path where no file exists.
 */
#include "customizer/scripted.h"

#include <gtest/gtest.h>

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

// Since an empty result means "as before", a row cannot expect a file that ends up empty.
struct ScriptCase {
    const char* name;
    ScriptRequest request;
    ExitStatus status;
    std::string out;
    std::string err;     // after "ZKCUSTOM: "; PATH stands for the file's path
    std::string result;  // the file afterwards; empty: as before
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

// A menu named in Shift-JIS (メニュー), a repeated "." key, and a line without "=".
const std::string fixture = sjis("メニュー") + ".Title=" + sjis("編集") +
                            "\r\nHi.Color=WHITE\r\nMenu..Item=Edit\r\nHi.Beep=YES\r\n"
                            "Menu..Item=Copy\r\nMenu.bare\r\n";

class Scripted : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripted, AnswersOrChangesTheFileByteForByte) {
    const ScriptCase& c = GetParam();
    ScratchDirectory scratch("scripted");
    const fs::path file = scratch.path() / "ZK.DEF";
    write_file(file, fixture);
    // Temporary files stand in for the two streams; they are deleted when text_of closes them.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const ExitStatus status = run_script(c.request, file.string(), {out, err, "UTF-8"});
    // The rewind is needed twice over: the stream stands behind what was written, and C wants a
    // repositioning between writing and reading. The lambda also closes the stream, so it may be
    // called just once for each.
    auto text_of = [](std::FILE* f) {
        std::string text;
        std::rewind(f);
        // An int, so that EOF stays distinct from a byte FFh.
        for (int ch; (ch = std::fgetc(f)) != EOF;)
            text += static_cast<char>(ch);
        std::fclose(f);
        return text;
    };
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text_of(out), c.out);
    std::string expected_err = c.err.empty() ? "" : "ZKCUSTOM: " + c.err + "\n";
    // The path is known only at run time, so the table holds a mark for it; the first one found is
    // replaced.
    if (const auto at = expected_err.find("PATH"); at != std::string::npos)
        expected_err.replace(at, 4, file.string());
    EXPECT_EQ(text_of(err), expected_err);
    EXPECT_EQ(file_bytes(file), c.result.empty() ? fixture : c.result);
    // The settings file must be alone in the directory; a temporary or backup file left over from
    // the save would make the count 2.
    EXPECT_EQ(directory_contents(scratch.path()).size(), 1u);
}

// A name is split at its first dot, so "Menu..Item" is the key ".Item" of the group Menu, and a
// setting at its first "=", so "k=a=b" stores "a=b". A new item goes behind the last line of its
// group: Hi.Mouse lands after Hi.Beep, between the two Menu lines. Unsetting a missing key still
// saves the other edits, while a character that cannot be encoded stops them all. The lambda at
// the end makes each case's name the test's name, so the names must be unique and without spaces.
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
                   "not an item as GROUP.KEY: Hi", ""},
        ScriptCase{"ListTheGroups", list(), ExitStatus::ok, "メニュー\nHi\nMenu\n", "", ""},
        ScriptCase{"ListAGroupsLines", list("Menu"), ExitStatus::ok,
                   ".Item=Edit\n.Item=Copy\nbare\n", "", ""},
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
        ScriptCase{"SetWithoutAValue", edits({set("Hi.Color")}), ExitStatus::usage, "",
                   "not a setting as GROUP.KEY=VALUE: Hi.Color", ""},
        ScriptCase{"UnsetEveryLineOfAKey", edits({unset("Menu..Item")}), ExitStatus::ok, "", "",
                   sjis("メニュー") + ".Title=" + sjis("編集") +
                       "\r\nHi.Color=WHITE\r\nHi.Beep=YES\r\nMenu.bare\r\n"},
        ScriptCase{"UnsetAKeyWithEquals", edits({unset("Hi.a=b")}), ExitStatus::failed, "",
                   "a key cannot hold \"=\": Hi.a=b", ""},
        ScriptCase{"UnsetAMissingKeyStillSavesTheRest",
                   edits({set("Hi.Beep=NO"), unset("Hi.Mouse")}), ExitStatus::failed, "",
                   "no item Hi.Mouse in PATH",
                   sjis("メニュー") + ".Title=" + sjis("編集") +
                       "\r\nHi.Color=WHITE\r\nMenu..Item=Edit\r\nHi.Beep=NO\r\n"
                       "Menu..Item=Copy\r\nMenu.bare\r\n"},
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
