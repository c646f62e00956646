#include "saver/check_activity.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "terminal/ascii.h"
#include "terminal/encoding.h"
#include "terminal/escape_sequences.h"
#include "terminal/key_codes.h"

namespace zk {

namespace {

constexpr std::int32_t prompt_timeout_seconds = 10;
// "Password>_" and 23 blanks.
constexpr std::size_t empty_prompt_width = 33;
constexpr std::chrono::seconds longest_guess_pause{30};

// The prompt's row, column 1, then the text.
void write_prompt_line(SaverState& state, std::string_view text) {
    state.machine->write_screen(cursor_to(1, state.screen_rows) + std::string(text));
}

// Seconds left of the pause after a wrong password, rounded up; 0 when none runs.
int pause_seconds_left(SaverState& state) {
    if (state.wrong_guesses == 0)
        return 0;
    const auto left = state.keys_refused_until - state.machine->clock_milliseconds();
    return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
}

// The empty prompt, with the seconds left while a pause runs ("Password>_  (wait 4 s)"),
// in the empty prompt's width.
void show_empty_prompt(SaverState& state) {
    const int pause = pause_seconds_left(state);
    std::string text = "Password>_";
    if (pause > 0)
        text += "  (wait " + std::to_string(pause) + " s)";
    text.resize(empty_prompt_width, ' ');
    write_prompt_line(state, text);
    state.prompt_shown = true;
    state.pause_shown = pause;
}

// The count of a pause goes down on the prompt, and the plain prompt comes back at its end;
// from then on an empty prompt's time-out counts.
void follow_pause(SaverState& state) {
    if (state.pause_shown == 0 || !state.prompt_shown ||
        pause_seconds_left(state) == state.pause_shown)
        return;
    show_empty_prompt(state);
    if (state.pause_shown == 0 && state.prompt_time > 0)
        state.prompt_time = state.machine->clock_seconds();
}

// The masked input, as long as the row has room for it (a login password may be long).
void show_prompt_with_input(SaverState& state) {
    constexpr int frame = 15;  // "Password>" and "_     "
    const int room = std::max(0, state.screen_cols - frame);
    const std::string masked(static_cast<std::size_t>(std::min(state.input_length, room)), '*');
    write_prompt_line(state, "Password>" + masked + "_     ");
    state.prompt_shown = true;
}

void take_prompt_away(SaverState& state) {
    write_prompt_line(state, "                                 ");
    state.prompt_shown = false;
}

// Both texts end at their first zero byte.
bool typed_password_matches(const SaverState& state) {
    const char* typed = reinterpret_cast<const char*>(state.input_buffer.data());
    return equal_ignoring_ascii_case(std::string_view(typed), state.password.data());
}

bool stop(SaverState& state) {
    state.live_count = 0;
    return true;
}

// With the mouse option: the time-out of an empty prompt, and movement.
bool check_mouse(SaverState& state) {
    SaverMachine& machine = *state.machine;
    machine.mouse_poll();
    if (state.input_length == 0 && state.prompt_time > 0 && state.pause_shown == 0 &&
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

// The typed input is gone once it has been compared; a wrong one beeps, empties the prompt
// and starts a pause.
bool answer_password(SaverState& state, bool right) {
    explicit_bzero(state.input_buffer.data(), state.input_buffer.size());
    if (right) {
        return stop(state);
    }
    refuse_keys_for_a_while(state);
    show_empty_prompt(state);
    state.machine->beep();
    state.input_length = 0;
    state.prompt_time = state.machine->clock_seconds();
    return false;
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
    if (c == key_enter) {
        buffer[state.input_length] = 0;
        if (state.password_check != nullptr) {
            state.check_pending = true;
            return false;
        }
        return answer_password(state, typed_password_matches(state));
    }
    if (is_control_byte(c)) {
        // Backspace on today's terminals sends DEL; it removes a character as 08h does.
        if ((c == key_backspace || c == key_delete) && state.input_length > 0) {
            --state.input_length;
        }
        buffer[state.input_length] = 0;
    }
    if (buffer[state.input_length] != 0 && state.input_length < state.input_limit) {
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
    follow_pause(state);
    // Keys wait while a password is being checked.
    if (!state.check_pending && state.machine->key_waiting()) {
        if (keys_refused(state)) {
            state.machine->drop_keys();
            return false;
        }
        return take_key(state, state.machine->read_key());
    }
    return false;
}

bool finish_password_check(SaverState& state) {
    if (!state.check_pending) {
        return false;
    }
    state.check_pending = false;
    return answer_password(state, state.password_check->right(
                                      reinterpret_cast<const char*>(state.input_buffer.data())));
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
