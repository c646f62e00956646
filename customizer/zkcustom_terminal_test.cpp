// ZKCUSTOM and the terminal it is given: its controlling terminal whatever its standard
// streams are, none at all, one that cannot move its cursor, a window too small for its
// screens; and where it finds its file when it is installed away from the user's folder.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/file_open.h"
#include "terminal/encoding.h"
#include "testing/pty_screen.h"
#include "testing/scratch_files.h"
#include "testing/zkcustom_steps.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using harness::PtyScreen;
namespace keys = harness::keys;

constexpr std::string_view group_caption = "カスタマイズするグループを選択して下さい";
const std::string prf = "Hi.Color=WHITE\r\nMenu.Color=BLUE\r\n";

class ZkcustomTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(bin);
        fs::create_directory(zk);
        fs::copy_file(ZKCUSTOM_PATH, bin / "ZKCUSTOM");
    }

    harness::Options options(int columns = 80, int rows = 25) const {
        harness::Options o;
        o.columns = columns;
        o.rows = rows;
        o.env = {{"LC_ALL", "C.UTF-8"}};
        o.unset_env = {"ZK_FOLDER"};
        return o;
    }
    std::string program() const { return (bin / "ZKCUSTOM").string(); }

    ScratchDirectory scratch{"zkcustom_terminal"};
    fs::path bin = scratch.path() / "bin";  // where it is installed
    fs::path zk = scratch.path() / "zk";    // the user's folder
};

TEST_F(ZkcustomTerminal, DrawsOnItsTerminalWhateverItsStandardStreamsAre) {
    write_file(bin / "ZK.PRF", prf);
    const fs::path out = scratch.path() / "out";
    const std::string path = program();
    PtyScreen s(
        [path, out] {
            // The terminal stays open meanwhile (fd 3), so that its output has not ended
            // before the program opens it again.
            if (::dup(STDIN_FILENO) < 0)
                return 126;
            const int in = ::open("/dev/null", O_RDONLY);
            const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, STDIN_FILENO);
            ::dup2(file, STDOUT_FILENO);
            ::dup2(file, STDERR_FILENO);
            ::execl(path.c_str(), path.c_str(), "P", nullptr);
            return 127;
        },
        options());
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::down);
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) { return sc.cell(2, 5).reverse; }));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(s.row_text(2), "終了しました");
    EXPECT_EQ(file_bytes(out), "");
}

// Run from a shell on a terminal with their output sent elsewhere, the requests for scripts
// write not a byte to the terminal and leave its modes as they were: succeeding, failing,
// and with no settings file beside the program.
TEST_F(ZkcustomTerminal, ScriptRequestsNeverTouchTheTerminal) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string file_after;  // ZK.PRF
    };
    const std::string other_folder = (scratch.path() / "empty").string();
    fs::create_directory(other_folder);
    for (const Case& c : {
             Case{{"P", "--list"}, 0, "Hi\nMenu\n", prf},
             Case{{"P", "--list", "Hi"}, 0, "Color=WHITE\n", prf},
             Case{{"P", "--get", "Menu.Color"}, 0, "BLUE\n", prf},
             Case{{"P", "--set", "Hi.Color=RED"}, 0, "", "Hi.Color=RED\r\nMenu.Color=BLUE\r\n"},
             Case{{"P", "--unset", "Menu.Color"}, 0, "", "Hi.Color=WHITE\r\n"},
             Case{{"P", "--set", "Hi.Color=RED", "--unset", "No.Such"}, 1, "", prf},
             Case{{"P", "--folder", other_folder, "--list"}, 1, "", prf},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        write_file(bin / "ZK.PRF", prf);
        const fs::path out = scratch.path() / "out";
        const fs::path err = scratch.path() / "err";
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        PtyScreen s(
            [argv, out, err] {
                // As `ZKCUSTOM ... >out 2>err` in an interactive shell: the terminal stays
                // standard input and the controlling terminal.
                const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (out_fd < 0 || err_fd < 0)
                    return 126;
                ::dup2(out_fd, STDOUT_FILENO);
                ::dup2(err_fd, STDERR_FILENO);
                std::vector<char*> pointers;
                for (const std::string& arg : argv)
                    pointers.push_back(const_cast<char*>(arg.c_str()));
                pointers.push_back(nullptr);
                ::execv(pointers[0], pointers.data());
                return 127;
            },
            options());
        ASSERT_TRUE(s.exits_with(c.status));
        EXPECT_EQ(s.output(), "");
        EXPECT_TRUE(harness::same_modes(harness::untouched_modes(), s.terminal_modes()));
        EXPECT_EQ(file_bytes(out), c.out);
        EXPECT_EQ(file_bytes(err).empty(), c.status == 0) << file_bytes(err);
        EXPECT_EQ(file_bytes(bin / "ZK.PRF"), c.file_after);
    }
}

TEST_F(ZkcustomTerminal, WithoutATerminalItSaysSoAndWritesNoEscapeSequence) {
    write_file(bin / "ZK.PRF", prf);
    const ProgramOutcome r =
        run_without_terminal("/usr/bin/setsid", "setsid", {"-w", program(), "P"},
                             scratch.path() / "out", scratch.path() / "err");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ZKCUSTOM: no terminal: /dev/tty: No such device or address\n");
    EXPECT_EQ(file_bytes(bin / "ZK.PRF"), prf);
}

TEST_F(ZkcustomTerminal, ATerminalThatCannotMoveItsCursorIsRefused) {
    write_file(bin / "ZK.PRF", prf);
    harness::Options dumb = options();
    dumb.env.emplace_back("TERM", "dumb");
    PtyScreen s(harness::Program{program(), {"P"}, ""}, dumb);
    ASSERT_TRUE(s.exits_with(1));
    EXPECT_TRUE(
        s.row_text(1).starts_with("ZKCUSTOM: the terminal cannot move its cursor (TERM=dumb)"))
        << s.dump();
    EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
    EXPECT_TRUE(harness::same_modes(harness::untouched_modes(), s.terminal_modes()));
}

// Where terminfo knows no mouse, the menus ask for no reports: the keys alone, as ever.
TEST_F(ZkcustomTerminal, ATerminalWithoutAMouseIsAskedForNoReports) {
    write_file(bin / "ZK.PRF", prf);
    harness::Options vt100 = options();
    vt100.env.emplace_back("TERM", "vt100");
    PtyScreen s(harness::Program{program(), {"P"}, ""}, vt100);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(std::string(keys::down) + std::string(keys::enter));
    ASSERT_TRUE(s.wait_for_text(2, "Menu の項目を選択して下さい"));
    s.send(keys::escape);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(s.output().find("\x1b[?1000"), std::string::npos);
    EXPECT_EQ(s.output().find("\x1b[?1006"), std::string::npos);
}

// Under 80 x 24 the screen gives way to one line with both sizes; keys are dropped until the
// window is large enough, and then the screen it had is drawn.
TEST_F(ZkcustomTerminal, ASmallWindowShowsTheSizesAndTakesNoKeysUntilItIsLargeEnough) {
    write_file(bin / "ZK.PRF", prf);
    PtyScreen s(harness::Program{program(), {"P"}, ""}, options(70, 20));
    ASSERT_TRUE(s.wait_for_text(1, "画面が小さすぎます: 80x24 必要 (現在 70x20)"));
    for (int row = 2; row <= 20; ++row)
        EXPECT_EQ(s.row_text(row), "") << s.dump();
    s.send("D");
    s.send(keys::escape);
    s.resize(79, 30);
    ASSERT_TRUE(s.wait_for_text(1, "画面が小さすぎます: 80x24 必要 (現在 79x30)"));
    s.send(keys::enter);
    s.resize(80, 24);
    ASSERT_TRUE(s.wait_for_text(2, group_caption));
    ASSERT_TRUE(s.wait_until([](const PtyScreen& sc) { return sc.cell(2, 4).reverse; }));
    EXPECT_EQ(s.row_text(4), " Hi");
    EXPECT_EQ(s.row_text(5), " Menu");

    // A line half typed at a prompt is still there when the window is large again.
    s.send("I");
    ASSERT_TRUE(s.wait_for_text(2, "挿入するグループ名を指定して下さい？"));
    s.send("Neu");
    ASSERT_TRUE(s.wait_for_text(7, ">Neu"));
    s.resize(70, 20);
    ASSERT_TRUE(s.wait_for_text(1, "(現在 70x20)"));
    s.send("x");
    s.resize(80, 25);
    ASSERT_TRUE(s.wait_for_text(2, "挿入するグループ名を指定して下さい？"));
    ASSERT_TRUE(s.wait_for_text(7, ">Neu"));
    EXPECT_EQ(s.row_text(7).find('x'), std::string::npos);
    s.send(keys::enter);
    ASSERT_TRUE(s.wait_for_text(5, " Neu"));
    s.send(keys::escape);
    ASSERT_TRUE(s.exits_with(0));
    EXPECT_EQ(file_bytes(bin / "ZK.PRF"), prf);
}

TEST_F(ZkcustomTerminal, CtrlCEndsItInASmallWindow) {
    write_file(bin / "ZK.PRF", prf);
    PtyScreen s(harness::Program{program(), {"P"}, ""}, options(60, 30));
    ASSERT_TRUE(s.wait_for_text(1, "(現在 60x30)"));
    s.send(keys::ctrl_c);
    EXPECT_TRUE(s.killed_by(SIGINT));
    EXPECT_TRUE(harness::same_modes(harness::untouched_modes(), s.terminal_modes()));
}

// Installed away from the user's files, it finds them in the folder named by --folder or
// ZK_FOLDER; the name of the file still comes from its own.
TEST_F(ZkcustomTerminal, FindsItsFileInTheFolderNamedByOptionOrEnvironment) {
    write_file(zk / "ZK.PRF", prf);
    write_file(zk / "AB.MNU", "Menu.Title=A\r\n");
    fs::create_symlink(bin / "ZKCUSTOM", bin / "ABCUSTOM");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::optional<std::string> zk_folder;
        std::string file;
        std::string first_group;
    };
    for (const Case& c :
         {Case{"ZKCUSTOM", {"--folder", zk.string(), "P"}, {}, "ZK.PRF", " Hi"},
          Case{"ZKCUSTOM", {"p"}, zk.string(), "ZK.PRF", " Hi"},
          Case{"ABCUSTOM", {"M", "--folder=" + zk.string()}, {}, "AB.MNU", " Menu"}}) {
        SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
        harness::Options o = options();
        if (c.zk_folder) {
            o.unset_env.clear();
            o.env.emplace_back("ZK_FOLDER", *c.zk_folder);
        }
        PtyScreen s(harness::Program{(bin / c.program).string(), c.args, ""}, o);
        ASSERT_TRUE(s.wait_for_text(2, group_caption));
        EXPECT_TRUE(s.wait_for_text(
            3, " " + harness::zkcustom::header_path((zk / c.file).string()) + " -"));
        EXPECT_EQ(s.row_text(4), c.first_group);
        s.send(keys::escape);
        EXPECT_TRUE(s.exits_with(0));
    }
}

TEST_F(ZkcustomTerminal, AMissingFileWithNothingBesideItTellsHowToNameTheFolder) {
    const std::string missing =
        "Can't open " + (bin / "ZK.PRF").string() + ": " + std::strerror(ENOENT);
    PtyScreen s(harness::Program{program(), {"P"}, ""}, options());
    ASSERT_TRUE(s.exits_with(1));
    EXPECT_EQ(s.row_text(2), "終了しました");
    EXPECT_TRUE(s.shows_lines(
        4, {missing, "ZKCUSTOM: no settings file stands beside the program in " + bin.string() +
                         "; name the folder of the settings files with "
                         "--folder DIR or ZK_FOLDER=DIR"}));

    // A settings file of another kind beside it: that is the user's folder.
    write_file(bin / "ZK.DEF", "Hi.Color=WHITE\r\n");
    PtyScreen beside(harness::Program{program(), {"P"}, ""}, options());
    ASSERT_TRUE(beside.exits_with(1));
    EXPECT_TRUE(beside.shows_lines(4, {missing, ""}));
}

}  // namespace
}  // namespace zk
