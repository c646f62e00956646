#include "settings/line_format.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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
    KeyValue kv = key_value_of(c.line, group_prefix(group).size());
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(kv.key, c.key);
    EXPECT_EQ(kv.value, c.value);
}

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

struct TextCase {
    const char* name;
    std::string raw;
    std::vector<std::string> lines;
    bool last_line_ended;
};

class TextSplit : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextSplit, GivesTheLines) {
    const TextCase& c = GetParam();
    SettingsLines got = split_settings_text(c.raw);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.last_line_ended, c.last_line_ended);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TextSplit,
    ::testing::Values(
        TextCase{"CrLf", "A.x=1\r\nB.y=2\r\n", {"A.x=1", "B.y=2"}, true},
        TextCase{"LastLineWithoutLf", "A.x=1\r\nB.y=2", {"A.x=1", "B.y=2"}, false},
        TextCase{"CrAnywhere", "A.\rx=1\r\r\n", {"A.x=1"}, true},
        TextCase{"CrOnlyEndsNoLine", "A.x=1\rB.y=2\r", {"A.x=1B.y=2"}, false},
        TextCase{"CtrlZEndsTheFile", "A.x=1\r\nB.y\x1a=2\r\nC.z=3\r\n", {"A.x=1", "B.y"}, false},
        TextCase{"Empty", "", {}, true}, TextCase{"EmptyLines", "\r\n\n", {"", ""}, true},
        TextCase{"NulKept", std::string("A.x=\0y\n", 7), {std::string("A.x=\0y", 6)}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same lines when the bytes arrive in pieces of one byte, as when a file is read piece
// by piece and a CR LF pair or a line falls across two reads.
TEST_P(TextSplit, GivesTheSameLinesFedByteByByte) {
    const TextCase& c = GetParam();
    std::vector<std::string> lines;
    LineSplitter splitter(
        [](void* to, std::string_view line) {
            static_cast<std::vector<std::string>*>(to)->emplace_back(line);
        },
        &lines);
    for (char byte : c.raw)
        splitter.feed(std::string_view(&byte, 1));
    EXPECT_EQ(splitter.finish(), c.last_line_ended);
    EXPECT_EQ(lines, c.lines);
}

TEST(TextSplit, ReadsLongLinesWhole) {
    std::string line = "G.k=" + std::string(5000, 'x');
    SettingsLines got = split_settings_text(line + "\r\nG.j=1\r\n");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0], line);
}

TEST(ReadWholeFile, FailsForMissingFilesDirectoriesAndFifos) {
    EXPECT_FALSE(read_settings_file("/nonexistent/ZK.DEF"));
    EXPECT_FALSE(read_settings_file("/tmp"));
    std::string fifo = ::testing::TempDir() + "line_format_test.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_settings_file(fifo));
    ::unlink(fifo.c_str());
}

TEST(FileLines, AreVisitedAcrossReadsAndStopAtCtrlZ) {
    std::string path = ::testing::TempDir() + "line_format_lines.txt";
    std::string long_line = "G.k=" + std::string(200000, 'v');
    std::ofstream(path, std::ios::binary) << "A.x=1\r\n"
                                          << long_line << "\r\nB.y=2\x1a\r\nC.z=3\r\n";
    std::vector<std::string> lines;
    EXPECT_TRUE(
        for_each_line_of_file(path, [&](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"A.x=1", long_line, "B.y=2"}));
    auto missing = for_each_line_of_file("/nonexistent/ZK.DEF", [](std::string_view) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Can't open /nonexistent/ZK.DEF");
}

TEST(ReadWholeFile, ReadsEveryByte) {
    std::string path = ::testing::TempDir() + "line_format_test.txt";
    std::string bytes("A.x=1\r\n\x1a\0tail", 12);
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(read_settings_file(path).value_or("<missing>"), bytes);
    auto lines = read_settings_lines(path);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->lines, std::vector<std::string>{"A.x=1"});
}

}  // namespace
}  // namespace zk
