#include "testing/memory_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "terminal/console.h"
#include "terminal/encoding.h"

namespace zk::harness {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Shows each key as two hex digits until "q", then returns the number of keys before it.
int echo_keys(ConsoleOptions on_screen) {
    Console console(on_screen, TerminalEncoding("UTF-8"));
    console.write_text(sjis("キー:"));
    int count = 0;
    for (std::uint8_t key = console.read_key(); key != 'q'; key = console.read_key()) {
        if (console.input_ended()) {
            console.write_bytes(" end");
            return -1;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", key);
        console.write_bytes(hex);
        ++count;
    }
    return count;
}

TEST(MemoryScreen, DrawsTheConsolesFramesAndTakesItsKeys) {
    MemoryScreen screen([](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        // A line feed goes back to the first column, as on a terminal that processes output.
        console.write_text(sjis("日本") + "\n" + "\x1b[7mx\x1b[0m\x07");
        return console.read_key();
    });
    ASSERT_TRUE(screen.wait_for_text(2, "x"));
    EXPECT_EQ(screen.row_text(1), "日本");
    EXPECT_EQ(screen.cell(1, 1).width, 2);
    EXPECT_TRUE(screen.cell(1, 2).reverse);
    EXPECT_EQ(screen.cursor(), (Position{2, 2}));
    EXPECT_EQ(screen.bell_count(), 1);
    EXPECT_THAT(screen.output(), HasSubstr("\r\n\x1b[7mx"));
    screen.send("A");
    EXPECT_TRUE(screen.exits_with('A'));
}

TEST(MemoryScreen, KeysArriveAsSentAndTheEndOfInputReachesTheConsole) {
    MemoryScreen screen(echo_keys);
    ASSERT_TRUE(screen.wait_for_text(1, "キー:"));
    screen.send("a" + std::string(keys::up));
    ASSERT_TRUE(screen.wait_for_text(1, "キー: 61 1E"));
    screen.send("q");
    EXPECT_TRUE(screen.exits_with(2));

    MemoryScreen ended(echo_keys);
    ended.send("c");
    ended.end_input();
    EXPECT_TRUE(ended.exits_with(-1));
    EXPECT_EQ(ended.row_text(1), "キー: 63 end");
}

TEST(MemoryScreen, AFailedWaitShowsTheScreenAndHowTheBodyStands) {
    MemoryScreen waiting(echo_keys);
    ASSERT_TRUE(waiting.wait_for_text("キー:"));
    const auto missing = waiting.wait_for_text(1, "absent", 50ms);
    EXPECT_FALSE(missing);
    EXPECT_THAT(missing.message(), HasSubstr("timed out"));
    EXPECT_THAT(missing.message(), HasSubstr(" 1|キー:"));
    EXPECT_THAT(missing.message(), HasSubstr("body running"));

    MemoryScreen ended([](ConsoleOptions on_screen) {
        Console console(on_screen, TerminalEncoding("UTF-8"));
        console.write_bytes("bye");
        return 4;
    });
    const auto never = ended.wait_for_text("never shown");
    EXPECT_FALSE(never);
    EXPECT_THAT(never.message(), HasSubstr("body returned 4"));
    EXPECT_THAT(never.message(), HasSubstr("bye"));
    const auto wrong = ended.exits_with(0);
    EXPECT_FALSE(wrong);
    EXPECT_THAT(wrong.message(), HasSubstr("expected the body to return 0"));
}

TEST(MemoryScreen, AnExceptionFromTheBodyIsReported) {
    MemoryScreen screen([](ConsoleOptions) -> int { throw std::runtime_error("no such menu"); });
    const auto result = screen.exits_with(0);
    EXPECT_FALSE(result);
    EXPECT_THAT(result.message(), HasSubstr("body returned 125 after an exception: no such menu"));
}

}  // namespace
}  // namespace zk::harness
