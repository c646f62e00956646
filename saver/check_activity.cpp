#include "saver/check_activity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace zk {

namespace {

constexpr std::uint8_t enter_key = 0x0d;
constexpr std::uint8_t backspace_key = 0x08;
// Backspace on today's terminals sends DEL; it removes a character as 08h does.
constexpr std::uint8_t delete_key = 0x7f;
constexpr std::int32_t prompt_timeout_seconds = 10;
constexpr std::chrono::seconds longest_guess_pause{30};

void write_prompt_line(SaverState& state, const char* format, const char* masked = nullptr) {
    char text[96];
    int length = masked ? std::snprintf(text, sizeof text, format, state.screen_rows, 1, masked)
                        : std::snprintf(text, sizeof text, format, state.screen_rows, 1);
    state.machine->write_screen(std::string_view(text, static_cast<std::size_t>(length)));
}

void show_empty_prompt(SaverState& state) {
    write_prompt_line(state, "\x1b[%d;%dHPassword>_                       ");
    state.prompt_shown = true;
}

void show_prompt_with_input(SaverState& state) {
    std::string masked(static_cast<std::size_t>(state.input_length), '*');
    write_prompt_line(state, "\x1b[%d;%dHPassword>%s_     ", masked.c_str());
    state.prompt_shown = true;
}

void take_prompt_away(SaverState& state) {
    write_prompt_line(state, "\x1b[%d;%dH                                 ");
    state.prompt_shown = false;
}

unsigned char fold_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool typed_password_matches(const SaverState& state) {
    for (std::size_t i = 0;; ++i) {
        auto typed = fold_ascii(state.input_buffer[i]);
        auto wanted = fold_ascii(static_cast<unsigned char>(state.password[i]));
        if (typed != wanted) {
            return false;
        }
        if (typed == 0) {
            return true;
        }
    }
}

bool stop(SaverState& state) {
    state.live_count = 0;
    return true;
}

// With the mouse option: the time-out of an empty prompt, and movement.
bool check_mouse(SaverState& state) {
    SaverMachine& machine = *state.machine;
    machine.mouse_poll();
    if (state.input_length == 0 && state.prompt_time > 0 &&
        machine.clock_seconds() - state.prompt_time > prompt_timeout_seconds) {
        take_prompt_away(state);
        state.prompt_time = 0;
    }
    if (machine.mouse_moved()) {
        if (!state.lock_enabled) {
            return stop(state);
        }
        if (state.input_length == 0) {
            show_empty_prompt(state);
            state.prompt_time = machine.clock_seconds();
        }
    }
    return false;
}

// A paste of guesses must not run on: after a wrong password the keys typed meanwhile are
// dropped, for longer after each one.
void refuse_keys_for_a_while(SaverState& state) {
    ++state.wrong_guesses;
    state.keys_refused_until =
        state.machine->clock_milliseconds() + guess_pause(state.wrong_guesses);
}

bool keys_refused(SaverState& state) {
    return state.wrong_guesses > 0 &&
           state.machine->clock_milliseconds() < state.keys_refused_until;
}

bool take_key(SaverState& state, std::uint8_t c) {
    auto& buffer = state.input_buffer;
    buffer[state.input_length] = c;
    if (c == 0) {
        return false;
    }
    if (!state.lock_enabled) {
        return stop(state);
    }
    if (c == enter_key) {
        buffer[state.input_length] = 0;
        if (typed_password_matches(state)) {
            return stop(state);
        }
        show_empty_prompt(state);
        state.machine->beep(0);
        state.input_length = 0;
        state.prompt_time = state.machine->clock_seconds();
        refuse_keys_for_a_while(state);
        return false;
    }
    if (c < 0x20 || c == delete_key) {
        if ((c == backspace_key || c == delete_key) && state.input_length > 0) {
            --state.input_length;
        }
        buffer[state.input_length] = 0;
    }
    if (buffer[state.input_length] != 0 && state.input_length < static_cast<int>(password_limit)) {
        ++state.input_length;
        buffer[state.input_length] = 0;
    }
    show_prompt_with_input(state);
    return false;
}

}  // namespace

bool check_activity(SaverState& state) {
    if (state.use_mouse && check_mouse(state)) {
        return true;
    }
    if (state.machine->key_waiting()) {
        if (keys_refused(state)) {
            state.machine->drop_keys();
            return false;
        }
        return take_key(state, state.machine->read_key());
    }
    return false;
}

std::chrono::milliseconds guess_pause(int wrong_guesses) {
    if (wrong_guesses < 1) {
        return std::chrono::milliseconds{0};
    }
    const int doublings = std::min(wrong_guesses - 1, 5);
    return std::min<std::chrono::milliseconds>(std::chrono::seconds{1 << doublings},
                                               longest_guess_pause);
}

void show_prompt_again(SaverState& state) {
    if (!state.prompt_shown) {
        return;
    }
    if (state.input_length > 0) {
        show_prompt_with_input(state);
    } else {
        show_empty_prompt(state);
    }
}

}  // namespace zk
