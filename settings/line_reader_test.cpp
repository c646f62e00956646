#include "settings/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/scratch_files.h"

namespace zk {
namespace {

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

// The flag tells whether the text ended behind a LF, so it is true for an empty text and false
// when 1Ah cuts a line short. The NUL case gives its length, 7 bytes, because a plain literal
// would stop at the NUL.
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
    // Needs a name of its own, since the reader keeps only a reference to its handler.
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    LineReader reader(collect);
    // The result of feed() can be ignored: once 1Ah has been seen, further bytes are passed over.
    for (char byte : c.raw)
        reader.feed(std::string_view(&byte, 1));
    EXPECT_EQ(reader.finish(), c.last_line_ended);
    EXPECT_EQ(lines, c.lines);
}

TEST(TextSplit, ReadsLongLinesWhole) {
    std::string line = "G.k=" + std::string(5000, 'x');
    SettingsLines got = split_settings_text(line + "\r\nG.j=1\r\n");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0], line);
}

TEST(FileLines, AreVisitedAcrossReadsAndStopAtCtrlZ) {
    ScratchDirectory dir("line_reader_test");
    const std::string path = (dir.path() / "ZK.DEF").string();
    std::string long_line = "G.k=" + std::string(200000, 'v');
    std::ofstream(path, std::ios::binary) << "A.x=1\r\n"
                                          << long_line << "\r\nB.y=2\x1a\r\nC.z=3\r\n";
    std::vector<std::string> lines;
    auto file = open_settings_file(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(
        read_lines_from(file->fd.get(), [&](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_EQ(lines, (std::vector<std::string>{"A.x=1", long_line, "B.y=2"}));
    auto missing = open_settings_file("/nonexistent/ZK.DEF");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              std::string("Can't open /nonexistent/ZK.DEF: ") + std::strerror(ENOENT));
}

}  // namespace
}  // namespace zk
