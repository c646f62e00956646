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

// A word that starts with "-" is an option's own when it is attached with "=", or stands
// behind a "--" right behind the option; a word option takes the next word whatever it is.
TEST(ProgramOptions, AnOptionsWordMayStartWithADash) {
    const std::vector<OwnOption> own = {{"--set", {}, OwnOption::Takes::word},
                                        {"--list", {}, OwnOption::Takes::plain_word_if_any}};
    struct WordCase {
        std::vector<const char*> argv;
        std::optional<std::string> word;
        std::vector<std::string> words;
        std::string usage_error = "";
    };
    const WordCase cases[] = {
        {{"ZKCUSTOM", "--list=-x"}, "-x", {}},
        {{"ZKCUSTOM", "--list", "--", "-x", "P"}, "-x", {"P"}},
        {{"ZKCUSTOM", "--list", "P"}, "P", {}},
        {{"ZKCUSTOM", "--list", "-x"}, std::nullopt, {}, "unknown option \"-x\""},
        {{"ZKCUSTOM", "--list", "--"}, std::nullopt, {}},
        {{"ZKCUSTOM", "--set", "-x.y=1"}, "-x.y=1", {}},
        {{"ZKCUSTOM", "--set", "--", "-x.y=1", "--set"}, "-x.y=1", {"--set"}},
        {{"ZKCUSTOM", "--set=-x.y=1", "--", "P"}, "-x.y=1", {"P"}},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        const ProgramOptions options =
            read_program_options(static_cast<int>(c.argv.size()), c.argv.data(), own);
        ASSERT_EQ(options.given.size(), 1u);
        EXPECT_EQ(options.given[0].word, c.word);
        EXPECT_EQ(options.words, c.words);
        EXPECT_EQ(options.usage_error, c.usage_error);
    }
}

}  // namespace
}  // namespace zk
