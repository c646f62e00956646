/*
 * Checks the capabilities read for a terminal name, first against entries of the installed
 * terminfo database and names without one, then against an entry compiled on the spot. The
 * expected strings of the first test therefore depend on the database of the machine. The second
 * test changes TERMINFO, which the whole process shares, just around its one lookup.
 */
#include "terminal/terminal_capabilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/scratch_files.h"

namespace zk {
namespace {

struct Case {
    const char* term;
    bool moves_cursor;
    std::string alternate_screen_on;
    std::string cursor_hidden;
    bool mouse;
};

TEST(TerminalCapabilities, FromTheTerminfoEntryOrElseXterms) {
    const Case cases[] = {
        {"xterm-256color", true, "\x1b[?1049h\x1b[22;0;0t", "\x1b[?25l", true},
        // The Linux console: no alternate screen.
        {"linux", true, "", "\x1b[?25l\x1b[?1c", true},
        {"vt100", true, "", "", false},
        {"dumb", false, "", "", false},
        // No entry: what xterm has always been sent; the mouse only for an xterm.
        {nullptr, true, "\x1b[?1049h", "\x1b[?25l", false},
        {"xterm-of-the-future", true, "\x1b[?1049h", "\x1b[?25l", true},
        {"no-such-terminal", true, "\x1b[?1049h", "\x1b[?25l", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term ? c.term : "(TERM not set)");
        const TerminalCapabilities found = terminal_capabilities(c.term);
        EXPECT_EQ(found.moves_cursor, c.moves_cursor);
        EXPECT_EQ(found.alternate_screen_on, c.alternate_screen_on);
        // The sequences are taken in pairs, so "off" must be empty exactly when "on" is; its text
        // is not compared.
        EXPECT_EQ(found.alternate_screen_off.empty(), c.alternate_screen_on.empty());
        EXPECT_EQ(found.cursor_hidden, c.cursor_hidden);
        EXPECT_EQ(found.cursor_shown.empty(), c.cursor_hidden.empty());
        EXPECT_EQ(found.mouse, c.mouse);
    }
}

// An entry of our own, compiled with tic: no cursor addressing, and padding in a sequence.
TEST(TerminalCapabilities, AnEntryWithoutCursorAddressingCannotMoveTheCursor) {
    ScratchDirectory scratch("terminfo");
    write_file(scratch.path() / "zk.src",
               "zk-nocup|a terminal without cursor addressing,\n"
               "\tam, cols#80, lines#24,\n"
               "\tbel=^G, cr=\\r, ind=\\n, civis=\\E[?25l$<5>, cnorm=\\E[?25h,\n");
    const std::string tic = "tic -o '" + scratch.path().string() + "' '" +
                            (scratch.path() / "zk.src").string() + "' 2>&1";
    // Without the compiled entry the name would get the xterm fallback, which does move the
    // cursor, so going on would prove nothing.
    ASSERT_EQ(std::system(tic.c_str()), 0);
    const char* before = std::getenv("TERMINFO");
    // A copy, since the setenv below may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TERMINFO", scratch.path().c_str(), 1);
    const TerminalCapabilities found = terminal_capabilities("zk-nocup");
    if (saved)
        ::setenv("TERMINFO", saved->c_str(), 1);
    else
        ::unsetenv("TERMINFO");
    EXPECT_FALSE(found.moves_cursor);
    // The entry's "$<5>" is gone from the end of civis.
    EXPECT_EQ(found.cursor_hidden, "\x1b[?25l");
    EXPECT_EQ(found.alternate_screen_on, "");
    EXPECT_FALSE(found.mouse);
}

}  // namespace
}  // namespace zk
