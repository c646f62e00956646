#include "saver/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk {
namespace {

struct Args {
    explicit Args(std::vector<std::string> words) : storage(std::move(words)) {
        storage.insert(storage.begin(), "saver");
        // Pointers are taken only after the insert, which moves the strings and would leave
        // earlier pointers dangling. For the same reason storage must not change afterwards, and a
        // copy of Args would still point into the original's words.
        for (auto& word : storage) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

struct CommandLineCase {
    std::vector<std::string> args;
    bool use_mouse;
    bool lock_enabled;
    std::string password;
    bool ask_password;
    bool login = false;
};

class CommandLineTable : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTable, ReadsOptionsInOrder) {
    const CommandLineCase& c = GetParam();
    Args args(c.args);
    SaverState state;
    CommandLine result = read_command_line(state, args.argc(), args.argv());
    EXPECT_EQ(state.use_mouse, c.use_mouse);
    EXPECT_EQ(state.lock_enabled, c.lock_enabled);
    EXPECT_EQ(std::string(state.password.data()), c.password);
    EXPECT_EQ(result.ask_password, c.ask_password);
    EXPECT_EQ(result.login, c.login);
    // Whether a lock is asked for is seen without taking the password.
    Args again(c.args);
    EXPECT_EQ(lock_requested(again.argc(), again.argv()), c.lock_enabled || c.ask_password);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTable,
    ::testing::Values(CommandLineCase{{}, false, false, "", false},
                      CommandLineCase{{"-m"}, true, false, "", false},
                      CommandLineCase{{"-M"}, true, false, "", false},
                      CommandLineCase{{"-mouse", "-x", "m", "word"}, false, false, "", false},
                      CommandLineCase{{"-kabc"}, false, true, "abc", false},
                      CommandLineCase{{"-K", "Secret"}, false, true, "Secret", false},
                      CommandLineCase{{"-k", "-m"}, false, true, "-m", false},
                      CommandLineCase{
                          {"-k", "12345678901234567890"}, false, true, "1234567890123456", false},
                      CommandLineCase{{"-kfirst", "-m", "-ksecond"}, true, true, "second", false},
                      CommandLineCase{{"-kfirst", "-k", ""}, false, true, "", false},
                      CommandLineCase{{"-k", ""}, false, false, "", false},
                      CommandLineCase{{"-kx", "-k"}, false, true, "x", true},
                      CommandLineCase{{"-m", "-k"}, true, false, "", true},
                      CommandLineCase{{"-keep"}, false, true, "eep", false},
                      // --login: a lock on the login password, which no -k changes.
                      CommandLineCase{{"--login"}, false, true, "", false, true},
                      CommandLineCase{{"-m", "--login", "-kword"}, true, true, "", false, true},
                      CommandLineCase{{"--login", "-k"}, false, true, "", false, true},
                      CommandLineCase{{"-k", "--login"}, false, true, "--login", false},
                      CommandLineCase{{"-login", "--Login"}, false, false, "", false}));

TEST(CommandLine, OverwritesEveryPasswordInArgv) {
    Args args({"-kfirst", "-k", "second-one", "-m"});
    SaverState state;
    read_command_line(state, args.argc(), args.argv());
    EXPECT_STREQ(args.argv()[1], "-k");
    EXPECT_EQ(args.storage[1], std::string("-k\0\0\0\0\0", 7));
    EXPECT_EQ(args.storage[3], std::string(10, '\0'));
    EXPECT_STREQ(args.argv()[4], "-m");
    EXPECT_STREQ(state.password.data(), "second-one");
    // The process that only waits for the lock overwrites its own copy the same way.
    Args parent({"-kfirst", "-k", "second-one", "-m"});
    hide_passwords(parent.argc(), parent.argv());
    EXPECT_EQ(parent.storage, args.storage);
}

}  // namespace
}  // namespace zk
