#include "saver/check_activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "saver/command_line.h"
#include "testing/fake_machine.h"

namespace zk {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 10 characters and 23 blanks make the 33 columns that taking the prompt away blanks again; row 24
// comes from the fixture's screen_rows.
const std::string empty_prompt = "\x1b[24;1HPassword>_" + std::string(23, ' ');
const std::string no_prompt = "\x1b[24;1H" + std::string(33, ' ');

// The empty prompt while a pause runs: the seconds left, in the empty prompt's width.
std::string pause_prompt(int seconds) {
    std::string text = "Password>_  (wait " + std::to_string(seconds) + " s)";
    // For 8 seconds the text is 22 characters and 11 blanks follow; a two-digit count leaves 10.
    return "\x1b[24;1H" + text + std::string(33 - text.size(), ' ');
}

std::string prompt_with(int stars) {
    // The trailing blanks cover the old cursor mark when a backspace makes the row one star
    // shorter.
    return "\x1b[24;1HPassword>" + std::string(static_cast<std::size_t>(stars), '*') + "_     ";
}

class CheckActivity : public ::testing::Test {
  protected:
    void SetUp() override {
        // The state only points at the machine, and the check goes through that pointer on each
        // call, so this must come before the first check.
        state.machine = &machine;
        state.screen_rows = 24;
    }
    void lock_with(const char* password) { take_password(state, password); }

    // Feeds the keys one check at a time; returns whether a check asked to stop.
    bool type(const std::string& keys) {
        machine.keys += keys;
        // Each check either takes one key or, during a pause, drops what is waiting, so the loop
        // ends. A stop returns early and leaves the later keys in the queue.
        while (machine.key_waiting()) {
            if (check_activity(state)) {
                return true;
            }
        }
        return false;
    }

    FakeMachine machine;
    SaverState state;
};

TEST_F(CheckActivity, AnyKeyButZeroStopsWithoutPassword) {
    // A zero byte is turned away before the lock is even looked at, so it does not stop an
    // unlocked saver.
    EXPECT_FALSE(type(std::string(1, '\0')));
    EXPECT_EQ(state.live_count, 1);
    EXPECT_TRUE(type("x"));
    EXPECT_EQ(state.live_count, 0);
    EXPECT_THAT(machine.writes, IsEmpty());
}

TEST_F(CheckActivity, NothingWaitingChangesNothing) {
    lock_with("pw");
    EXPECT_FALSE(check_activity(state));
    EXPECT_EQ(machine.polls, 0);  // no mouse option, no mouse poll
    EXPECT_THAT(machine.writes, IsEmpty());
}

TEST_F(CheckActivity, RightPasswordInOtherCaseStops) {
    lock_with("SeCret");
    EXPECT_FALSE(type("secREt"));
    EXPECT_EQ(state.input_length, 6);
    EXPECT_EQ(machine.writes.back(), prompt_with(6));
    EXPECT_TRUE(type("\r"));
    EXPECT_EQ(state.live_count, 0);
}

TEST_F(CheckActivity, WrongPasswordBeepsAndEmptiesThePrompt) {
    lock_with("secret");
    EXPECT_FALSE(type("secrex\r"));
    EXPECT_EQ(machine.beeps, 1);
    EXPECT_EQ(machine.writes.back(), pause_prompt(1));
    EXPECT_EQ(state.input_length, 0);
    EXPECT_EQ(state.prompt_time, 100);
    // Without this step the right password would be dropped as part of the pause.
    machine.now_ms += guess_pause(1);
    EXPECT_TRUE(type("secret\r"));
}

TEST(GuessPause, DoublesWithEachWrongPasswordUpToThirtySeconds) {
    // The doublings stop at five: 1 << 5 is 32, which the limit cuts to 30. The case of 1000 shows
    // that a long run of wrong guesses does not shift further.
    const std::pair<int, int> cases[] = {{1, 1},  {2, 2},  {3, 4},  {4, 8},
                                         {5, 16}, {6, 30}, {7, 30}, {1000, 30}};
    for (const auto& [wrong_guesses, seconds] : cases) {
        EXPECT_EQ(guess_pause(wrong_guesses), std::chrono::seconds(seconds))
            << wrong_guesses << " wrong in a row";
    }
}

// A paste of guesses cannot run on: after each wrong password the keys are dropped until
// the pause is over, and the pause grows with each wrong password in a row.
TEST_F(CheckActivity, KeysDuringThePauseAfterAWrongPasswordAreDropped) {
    lock_with("pw");
    for (int wrong = 1; wrong <= 7; ++wrong) {
        SCOPED_TRACE(std::to_string(wrong) + " wrong in a row");
        EXPECT_FALSE(type("x\r"));
        EXPECT_EQ(machine.beeps, wrong);
        const auto until = machine.now_ms + guess_pause(wrong);
        // One millisecond before the end still rounds up to 1 s, and keys are still refused.
        machine.now_ms = until - std::chrono::milliseconds(1);
        machine.writes.clear();
        EXPECT_FALSE(type("pw\rpw\r"));
        EXPECT_THAT(machine.writes, Each(StartsWith("\x1b[24;1HPassword>_  (wait 1 s)")));
        EXPECT_EQ(machine.beeps, wrong);
        EXPECT_EQ(state.input_length, 0);
        // Keys are refused only while the clock is below the end, so at exactly this moment the
        // next guess counts.
        machine.now_ms = until;
    }
    // Seven rounds of the six keys in "pw\rpw\r".
    EXPECT_EQ(machine.dropped, 7u * 6u);
    EXPECT_TRUE(type("pw\r"));
}

TEST_F(CheckActivity, EnterOnEmptyInputBeeps) {
    lock_with("secret");
    EXPECT_FALSE(type("\r"));
    EXPECT_EQ(machine.beeps, 1);
    EXPECT_THAT(machine.writes, ElementsAre(pause_prompt(1)));
}

// The prompt says how long the pause still runs, and takes keys again once it has ended.
TEST_F(CheckActivity, ThePauseCountsDownOnThePrompt) {
    lock_with("pw");
    // Three wrong guesses, each waited out, so that the next one is the fourth in a row.
    for (int wrong = 1; wrong <= 3; ++wrong) {
        type("\r");
        machine.now_ms += guess_pause(wrong);
        check_activity(state);
    }
    ASSERT_EQ(machine.writes.back(), empty_prompt);
    type("x\r");  // the fourth: 8 s
    EXPECT_EQ(machine.writes.back(), pause_prompt(8));
    machine.writes.clear();
    // 7500 ms are left, which rounds up to 8, so the row is not written again.
    machine.now_ms += std::chrono::milliseconds(500);
    check_activity(state);
    EXPECT_THAT(machine.writes, IsEmpty());
    // 6900 ms are left, shown as 7.
    machine.now_ms += std::chrono::milliseconds(600);
    check_activity(state);
    EXPECT_THAT(machine.writes, ElementsAre(pause_prompt(7)));
    machine.now_ms += std::chrono::milliseconds(6900);
    check_activity(state);
    EXPECT_THAT(machine.writes, ElementsAre(pause_prompt(7), empty_prompt));
    EXPECT_TRUE(type("pw\r"));
}

TEST_F(CheckActivity, ControlBytesAreNeverKept) {
    lock_with("ab");
    // Backspace on nothing, tab, escape, Ctrl-C, Ctrl-Z, Ctrl-\ and an arrow's byte.
    EXPECT_FALSE(type("\b\t\x1b\x03\x1a\x1c\x1e"));
    EXPECT_EQ(state.input_length, 0);
    // Each control byte still draws the prompt once, though it adds no star.
    EXPECT_EQ(machine.writes.size(), 7u);
    for (const auto& text : machine.writes) {
        EXPECT_EQ(text, prompt_with(0));
    }
    EXPECT_TRUE(type("ab\r"));
}

TEST_F(CheckActivity, BackspaceAndDeleteRemoveTheLastCharacter) {
    lock_with("ac");
    EXPECT_FALSE(type("ab\b"));
    EXPECT_EQ(machine.writes.back(), prompt_with(1));
    EXPECT_FALSE(type("x\x7f"));
    EXPECT_EQ(machine.writes.back(), prompt_with(1));
    // Matches "ac" only if both removals really shortened the input.
    EXPECT_TRUE(type("c\r"));
}

TEST_F(CheckActivity, HighBytesCountAsCharacters) {
    lock_with("\xb1\xb2");  // half-width katakana
    EXPECT_FALSE(type("\xb1\xb2"));
    EXPECT_EQ(state.input_length, 2);
    EXPECT_TRUE(type("\r"));
}

TEST_F(CheckActivity, OnlySixteenCharactersCount) {
    lock_with("12345678901234567890");
    EXPECT_FALSE(type("1234567890123456789"));
    EXPECT_EQ(state.input_length, 16);
    EXPECT_EQ(machine.writes.back(), prompt_with(16));
    // Matches because the password, too, counts only up to its sixteenth character.
    EXPECT_TRUE(type("\r"));
}

TEST_F(CheckActivity, ALongPasteKeepsSixteenCharacters) {
    lock_with("x");
    EXPECT_FALSE(type(std::string(10000, 'y')));
    EXPECT_EQ(state.input_length, 16);
    // Once sixteen are held, further keys overwrite slot 16 without advancing, and Enter puts the
    // closing zero there; slot 17 stays untouched.
    EXPECT_EQ(state.input_buffer[17], 0);
    EXPECT_FALSE(type("\r"));
    EXPECT_EQ(machine.beeps, 1);
}

// A lock on the login password (--login): after Enter, the check between two passes gets
// all that was typed, beyond 16 characters, while the keys behind it wait; a wrong one
// pauses as ever, and what was typed is gone from the input either way. The stars end at
// the row's edge.
TEST_F(CheckActivity, APasswordCheckDecidesAtEnter) {
    struct Check : PasswordCheck {
        std::vector<std::string> asked;
        bool right(const char* typed) override {
            asked.emplace_back(typed);
            return asked.back() == "x" + std::string(39, 'L');
        }
    } check;
    state.lock_enabled = true;
    state.password_check = &check;
    state.input_limit = static_cast<int>(login_password_limit);
    state.screen_cols = 40;
    machine.keys = std::string(39, 'L') + "\rx";
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(check_activity(state));
    }
    EXPECT_EQ(machine.keys, "x");
    EXPECT_THAT(check.asked, IsEmpty());
    EXPECT_FALSE(finish_password_check(state));
    EXPECT_EQ(machine.beeps, 1);
    EXPECT_THAT(state.input_buffer, Each(0));
    machine.now_ms += guess_pause(1);
    EXPECT_FALSE(type(std::string(39, 'L')));
    EXPECT_EQ(machine.writes.back(), prompt_with(25));
    EXPECT_FALSE(type("\r"));
    EXPECT_TRUE(finish_password_check(state));
    EXPECT_EQ(state.live_count, 0);
    EXPECT_THAT(check.asked, ElementsAre(std::string(39, 'L'), "x" + std::string(39, 'L')));
}

TEST_F(CheckActivity, MouseMovementStopsWithoutPassword) {
    state.use_mouse = true;
    machine.moves = {false, true};
    EXPECT_FALSE(check_activity(state));
    EXPECT_TRUE(check_activity(state));
}

TEST_F(CheckActivity, MouseMovementShowsThePromptUnderLock) {
    state.use_mouse = true;
    lock_with("pw");
    machine.moves = {true};
    EXPECT_FALSE(check_activity(state));
    EXPECT_THAT(machine.writes, ElementsAre(empty_prompt));
    EXPECT_EQ(state.prompt_time, 100);

    // Once something is typed, movement leaves the prompt alone.
    machine.writes.clear();
    EXPECT_FALSE(type("p"));
    machine.moves = {true};
    // A later time, so that a restarted time-out would show as 105 instead of 100.
    machine.now = 105;
    EXPECT_FALSE(check_activity(state));
    EXPECT_THAT(machine.writes, ElementsAre(prompt_with(1)));
    EXPECT_EQ(state.prompt_time, 100);
}

// Counted from the end of the pause after a wrong password, while nothing is typed.
TEST_F(CheckActivity, EmptyPromptGoesAwayAfterMoreThanTenSeconds) {
    state.use_mouse = true;
    lock_with("pw");
    type("\r");
    // The end of the pause restarts the time-out at 101, not at the wrong guess's 100.
    machine.now = 101;
    machine.now_ms += guess_pause(1);
    check_activity(state);
    EXPECT_EQ(machine.writes.back(), empty_prompt);
    machine.writes.clear();
    // 111 - 101 is exactly 10, and the time-out needs more than that; 112 gives 11.
    machine.now = 111;
    check_activity(state);
    EXPECT_THAT(machine.writes, IsEmpty());
    machine.now = 112;
    check_activity(state);
    EXPECT_THAT(machine.writes, ElementsAre(no_prompt));
    EXPECT_EQ(state.prompt_time, 0);
    // A prompt_time of 0 means no time-out is running, so the row is not blanked twice.
    check_activity(state);
    EXPECT_EQ(machine.writes.size(), 1u);
}

TEST_F(CheckActivity, NoTimeOutWithoutTheMouseOption) {
    lock_with("pw");
    type("\r");
    machine.writes.clear();
    // Only the seconds clock jumps; the millisecond clock stands still, so the pause count is not
    // redrawn either.
    machine.now = 1000;
    check_activity(state);
    EXPECT_THAT(machine.writes, IsEmpty());
}

TEST_F(CheckActivity, NoTimeOutWhileSomethingIsTyped) {
    state.use_mouse = true;
    lock_with("pw");
    type("\r");
    // Ends the pause so that "p" is taken; from then on the input length alone holds the time-out
    // back.
    machine.now_ms += guess_pause(1);
    type("p");
    machine.writes.clear();
    machine.now = 1000;
    check_activity(state);
    EXPECT_THAT(machine.writes, IsEmpty());
}

}  // namespace
}  // namespace zk
