#include "settings/file_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "settings/line_reader.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

TEST(ReadSettingsFile, FailsForMissingFilesDirectoriesAndFifos) {
    EXPECT_FALSE(read_settings_file("/nonexistent/ZK.DEF"));
    EXPECT_FALSE(read_settings_file("/tmp"));
    ScratchDirectory dir("file_open_test");
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_settings_file(fifo));
}

struct UnreadableCase {
    const char* name;
    std::string path;
    std::string reason;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class Unreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(Unreadable, SaysWhy) {
    const auto read = read_settings_file(GetParam().path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, FileError::Kind::cannot_open);
    EXPECT_EQ(read.error().headline(), "Can't open " + GetParam().path);
    EXPECT_EQ(read.error().reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unreadable,
    ::testing::Values(UnreadableCase{"Missing", "/nonexistent/ZK.DEF", std::strerror(ENOENT)},
                      UnreadableCase{"AFolder", "/tmp", std::strerror(EISDIR)},
                      UnreadableCase{"ADevice", "/dev/null", "not a regular file"},
                      UnreadableCase{"APathTooLong", "/tmp/" + std::string(5000, 'x'),
                                     std::strerror(ENAMETOOLONG)},
                      UnreadableCase{"AFileAsAFolder", "/dev/null/ZK.DEF", std::strerror(ENOTDIR)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SizeInWords, NamesTheLargestUnit) {
    EXPECT_EQ(size_in_words(512), "512 bytes");
    EXPECT_EQ(size_in_words(1536), "1.5 KiB");
    EXPECT_EQ(size_in_words(std::uint64_t{8} << 30), "8.0 GiB");
}

TEST(ReadSettingsFile, ReadsEveryByte) {
    ScratchDirectory dir("file_open_test");
    const std::string path = (dir.path() / "ZK.DEF").string();
    std::string bytes("A.x=1\r\n\x1a\0tail", 12);
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(read_settings_file(path).value_or("<missing>"), bytes);
    auto content = read_settings_file(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(split_settings_text(*content).lines, std::vector<std::string>{"A.x=1"});
}

}  // namespace
}  // namespace zk
