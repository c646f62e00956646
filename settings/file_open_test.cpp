#include "settings/file_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "settings/line_reader.h"

namespace zk {
namespace {

TEST(ReadSettingsFile, FailsForMissingFilesDirectoriesAndFifos) {
    EXPECT_FALSE(read_settings_file("/nonexistent/ZK.DEF"));
    EXPECT_FALSE(read_settings_file("/tmp"));
    std::string fifo = ::testing::TempDir() + "file_open_test.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_settings_file(fifo));
    ::unlink(fifo.c_str());
}

TEST(ReadSettingsFile, ReadsEveryByte) {
    std::string path = ::testing::TempDir() + "file_open_test.txt";
    std::string bytes("A.x=1\r\n\x1a\0tail", 12);
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(read_settings_file(path).value_or("<missing>"), bytes);
    auto content = read_settings_file(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(split_settings_text(*content).lines, std::vector<std::string>{"A.x=1"});
}

}  // namespace
}  // namespace zk
