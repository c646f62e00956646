// The bash completions of the three programs, run in bash with bash-completion as a shell
// runs them: the words of a command line in COMP_WORDS, the function that the file registers
// for the program, and what it offers in COMPREPLY. ZKCUSTOM's names come from the settings
// file that the command line names, through the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "terminal/encoding.h"
#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

const fs::path bash_completion = "/usr/share/bash-completion/bash_completion";

// In the folder $1, sources bash-completion ($0) and the program's completion ($2), then
// calls the function that it registers for the program ($3) with the words given ($5...; the
// last is completed, on the line $4), and prints COMPREPLY one a line, then what compopt was
// asked for.
constexpr const char* complete_script = R"(
cd "$1" || exit 89
source "$0" || exit 90
source "$2" || exit 91
compopt() { ZK_COMPOPT+=" $*"; }
spec=$(complete -p "$3") || exit 92
function=${spec#*-F }
function=${function%% *}
COMP_LINE=$4
COMP_POINT=${#COMP_LINE}
shift 4
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
printf 'compopt:%s\n' "$ZK_COMPOPT"
)";

struct CompletionCase {
    const char* name;
    const char* program;  // whose completion
    // The words as bash splits them ("=" a word of its own); "@BIN@" is the folder of a copy
    // of ZKCUSTOM beside its files, "@DIR@" the scratch folder.
    std::vector<std::string> words;
    std::vector<std::string> offered;
    bool nospace = false;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << c.name;
}

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
    return text;
}

class Completion : public testing::TestWithParam<CompletionCase> {
  protected:
    void SetUp() override {
        if (!fs::exists(bash_completion))
            GTEST_SKIP() << "bash-completion is not installed (" << bash_completion << ")";
        fs::create_directories(bin_);
        fs::create_directories(dir_ / "zk");
        fs::create_directories(dir_ / "zoo");
        fs::copy_file(ZKCUSTOM_PATH, bin_ / "ZKCUSTOM");
        write_file(bin_ / "ZK.PRF",
                   sjis("Hi.Color=WHITE\r\nHi.Beep=YES\r\nHi.Color=BLUE\r\nMenu.Title=表計算\r\n"
                        "メニュー.Title=x\r\n$(touch ran).k=1\r\n"));
        write_file(bin_ / "ZK.DEF", "Def.A=1\r\n");
        write_file(dir_ / "zk" / "ZK.PRF", "Team.Color=RED\r\n");
    }

    std::string in_scratch(const std::string& text) const {
        return replaced(replaced(text, "@BIN@", bin_.string()), "@DIR@", dir_.string());
    }

    ScratchDirectory scratch_{"completion"};
    fs::path dir_ = scratch_.path();
    fs::path bin_ = dir_ / "bin";
};

TEST_P(Completion, OffersWhatTheCommandLineCallsFor) {
    const CompletionCase& c = GetParam();
    const std::string program = c.program;
    const fs::path source = program == "ZKCUSTOM"  ? ZKCUSTOM_COMPLETION
                            : program == "ZKSETUP" ? ZKSETUP_COMPLETION
                                                   : SAVER_COMPLETION;
    std::string line;
    std::vector<std::string> words;
    for (const std::string& word : c.words) {
        words.push_back(in_scratch(word));
        const bool joined = line.empty() || word == "=" || line.back() == '=';
        line += (joined ? "" : " ") + words.back();
    }
    std::vector<std::string> args = {"-c",          complete_script, bash_completion.string(),
                                     dir_.string(), source.string(), program,
                                     line};
    args.insert(args.end(), words.begin(), words.end());
    const ProgramOutcome r =
        run_without_terminal("/bin/bash", "bash", args, dir_ / "out", dir_ / "err");
    ASSERT_EQ(r.status, 0) << r.err;

    // In any order: the shell shows them sorted.
    std::vector<std::string> expected;
    for (const std::string& offer : c.offered)
        expected.push_back(in_scratch(offer));
    const std::size_t options = r.out.rfind("compopt:");
    std::vector<std::string> offered;
    std::istringstream lines(r.out.substr(0, options));
    for (std::string offer; std::getline(lines, offer);)
        offered.push_back(offer);
    std::sort(expected.begin(), expected.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, expected) << r.err;
    EXPECT_EQ(r.out.find("nospace", options) != std::string::npos, c.nospace) << r.out;
    // A name from the file is offered, never run.
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Completion,
    testing::Values(
        CompletionCase{"ZkcustomOptions",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "--"},
                       {"--folder", "--get", "--list", "--set", "--unset", "--help", "--version"}},
        CompletionCase{"ZkcustomKinds", "ZKCUSTOM", {"@BIN@/ZKCUSTOM", ""}, {"P", "M", "D"}},
        CompletionCase{"NoKindOnceOneIsGiven", "ZKCUSTOM", {"@BIN@/ZKCUSTOM", "P", ""}, {}},
        // The groups of the file that the kind names, each to go on with its key; the name
        // that holds shell syntax quoted.
        CompletionCase{"GroupsAfterGet",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "P", "--get", ""},
                       {"Hi.", "Menu.", "メニュー.", "\\$\\(touch\\ ran\\)."},
                       true},
        CompletionCase{"KeysOfTheTypedGroupInItsFile",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "p", "--unset", "Hi."},
                       {"Hi.Color", "Hi.Beep"}},
        CompletionCase{"JapaneseInTheLocalesCharacterSet",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "P", "--get", "メニュー.T"},
                       {"メニュー.Title"}},
        CompletionCase{"SetGoesOnWithTheValue",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "P", "--set", "Hi.B"},
                       {"Hi.Beep="},
                       true},
        CompletionCase{"TheValueIsTheUsers",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "P", "--set", "Hi.Beep", "=", ""},
                       {}},
        CompletionCase{"WithoutAKindTheDefFile",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "--unset", ""},
                       {"Def."},
                       true},
        CompletionCase{
            "GroupsAfterList", "ZKCUSTOM", {"@BIN@/ZKCUSTOM", "P", "--list", "M"}, {"Menu"}},
        CompletionCase{"TheFolderOfTheCommandLine",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "--folder", "@DIR@/zk", "P", "--get", "T"},
                       {"Team."},
                       true},
        CompletionCase{"TheFolderGivenWithAnEqualsSign",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "--folder", "=", "'@DIR@/zk'", "P", "--get", "Team.C"},
                       {"Team.Color"}},
        CompletionCase{"FoldersAfterFolder",
                       "ZKCUSTOM",
                       {"@BIN@/ZKCUSTOM", "--folder", "@DIR@/z"},
                       {"@DIR@/zk", "@DIR@/zoo"}},
        CompletionCase{"ZksetupOptions",
                       "ZKSETUP",
                       {"ZKSETUP", "--"},
                       {"--folder", "--dry-run", "--help", "--version"}},
        CompletionCase{
            "ZksetupFolders", "ZKSETUP", {"ZKSETUP", "--folder", "=", "@DIR@/zo"}, {"@DIR@/zoo"}},
        CompletionCase{"SaverOptions",
                       "saver",
                       {"saver", "-"},
                       {"-m", "-k", "--login", "--help", "-h", "--version"}},
        CompletionCase{"NothingForThePassword", "saver", {"saver", "-k", ""}, {}}),
    [](const testing::TestParamInfo<CompletionCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace zk
