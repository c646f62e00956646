// The programs' command line as it is read: --folder takes the next word, whatever it
// looks like, the last --folder counts, and "--" ends the options. What each program
// answers to its command line is tested on the built programs (testing/program_options_test.cpp).
#include "terminal/program_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zk {
namespace {

TEST(ProgramOptions, TheFolderOptionTakesTheNextWordAndTheLastOneCounts) {
    struct FolderCase {
        std::vector<const char*> argv;
        std::optional<std::string> folder;
        std::vector<std::string> words;
    };
    const FolderCase cases[] = {
        {{"ZKSETUP", "--folder", "a", "--folder=b", "P"}, "b", {"P"}},
        {{"ZKSETUP", "--folder", "-h"}, "-h", {}},
        {{"ZKSETUP", "M", "--", "--folder", "x"}, std::nullopt, {"M", "--folder", "x"}},
    };
    for (const FolderCase& c : cases) {
        const ProgramOptions options =
            read_program_options(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(options.folder, c.folder);
        EXPECT_EQ(options.words, c.words);
        EXPECT_EQ(options.info, InfoRequest::none);
        EXPECT_EQ(options.usage_error, "");
    }
}

}  // namespace
}  // namespace zk
