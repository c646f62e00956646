#include "saver/saver_main.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "saver/check_activity.h"
#include "saver/command_line.h"
#include "saver/figures.h"
#include "saver/login_check.h"
#include "saver/machine_services.h"
#include "saver/sealed_process.h"
#include "saver/task_switch.h"
#include "terminal/encoding.h"
#include "terminal/escape_sequences.h"
#include "terminal/key_codes.h"
#include "terminal/terminal_capabilities.h"
#include "terminal/terminal_modes.h"

namespace zk {

namespace {

constexpr std::uint16_t task_reserve = 512;
constexpr std::uint16_t task_slot = 512;

enum class SecretLine { entered, cancelled };

// How often the password question looks at the terminal while it waits for a key, as the
// lock's passes do.
constexpr std::chrono::milliseconds secret_key_look{40};

void say(Console& console, std::string_view text) {
    console.write_bytes(text);
    console.flush();
}

// No reading in the background: the terminal is left to the shell (and let go of) until it
// is the saver's again.
void wait_for_the_terminal(Console& console, ExclusiveTerminal* exclusive) {
    if (console.in_foreground())
        return;
    if (exclusive)
        exclusive->let_go();
    console.wait_for_foreground();
    if (exclusive)
        exclusive->take();
}

// The next keys of a secret line, read when they have come, with the terminal's modes taken
// back before the wait, before the read and after it: when another program had switched
// echo on, what it echoed is taken off the line, which shows its prompt again.
void read_secret_keys(Console& console, TerminalModes& modes, ExclusiveTerminal* exclusive,
                      std::string_view prompt) {
    wait_for_the_terminal(console, exclusive);
    bool echoed = false;
    const auto take_back = [&] {
        bool echo_was_on = false;
        if (!console.input_ended() && modes.take_back_if_changed(&echo_was_on))
            echoed = echoed || echo_was_on;
    };
    take_back();
    if (!console.input_ended())
        console.wait_unread(KeyDecoder::Clock::now() + secret_key_look, /*wake_on_input=*/true);
    take_back();
    console.read_waiting();
    take_back();
    if (echoed)
        say(console, "\r" + std::string(erase_to_line_end) + std::string(prompt));
}

// One line typed without echo after its prompt; up to 16 bytes are kept, the rest is counted
// so that backspace stays in step with what was typed.
SecretLine read_secret_line(Console& console, TerminalModes& modes, ExclusiveTerminal* exclusive,
                            std::string_view prompt, std::array<char, password_limit + 2>& line) {
    say(console, prompt);
    line.fill('\0');
    std::size_t typed = 0;
    for (;;) {
        if (caught_ending_signal() != 0)
            return SecretLine::cancelled;
        if (!console.key_buffered() && !console.input_ended()) {
            read_secret_keys(console, modes, exclusive, prompt);
            continue;
        }
        std::uint8_t c = console.read_key();
        if (console.input_ended() || c == key_ctrl_c) {
            return SecretLine::cancelled;
        }
        if (c == key_enter || c == key_line_feed) {
            return SecretLine::entered;
        }
        if (c == key_backspace || c == key_delete) {
            if (typed > 0 && --typed < password_limit) {
                line[typed] = '\0';
            }
        } else if (c == key_ctrl_u) {
            line.fill('\0');
            typed = 0;
        } else if (!is_control_byte(c)) {
            if (typed < password_limit) {
                line[typed] = static_cast<char>(c);
            }
            ++typed;
        }
    }
}

// The animation screen, the star and its wanderers until every task has ended, and the
// screen cleared again. False when the task stacks could not be reserved: nothing ran.
bool run_animation(SaverState& state, Console& console, Guards& guards, MouseTracking* mouse,
                   ScreenSize size, const TerminalCapabilities& terminal_capabilities,
                   ExclusiveTerminal* exclusive) {
    AnimationScreen screen(console, guards, terminal_capabilities);
    TerminalMachine machine(console, screen, mouse, size, exclusive);
    state.machine = &machine;
    SaverStateScope figures_state(state);
    set_task_pass_hook([&state](bool cut_short) { saver_pass(state, cut_short); });
    set_task_overflow_restore(restore_terminal_now);
    task_init(task_reserve, task_slot);
    const bool stacks_reserved = task_table().task_capacity > 0;
    task_run(star_task);
    task_release();
    set_task_pass_hook(nullptr);
    state.machine = nullptr;
    return stacks_reserved;
}

}  // namespace

bool ask_password(Console& console, TerminalModes& modes, SaverState& state, SecretGuard* guard,
                  ExclusiveTerminal* exclusive) {
    std::array<char, password_limit + 2> first{};
    std::array<char, password_limit + 2> second{};
    if (guard) {
        guard->lock_pages(first.data(), first.size());
        guard->lock_pages(second.data(), second.size());
    }
    bool given = false;
    for (;;) {
        if (read_secret_line(console, modes, exclusive, "Password: ", first) ==
            SecretLine::cancelled) {
            break;
        }
        say(console, "\r\n");
        if (first[0] == '\0') {
            say(console, "No password: the screen is not locked.\r\n");
            drop_password(state);
            given = true;
            break;
        }
        if (read_secret_line(console, modes, exclusive, "Again: ", second) ==
            SecretLine::cancelled) {
            break;
        }
        say(console, "\r\n");
        if (std::memcmp(first.data(), second.data(), first.size()) == 0) {
            take_password(state, first.data());
            given = true;
            break;
        }
        say(console, "The two passwords differ; try again.\r\n");
    }
    explicit_bzero(first.data(), first.size());
    explicit_bzero(second.data(), second.size());
    if (!given && caught_ending_signal() == 0) {
        say(console, "\r\nsaver: no password given; not started.\r\n");
    }
    return given;
}

void saver_pass(SaverState& state, bool cut_short) {
    if (state.live_count != 0 && finish_password_check(state)) {
        cut_short = false;
    }
    if (cut_short && state.live_count != 0) {
        return;
    }
    if (!state.machine->end_pass(state.live_count != 0)) {
        state.live_count = 0;
    }
    if (auto size = state.machine->take_screen_change(); size && state.live_count != 0) {
        follow_screen_change(state, *size);
    }
}

namespace {

std::string user_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// Whether the terminal may carry a password: not when others can read its device, nor when
// it belongs to another user (after su), who can read it too.
bool terminal_private(Console& console, const std::optional<TerminalDevice>& device) {
    if (!device) {
        return true;
    }
    if (device->owner != ::getuid()) {
        say(console, "saver: " + device->path + " belongs to " + user_name(device->owner) +
                         ", who could take the password typed there; not started.\r\n");
        return false;
    }
    if (!readable_by_others(*device)) {
        return true;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(device->mode & 07777));
    say(console, "saver: other users can read " + device->path + " (mode " + mode +
                     ") and could take the password typed there; not started.\r\n"
                     "Make it private first: chmod go-r " +
                     device->path + "\r\n");
    return false;
}

// The main flow: the command line, the checks of the terminal, the machine set-up around
// the animation, and the way back. An ending signal caught on the way leaves it at the next
// look, through the same wipe.
ExitStatus main_flow(int argc, char** argv) {
    SaverState state;
    // The command line first, so that a password leaves the process list at once.
    CommandLine command_line = read_command_line(state, argc, argv);
    const bool lock_asked = state.lock_enabled || command_line.ask_password;
    std::optional<SecretGuard> guard;
    if (lock_asked) {
        guard.emplace();
        guard->lock_pages(&state.password, sizeof state.password);
        guard->lock_pages(&state.input_buffer, sizeof state.input_buffer);
    }
    // Wiped on every way out.
    struct WipeAtEnd {
        SaverState& state;
        ~WipeAtEnd() { wipe_secrets(state); }
    } wipe_at_end{state};

    ControllingTerminal terminal;
    if (terminal.fd() < 0) {
        std::fprintf(stderr, "saver: no terminal: /dev/tty: %s\n", std::strerror(terminal.error()));
        return ExitStatus::failed;
    }
    const TerminalCapabilities capabilities = terminal_capabilities(std::getenv("TERM"));
    if (!capabilities.moves_cursor) {
        std::fputs(cannot_move_cursor_message("saver", std::getenv("TERM")).c_str(), stderr);
        return ExitStatus::failed;
    }
    // The console wipes the keys it read as it goes.
    Console console = saver_console(terminal.fd(), terminal.fd(), lock_asked);
    if (guard) {
        for (const MemoryRegion& keys : console.key_memory()) {
            guard->lock_pages(keys.data, keys.size);
        }
    }
    const std::optional<TerminalDevice> device =
        lock_asked ? controlling_terminal_device() : std::nullopt;
    if (lock_asked && !terminal_private(console, device)) {
        return ExitStatus::failed;
    }
    std::unique_ptr<LoginCheck> login;
    if (command_line.login) {
        std::string error;
        login = LoginCheck::start(device ? device->path : "", error);
        if (!login) {
            say(console,
                "saver: PAM cannot check the login password (" + error + "); not started.\r\n");
            return ExitStatus::failed;
        }
        state.password_check = login.get();
        state.input_limit = static_cast<int>(login_password_limit);
    }
    // Started in the background (saver &), it waits for its turn before it takes the
    // terminal.
    console.wait_for_foreground();
    if (console.input_ended() || caught_ending_signal() != 0) {
        return ExitStatus::ok;
    }
    // No other program may open the terminal from before its modes are the lock's.
    std::optional<ExclusiveTerminal> exclusive;
    if (lock_asked) {
        exclusive.emplace(terminal.fd());
    }
    ExclusiveTerminal* held = exclusive ? &*exclusive : nullptr;
    const ScreenSize size = query_screen_size(terminal.fd(), terminal.fd());
    Guards guards(terminal.fd(), terminal.fd());
    if (command_line.ask_password &&
        !ask_password(console, guards.modes(), state, guard ? &*guard : nullptr, held)) {
        return ExitStatus::failed;
    }
    state.screen_cols = size.cols;
    state.screen_rows = size.rows;
    std::optional<MouseTracking> mouse;
    if (state.use_mouse) {
        mouse.emplace(console, guards, capabilities);
    }
    const bool stacks_reserved =
        run_animation(state, console, guards, mouse ? &*mouse : nullptr, size, capabilities, held);
    task_report_overflow();
    if (!stacks_reserved) {
        say(console, "saver: no room for the task stacks; nothing was shown.\r\n");
    }
    return stacks_reserved ? ExitStatus::ok : ExitStatus::failed;
}

// Zeroes the stack below the caller, where the frames of the lock held the keys last
// typed.
[[gnu::noinline]] void wipe_stack_below() {
    std::array<unsigned char, 64 * 1024> below;
    explicit_bzero(below.data(), below.size());
}

// The saver as it runs in its own process: an ending signal caught on the way ends it by
// that signal, once everything is wiped and the terminal given back.
ExitStatus run_to_the_end(int argc, char** argv) {
    catch_ending_signals();
    const ExitStatus status = main_flow(argc, argv);
    wipe_stack_below();
    if (const int sig = caught_ending_signal(); sig != 0) {
        end_by_signal(sig);
    }
    return status;
}

}  // namespace

ExitStatus run_saver(int argc, char** argv) {
    const auto run = [argc, argv] { return run_to_the_end(argc, argv); };
    return lock_requested(argc, argv) ? run_sealed(run, argc, argv) : run();
}

}  // namespace zk
