#include "saver/saver_main.h"

#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "saver/command_line.h"
#include "saver/figures.h"
#include "saver/machine_services.h"
#include "saver/task_switch.h"
#include "terminal/encoding.h"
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

// Before each key of a secret line: no reading in the background, and the terminal's modes
// as the saver set them (no echo, no line mode), whatever another program changed.
void hold_terminal_for_secret(Console& console, TerminalModes& modes) {
    if (!console.in_foreground())
        console.wait_for_foreground();
    if (!console.input_ended())
        modes.take_back_if_changed();
}

// One line typed without echo; up to 16 bytes are kept, the rest is counted so that
// backspace stays in step with what was typed.
SecretLine read_secret_line(Console& console, TerminalModes& modes,
                            std::array<char, password_limit + 2>& line) {
    line.fill('\0');
    std::size_t typed = 0;
    for (;;) {
        hold_terminal_for_secret(console, modes);
        if (!console.input_ended() && !console.wait_for_key(secret_key_look))
            continue;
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

void say(Console& console, std::string_view text) {
    console.write_bytes(text);
    console.flush();
}

// The animation screen, the star and its wanderers until every task has ended, and the
// screen cleared again. False when the task stacks could not be reserved: nothing ran.
bool run_animation(SaverState& state, Console& console, Guards& guards, MouseTracking* mouse,
                   ScreenSize size, const TerminalCapabilities& terminal_capabilities) {
    AnimationScreen screen(console, guards, terminal_capabilities);
    TerminalMachine machine(console, screen, mouse, size);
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

bool ask_password(Console& console, TerminalModes& modes, SaverState& state, SecretGuard* guard) {
    std::array<char, password_limit + 2> first{};
    std::array<char, password_limit + 2> second{};
    if (guard) {
        guard->lock_pages(first.data(), first.size());
        guard->lock_pages(second.data(), second.size());
    }
    bool given = false;
    for (;;) {
        say(console, "Password: ");
        if (read_secret_line(console, modes, first) == SecretLine::cancelled) {
            break;
        }
        say(console, "\r\n");
        if (first[0] == '\0') {
            say(console, "No password: the screen is not locked.\r\n");
            drop_password(state);
            given = true;
            break;
        }
        say(console, "Again: ");
        if (read_secret_line(console, modes, second) == SecretLine::cancelled) {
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
    if (!given) {
        say(console, "\r\nsaver: no password given; not started.\r\n");
    }
    return given;
}

void saver_pass(SaverState& state, bool cut_short) {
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

// Whether the terminal may carry a password: not when others can read its device.
bool terminal_private(Console& console) {
    const std::optional<TerminalDevice> device = controlling_terminal_device();
    if (!device || !readable_by_others(*device)) {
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
// the animation, and the way back.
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
    Console console = saver_console(terminal.fd(), terminal.fd());
    if (guard) {
        for (const MemoryRegion& keys : console.key_memory()) {
            guard->lock_pages(keys.data, keys.size);
        }
    }
    if (lock_asked && !terminal_private(console)) {
        return ExitStatus::failed;
    }
    // Started in the background (saver &), it waits for its turn before it takes the
    // terminal.
    console.wait_for_foreground();
    if (console.input_ended()) {
        return ExitStatus::ok;
    }
    const ScreenSize size = query_screen_size(terminal.fd(), terminal.fd());
    Guards guards(terminal.fd(), terminal.fd());
    if (command_line.ask_password &&
        !ask_password(console, guards.modes(), state, guard ? &*guard : nullptr)) {
        return ExitStatus::failed;
    }
    state.screen_cols = size.cols;
    state.screen_rows = size.rows;
    std::optional<MouseTracking> mouse;
    if (state.use_mouse) {
        mouse.emplace(console, guards, capabilities);
    }
    const bool stacks_reserved =
        run_animation(state, console, guards, mouse ? &*mouse : nullptr, size, capabilities);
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

}  // namespace

ExitStatus run_saver(int argc, char** argv) {
    const ExitStatus status = main_flow(argc, argv);
    wipe_stack_below();
    return status;
}

}  // namespace zk
