// The state that the star, the wanderers and the password lock share, and what they need
// from the machine. The main flow holds one; the task functions reach it through a
// SaverStateScope (figures.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zk {

// The size the figures and the prompt use: columns, and one less than the lines (at most
// 29), as screen_cols and screen_rows.
struct ScreenSize {
    int cols = 80;
    int rows = 24;
    friend bool operator==(ScreenSize, ScreenSize) = default;
};

// The machine as the animation and the lock see it: the terminal one is in
// machine_services.h, tests put a fake in its place.
class SaverMachine {
  public:
    virtual ~SaverMachine() = default;
    virtual void mouse_poll() = 0;
    virtual bool mouse_moved() const = 0;  // the moved bit after the last mouse_poll
    virtual bool key_waiting() = 0;
    virtual std::uint8_t read_key() = 0;  // only after key_waiting said so
    virtual void drop_keys() = 0;         // every key byte waiting now
    virtual void beep() = 0;              // an audible signal, after a wrong password
    virtual void write_screen(std::string_view cp932_text) = 0;
    virtual std::int32_t clock_seconds() = 0;  // whole seconds, only differences count
    virtual std::chrono::milliseconds clock_milliseconds() = 0;  // the same clock, finer
    // After each pass of the scheduler: the pass's output goes out, then (with wait) the
    // pause until the next pass is due. False when the terminal has gone away.
    virtual bool end_pass(bool /*wait*/) { return true; }
    // Once after the terminal changed under the saver (a new size, or modes and screen
    // changed from outside), with the screen cleared: the size to draw in from now on.
    virtual std::optional<ScreenSize> take_screen_change() { return std::nullopt; }
};

// What Enter at the lock's prompt asks when the password is not the saver's own (--login).
class PasswordCheck {
  public:
    virtual ~PasswordCheck() = default;
    virtual bool right(const char* typed) = 0;  // typed: the input, ending at its zero
};

inline constexpr std::size_t password_limit = 16;
// A login password is longer than the DOS saver's 16 characters as often as not.
inline constexpr std::size_t login_password_limit = 128;
inline constexpr int live_limit = 120;  // the star and at most 119 wanderers
inline constexpr int wanderer_lifetime = 284;

struct SaverState {
    bool use_mouse = false;
    bool lock_enabled = false;
    std::array<char, password_limit + 2> password{};
    std::array<unsigned char, login_password_limit + 2> input_buffer{};
    int input_length = 0;
    // The characters the prompt takes: 16, or more for a login password.
    int input_limit = static_cast<int>(password_limit);
    // Asked after Enter instead of comparing with `password`, when set; the check runs
    // between two passes (finish_password_check), on the scheduler's own stack, as PAM's
    // modules may need more than a figure's.
    PasswordCheck* password_check = nullptr;
    bool check_pending = false;
    std::int32_t prompt_time = 0;
    bool prompt_shown = false;
    // Wrong passwords so far (only the right one ends the lock), and until when the prompt
    // takes no keys after the last of them.
    int wrong_guesses = 0;
    std::chrono::milliseconds keys_refused_until{0};
    // The seconds of the pause that the prompt shows; 0 when it shows none.
    int pause_shown = 0;
    int live_count = 1;
    int next_colour = 7;
    int star_col = 0;
    int star_row = 0;
    std::uint32_t random_state = 1;
    int screen_cols = 80;
    int screen_rows = 24;
    SaverMachine* machine = nullptr;
};

// Clears the password and the typed input where they lie in memory.
void wipe_secrets(SaverState& state);

}  // namespace zk
