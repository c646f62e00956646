// The keys that the console drops for want of room in its key queue, on the built program
// that drops them: the saver, whose lock holds 48 keys for its checks and drops the rest of a
// paste with one beep.
#include <gtest/gtest.h>

#include <string>

#include "testing/pty_screen.h"

namespace zk {
namespace {

using harness::PtyScreen;

// The saver's prompt as it stands with this many characters typed.
std::string prompt_with(int characters) {
    return "Password>" + std::string(static_cast<std::size_t>(characters), '*') + "_";
}

// Ctrl-A: a key that the prompt takes and that changes nothing on it.
std::string ignored_keys(std::size_t count) {
    return std::string(count, '\x01');
}

// A paste far beyond the 48 keys that wait for the checks gives one beep, however many of
// its keys are dropped; a later paste that overflows the queue again gives one more. The
// last key of each paste that shows on the prompt lies well inside the 48: once it shows,
// the whole paste has long been read, and every beep it was to give has been given.
TEST(DroppedKeys, ARunOfDroppedKeysBeepsOnce) {
    PtyScreen pty(harness::Program{SAVER_PATH, {"-kpw"}, "saver"});
    ASSERT_TRUE(pty.wait_for_output("\x1b[13;40H\x1b[37m*"));  // the first star

    pty.send(std::string(16, 'z') + ignored_keys(31) + "\x7f" + ignored_keys(4000));
    ASSERT_TRUE(pty.wait_for_text(24, prompt_with(16)));
    ASSERT_TRUE(pty.wait_for_text(24, prompt_with(15)));
    EXPECT_EQ(pty.bell_count(), 1);

    pty.send(std::string(15, '\x7f') + ignored_keys(16) + "q" + ignored_keys(4000));
    ASSERT_TRUE(pty.wait_for_text(24, prompt_with(0)));
    ASSERT_TRUE(pty.wait_for_text(24, prompt_with(1)));
    EXPECT_EQ(pty.bell_count(), 2);
}

}  // namespace
}  // namespace zk
