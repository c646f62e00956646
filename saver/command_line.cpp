/*
 * Turns the saver's arguments into state: the mouse switch, the lock and its password.
 * read_command_line walks argv once, and each password it meets replaces the one before.
 * saver_info_request applies the same rule for a bare "-k", so both agree on which word is a
 * password. It needs argv before that walk: blanking turns "-kabc" into a bare "-k", and the word
 * behind it would then be skipped.
 */
#include "saver/command_line.h"

#include <string.h>
#include <cstring>

#include "terminal/ascii.h"

namespace zk {

namespace {

bool is_mouse_option(const char* arg) {
    return equal_ignoring_ascii_case(arg + 1, "m");
}

bool is_key_option(const char* arg) {
    // Words that go on after the letter count too, so "-keep" is the password "eep".
    return ascii_upper(arg[1]) == 'K';
}

// A "-k" whose password is the next argument.
bool takes_next_argument(const char* arg) {
    return arg[0] == '-' && is_key_option(arg) && arg[2] == '\0';
}

void overwrite(char* text) {
    explicit_bzero(text, std::strlen(text));
}

}  // namespace

void take_password(SaverState& state, const char* text) {
    state.password.fill('\0');
    std::size_t length = strnlen(text, password_limit);
    std::memcpy(state.password.data(), text, length);
    // An empty text clears the password but leaves an earlier lock on, so "-kfirst" and then "-k"
    // with "" still lock.
    if (length > 0) {
        state.lock_enabled = true;
    }
}

void drop_password(SaverState& state) {
    explicit_bzero(state.password.data(), state.password.size());
    state.lock_enabled = false;
}

InfoRequest saver_info_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (takes_next_argument(argv[i])) {
            ++i;
        } else if (const InfoRequest info = info_option(argv[i]); info != InfoRequest::none) {
            return info;
        }
    }
    return InfoRequest::none;
}

CommandLine read_command_line(SaverState& state, int argc, char** argv) {
    CommandLine result;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg[0] != '-') {
            continue;
        }
        if (is_mouse_option(arg)) {
            state.use_mouse = true;
        }
        if (!is_key_option(arg)) {
            continue;
        }
        if (!takes_next_argument(arg)) {
            take_password(state, arg + 2);
            overwrite(arg + 2);
        } else if (i + 1 < argc) {
            ++i;
            take_password(state, argv[i]);
            overwrite(argv[i]);
        } else {
            result.ask_password = true;
        }
    }
    return result;
}

}  // namespace zk
