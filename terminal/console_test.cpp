#include "terminal/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>
#include <ctime>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminal/terminal_modes.h"
#include "testing/pty_screen.h"

namespace zk {
namespace {

using harness::PtyScreen;
namespace keys = harness::keys;
using namespace std::chrono_literals;

std::string hex(std::uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// A child on the pty in raw mode with a console on 0 and 1.
template <typename Body>
PtyScreen run_on_console(Body body, KeyMode mode = KeyMode::customizer) {
    return PtyScreen([body, mode] {
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        if (!modes.enter_raw_mode(true))
            return 99;
        ConsoleOptions options;
        options.key_mode = mode;
        Console console(options, TerminalEncoding("UTF-8"));
        return body(console);
    });
}

// Shows every key byte as two hex digits until "q".
int echo_keys(Console& console) {
    console.write_bytes("keys:");
    while (true) {
        const std::uint8_t b = console.read_key();
        if (b == 'q' || console.input_ended())
            break;
        console.write_bytes(" " + hex(b));
    }
    console.write_bytes(" end");
    console.flush();
    return 0;
}

TEST(ConsoleKeys, SequencesBecomeDosKeyBytes) {
    PtyScreen pty = run_on_console(echo_keys);
    ASSERT_TRUE(pty.wait_for_text("keys:"));
    // Enter, Ctrl-J and Ctrl-K come through untranslated; Home and Delete give nothing (they
    // are the line editor's); F1 is ESC and its bytes for the customizer. A terminal's answer
    // and an X10 mouse report give no key at all (their letters would be commands).
    pty.send(std::string(keys::up) + std::string(keys::down_ss3) + std::string(keys::page_up) +
             "\r\n\x0b" + std::string(keys::home) + std::string(keys::del) + std::string(keys::f1) +
             "\x1b]11;rgb:0000/0000/0000\x07\x1bP1$r0m\x1b\\\x1b[M#!!\xa5");
    EXPECT_TRUE(pty.wait_for_text("keys: 1E 1F 1E 0D 0A 0B 1B 4F 50 A5"));
    pty.send("q");
    EXPECT_TRUE(pty.exits_with(0));
}

TEST(ConsoleKeys, LoneEscapeIsEscape) {
    PtyScreen pty = run_on_console(echo_keys);
    ASSERT_TRUE(pty.wait_for_text("keys:"));
    pty.send(keys::escape);
    EXPECT_TRUE(pty.wait_for_text("keys: 1B"));
    pty.send("x");
    EXPECT_TRUE(pty.wait_for_text("keys: 1B 78"));
}

TEST(ConsoleKeys, SaverGetsOneControlByteForEveryOtherKey) {
    PtyScreen pty = run_on_console(echo_keys, KeyMode::saver);
    ASSERT_TRUE(pty.wait_for_text("keys:"));
    pty.send(std::string(keys::f5) + std::string(keys::home) + std::string(keys::left));
    EXPECT_TRUE(pty.wait_for_text("keys: 1B 1B 1D"));
}

TEST(ConsoleKeys, PagingModifierAndFlushOfWaitingKeys) {
    PtyScreen pty = run_on_console([](Console& console) {
        console.write_bytes("ready");
        console.wait_for_key();
        while (!console.key_waiting()) {
        }
        const bool paging = console.paging_modifier();
        console.write_bytes(paging ? " paging" : " plain");
        console.read_key();
        console.flush_keys();  // drops what was typed ahead
        console.write_bytes(console.key_waiting() ? " left" : " none");
        console.write_bytes(" " + hex(console.read_key()));
        console.flush();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.send(std::string(keys::ctrl_down) + "abc");
    ASSERT_TRUE(pty.wait_for_text("ready paging none"));
    pty.send("z");
    EXPECT_TRUE(pty.wait_for_text("ready paging none 7A"));
}

TEST(ConsoleKeys, HangUpEndsTheInputAndReadKeyGivesEscape) {
    // The input's end is what is tested here: SIGHUP is ignored before the terminal modes
    // are taken, so that they keep it ignored on the way out too (a hang-up's SIGHUP may come
    // after the read that saw the end).
    PtyScreen pty([] {
        std::signal(SIGHUP, SIG_IGN);
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        if (!modes.enter_raw_mode(true))
            return 99;
        Console console(ConsoleOptions{}, TerminalEncoding("UTF-8"));
        console.write_bytes("ready");
        console.flush();
        const std::uint8_t first = console.read_key();
        const std::uint8_t second = console.read_key();
        return console.input_ended() && first == 0x1B && second == 0x1B ? 7 : 1;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.hang_up();
    EXPECT_TRUE(pty.exits_with(7));
}

// Put back into line mode from outside, a terminal reads Ctrl-D as 0 bytes; a console told
// so takes that for no end, and a hang-up still ends its input.
TEST(ConsoleKeys, AnEmptyReadOfALiveTerminalIsNoEndWhenAsked) {
    PtyScreen pty([] {
        std::signal(SIGHUP, SIG_IGN);
        TerminalModes modes(STDIN_FILENO, STDOUT_FILENO);
        if (!modes.enter_raw_mode(true))
            return 99;
        termios line_mode{};
        ::tcgetattr(STDIN_FILENO, &line_mode);
        line_mode.c_lflag |= ICANON;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &line_mode);
        ConsoleOptions options;
        options.key_mode = KeyMode::saver;
        options.empty_read_ends_input = false;
        Console console(options, TerminalEncoding("UTF-8"));
        console.write_bytes("ready");
        auto take_until = [&console](auto done) {
            while (!done()) {
                console.wait_unread(KeyDecoder::Clock::now() + 20ms, true);
                console.read_waiting();
            }
        };
        take_until([&] { return console.key_buffered() || console.input_ended(); });
        console.write_bytes(console.input_ended() ? " ended" : " key " + hex(console.read_key()));
        console.flush();
        take_until([&] { return console.input_ended(); });
        return 7;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.send(std::string(keys::ctrl_d) + "x\n");
    ASSERT_TRUE(pty.wait_for_text("ready key 78"));
    pty.hang_up();
    EXPECT_TRUE(pty.exits_with(7));
}

TEST(ConsoleKeys, WaitingForAKeyTakesNoCpu) {
    PtyScreen pty = run_on_console([](Console& console) {
        console.write_bytes("waiting");
        const std::clock_t start = std::clock();
        console.read_key();
        const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        console.write_bytes(" cpu " + std::to_string(static_cast<int>(cpu_ms)) + " ms");
        console.flush();
        return cpu_ms < 200 ? 0 : 1;
    });
    ASSERT_TRUE(pty.wait_for_text("waiting"));
    pty.drain_for(1000ms);
    pty.send("x");
    EXPECT_TRUE(pty.exits_with(0)) << pty.row_text(1);
}

TEST(ConsoleKeys, PasteLongerThanOneReadKeepsEverySequence) {
    // 2000 Down keys: the first read ends inside a sequence. However long the keys before
    // it take, the rest of that sequence is waiting when the console looks again, so it is
    // no lone ESC (no delay at all makes "long" certain).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string paste;
    for (int i = 0; i < 2000; ++i)
        paste += keys::down;
    ASSERT_EQ(::write(fds[1], paste.data(), paste.size()), static_cast<ssize_t>(paste.size()));
    ::close(fds[1]);
    const int out = ::open("/dev/null", O_WRONLY);
    ConsoleOptions options;
    options.input_fd = fds[0];
    options.output_fd = out;
    options.escape_delay = 0ms;
    Console console(options, TerminalEncoding("UTF-8"));
    int downs = 0;
    while (!console.input_ended() || console.key_waiting()) {
        if (console.read_key() != key_down)
            break;
        ++downs;
    }
    EXPECT_EQ(downs, 2000);
    ::close(fds[0]);
    ::close(out);
}

TEST(ConsoleMouse, TheSaversReportsAreTakenApartFromKeys) {
    PtyScreen pty = run_on_console(
        [](Console& console) {
            console.write_bytes("ready");
            // The reports came before the key, so they were read with it.
            console.wait_for_key();
            std::string text = " mouse";
            for (const MouseEvent& m : console.take_buffered_mouse_events())
                text += " " + std::to_string(static_cast<int>(m.action)) + "@" +
                        std::to_string(m.x) + "," + std::to_string(m.y);
            text += " key " + hex(console.read_key());
            console.write_bytes(text);
            console.flush();
            return 0;
        },
        KeyMode::saver);
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.send(keys::mouse_sgr(0, 12, 7) + keys::mouse_sgr(0, 12, 7, false) + "k");
    EXPECT_TRUE(pty.wait_for_text("ready mouse 0@12,7 1@12,7 key 6B"));
}

// The customizer's menus take the reports in order with the keys; a wait for a key alone
// passes over them.
TEST(ConsoleMouse, TheMenusReportsComeInOrderWithTheKeys) {
    PtyScreen pty = run_on_console([](Console& console) {
        console.write_bytes("ready");
        std::string text = " got";
        for (int i = 0; i < 4; ++i) {
            if (const auto mouse = console.wait_for_key_or_mouse())
                text += " " + std::to_string(static_cast<int>(mouse->action)) + "@" +
                        std::to_string(mouse->x) + "," + std::to_string(mouse->y);
            else
                text += " key " + hex(console.read_key());
        }
        text += " then " + hex(console.read_key());
        console.write_bytes(text);
        console.flush();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text("ready"));
    pty.send("a" + keys::mouse_sgr(0, 12, 7) + "b" + keys::mouse_sgr(0, 12, 7, false) +
             keys::mouse_sgr(64, 3, 4) + "c");
    EXPECT_TRUE(pty.wait_for_text("ready got key 61 0@12,7 key 62 1@12,7 then 63"));
}

TEST(ConsoleOutput, TextIsConvertedBytesAreNot) {
    PtyScreen pty = run_on_console([](Console& console) {
        console.write_text(sjis("終了しました") + " \xb1");
        console.write_bytes("\x1b[3;5H/tmp/ユーザ");
        console.flush();
        console.read_key();
        return 0;
    });
    ASSERT_TRUE(pty.wait_for_text(3, "/tmp/ユーザ"));
    EXPECT_EQ(pty.row_text(1), "終了しました ｱ");
    EXPECT_EQ(pty.cell(1, 1).width, 2);
    EXPECT_EQ(pty.cell(5, 3).text, "/");
}

// With an output sink the console writes to no descriptor: each flush, and the one before a
// wait for a key, hands the sink the whole frame at once.
TEST(ConsoleOutput, AFlushHandsTheSinkTheWholeFrame) {
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    std::vector<std::string> frames;
    bool taken = true;
    ConsoleOptions options;
    options.input_fd = keys[0];
    options.output_fd = -1;
    options.output_sink = [&](std::string_view frame) {
        frames.emplace_back(frame);
        return taken;
    };
    {
        Console console(options, TerminalEncoding("UTF-8"));
        console.write_text(sjis("終了") + " \xb1");
        console.write_bytes("\x1b[2;1H\x82");
        EXPECT_TRUE(console.flush());
        EXPECT_TRUE(console.flush());  // nothing to hand on
        console.write_bytes("menu");
        ASSERT_EQ(::write(keys[1], "k", 1), 1);
        EXPECT_EQ(console.read_key(), 'k');
        taken = false;
        console.write_bytes("refused");
        EXPECT_FALSE(console.flush());
        console.write_bytes("last");
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"終了 ｱ\x1b[2;1H\x82", "menu", "refused", "last"}));
    ::close(keys[0]);
    ::close(keys[1]);
}

// A new window size and a return from a stop ask for a redraw: the key Ctrl-L, so that the
// screen being shown draws itself anew.
TEST(ConsoleKeys, RedrawRequestsComeInAsCtrlL) {
    PtyScreen pty = run_on_console(echo_keys);
    ASSERT_TRUE(pty.wait_for_text("keys:"));
    pty.resize(100, 30);
    ASSERT_TRUE(pty.wait_for_text("keys: 0C"));
    pty.send_signal(SIGCONT);
    ASSERT_TRUE(pty.wait_for_text("keys: 0C 0C"));
    pty.send("x");
    EXPECT_TRUE(pty.wait_for_text("keys: 0C 0C 78"));
}

}  // namespace
}  // namespace zk
