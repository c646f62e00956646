// The examples of the two manual pages and of ZKCUSTOM's guide's "From scripts", taken from the
// texts themselves and run as a user would run them: in a shell on a terminal, in a home whose
// settings folders are made from the shipped example files, with the built programs on the
// PATH. An example must end with status 0 and write nothing on standard error; one that
// opens ZKCUSTOM's screens must show the file's groups, and it ends on Escape.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/pty_screen.h"
#include "testing/scratch_files.h"
#include "testing/zkcustom_steps.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::PtyScreen;

const fs::path source = ZK_SOURCE_DIR;

struct Example {
    std::string name;  // where it stands: the page and its place there
    std::string text;  // shell lines
};

void PrintTo(const Example& example, std::ostream* os) {
    *os << example.name << ":\n" << example.text;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// roff's escapes that the examples use: \- is a minus, \e a backslash.
std::string unescaped(std::string_view roff) {
    std::string text;
    for (std::size_t at = 0; at < roff.size(); ++at) {
        if (roff[at] == '\\' && at + 1 < roff.size() &&
            (roff[at + 1] == '-' || roff[at + 1] == 'e')) {
            text += roff[at + 1] == '-' ? '-' : '\\';
            ++at;
        } else {
            text += roff[at];
        }
    }
    return text;
}

// The .EX ... .EE blocks of a page's EXAMPLES section.
void add_page_examples(const std::string& page, const fs::path& file,
                       std::vector<Example>& examples) {
    bool in_section = false;
    std::optional<std::string> block;
    int number = 0;
    for (const std::string& line : lines_of(file)) {
        if (line.starts_with(".SH "))
            in_section = line == ".SH EXAMPLES";
        if (!in_section)
            continue;
        if (line == ".EX") {
            block.emplace();
        } else if (line == ".EE" && block) {
            examples.push_back({page + "_" + std::to_string(++number), *block});
            block.reset();
        } else if (block) {
            *block += unescaped(line) + "\n";
        }
    }
}

// The indented blocks of "From scripts" in ZKCUSTOM's guide; the synopsis, with its
// [--folder DIR], is no example.
void add_guide_examples(std::vector<Example>& examples) {
    bool in_section = false;
    std::string block;
    int number = 0;
    auto end_block = [&] {
        if (!block.empty() && block.find("[--folder DIR]") == std::string::npos)
            examples.push_back({"guide_" + std::to_string(++number), block});
        block.clear();
    };
    for (const std::string& line : lines_of(source / "customizer/README.md")) {
        if (line.starts_with("#")) {
            end_block();
            in_section = line == "## From scripts";
            continue;
        }
        if (!in_section)
            continue;
        if (line.starts_with("    "))
            block += line.substr(4) + "\n";
        else if (!line.empty())
            end_block();
    }
    end_block();
}

std::vector<Example> examples() {
    std::vector<Example> found;
    add_page_examples("ZKCUSTOM", source / "customizer/ZKCUSTOM.1.in", found);
    add_page_examples("ZKSETUP", source / "setup/ZKSETUP.1.in", found);
    add_guide_examples(found);
    return found;
}

std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A settings folder as a user has it: the standard files of the release, the user's own
// ZK.DEF and the other kinds copied from their standard files, as ZKSETUP makes them.
void make_settings_folder(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* kind : {"DEF", "PRF", "MNU"}) {
        const std::string standard = std::string("ZK_") + kind + ".STD";
        fs::copy_file(source / "examples" / standard, dir / standard);
    }
    fs::copy_file(source / "examples/user/ZK.DEF", dir / "ZK.DEF");
    fs::copy_file(source / "examples/ZK_PRF.STD", dir / "ZK.PRF");
    fs::copy_file(source / "examples/ZK_MNU.STD", dir / "ZK.MNU");
}

class ManualExamples : public ::testing::TestWithParam<Example> {};

// The paths of the examples stand for the scratch folder's: /home/ holds the user's home
// and another user's, each with its settings folder zk, /usr/bin/ the installed programs,
// and /usr/share/doc/zk-tools/examples/ the shipped example files. In the user's home
// there is a bin folder on the PATH, and ab, a folder of the standard files for AB.
TEST_P(ManualExamples, RunOnTheShippedExampleFiles) {
    ScratchDirectory scratch("manual_examples");
    const fs::path root = scratch.path();
    const fs::path home = root / "home/user";
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::copy_file(ZKCUSTOM_PATH, bin / "ZKCUSTOM");
    fs::copy_file(ZKSETUP_PATH, bin / "ZKSETUP");
    make_settings_folder(home / "zk");
    make_settings_folder(root / "home/other/zk");
    fs::create_directories(home / "bin");
    fs::create_directories(home / "ab");
    for (const char* kind : {"DEF", "PRF", "MNU"}) {
        fs::copy_file(source / "examples" / (std::string("ZK_") + kind + ".STD"),
                      home / "ab" / (std::string("AB_") + kind + ".STD"));
    }

    std::string text = replaced(GetParam().text, "/home/", (root / "home").string() + "/");
    text = replaced(text, "/usr/bin/", bin.string() + "/");
    text =
        replaced(text, "/usr/share/doc/zk-tools/examples/", (source / "examples").string() + "/");
    const fs::path errors = root / "errors";

    harness::Options options;
    options.env = {{"HOME", home.string()},
                   {"PATH", bin.string() + ":" + (home / "bin").string() + ":/usr/bin:/bin"},
                   {"LANG", "C.UTF-8"}};
    options.unset_env = {"ZK_FOLDER", "LC_ALL", "LC_CTYPE"};
    options.working_directory = home.string();
    PtyScreen s(
        harness::Program{"/bin/bash",
                         {"-e", "-o", "pipefail", "-c", "exec 2>" + errors.string() + "\n" + text},
                         "bash"},
        options);
    const std::string& caption = harness::zkcustom::group_caption;
    for (int screens = 0; s.wait_until(
             [&](const PtyScreen& p) { return p.row_text(2).find(caption) != std::string::npos; });
         ++screens) {
        ASSERT_LT(screens, 2) << s.dump();
        EXPECT_NE(s.row_text(4), "") << "the menu shows no group\n" << s.dump();
        s.send(harness::keys::escape);
        ASSERT_TRUE(s.wait_for_text(2, "終了しました"));
    }
    EXPECT_TRUE(s.exits_with(0)) << s.dump();
    EXPECT_EQ(file_bytes(errors), "") << text;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualExamples, ::testing::ValuesIn(examples()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zk
