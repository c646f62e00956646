#include "terminal/console.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <utility>
#include <variant>

#include "terminal/escape_sequences.h"
#include "terminal/key_codes.h"
#include "terminal/terminal_modes.h"
#include "terminal/write_all.h"

namespace zk {

namespace {

using Clock = KeyDecoder::Clock;

// Milliseconds until t, rounded up, so that a poll that times out finds t passed.
int millis_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// After a read of 0 bytes: a terminal that was hung up reports it in poll(2) and refuses
// tcgetattr; one that is still there only had its end-of-file key pressed in line mode.
bool terminal_still_there(int fd, short revents) {
    termios modes{};
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 && ::tcgetattr(fd, &modes) == 0;
}

}  // namespace

Console::Console(ConsoleOptions options, TerminalEncoding encoding)
    : options_(options),
      encoding_(std::move(encoding)),
      decoder_(options.escape_delay, options.key_mode == KeyMode::saver,
               options.key_mode == KeyMode::customizer) {}

Console::~Console() {
    flush();
}

void Console::write_text(std::string_view cp932) {
    output_ += encoding_.to_terminal(cp932);
}

void Console::write_bytes(std::string_view raw) {
    output_ += raw;
}

bool Console::flush() {
    const bool ok = write_all(options_.output_fd, output_);
    output_.clear();
    return ok;
}

void Console::take_events(std::vector<InputEvent> events) {
    for (InputEvent& event : events) {
        if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
            mouse_.push_back(*mouse);
        } else if (std::holds_alternative<UnknownSequence>(event) &&
                   options_.key_mode == KeyMode::saver) {
            keys_.push_back(KeyByte{options_.sequence_byte, false});
        } else {
            keys_.push_back(std::move(event));
        }
    }
}

// The menus read key bytes: an unknown sequence at the front becomes ESC and its bytes, a
// named key gives nothing. False when no key is queued.
bool Console::key_byte_in_front() {
    while (!keys_.empty()) {
        InputEvent& front = keys_.front();
        if (std::holds_alternative<KeyByte>(front))
            return true;
        if (auto* sequence = std::get_if<UnknownSequence>(&front)) {
            const std::string bytes = std::move(sequence->bytes);
            keys_.pop_front();
            for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
                keys_.push_front(KeyByte{static_cast<std::uint8_t>(*it), false});
            keys_.push_front(KeyByte{key_escape, false});
            return true;
        }
        keys_.pop_front();
    }
    return false;
}

void Console::mark_ended() {
    input_ended_ = true;
    take_events(decoder_.finish());
}

// One poll of the input, waiting up to timeout_ms (-1: no limit) but never past the end of
// a pending ESC's delay; reads what is there, or resolves the ESC when its time is up.
// True when bytes were read.
bool Console::read_available(std::optional<std::chrono::milliseconds> wait) {
    if (input_ended_)
        return false;
    int timeout = wait ? static_cast<int>(wait->count()) : -1;
    const auto deadline = decoder_.deadline();
    if (deadline) {
        const int left = millis_until(*deadline);
        if (timeout < 0 || left < timeout)
            timeout = left;
    }
    // The terminal modes ask for a redraw through a pipe, so that a signal that comes just
    // before the poll still wakes it.
    pollfd fds[2] = {{options_.input_fd, POLLIN, 0}, {redraw_request_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
        if (errno != EINTR && errno != EAGAIN)
            mark_ended();
        return false;
    }
    if (ready == 0) {
        take_events(decoder_.expire(Clock::now()));
        return false;
    }
    bool came = false;
    if (count == 2 && (fds[1].revents & POLLIN) && take_redraw_requests()) {
        keys_.push_back(KeyByte{key_redraw, false});
        came = true;
    }
    const pollfd& p = fds[0];
    if (p.revents == 0)
        return came;
    if (p.revents & POLLNVAL) {
        mark_ended();
        return false;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(options_.input_fd, buffer.data(), buffer.size());
    if (n > 0) {
        // Bytes that were waiting continue a pending sequence however late the console came
        // to look (a paste longer than one read, keys handled in between): its delay runs
        // out only when a look finds nothing.
        Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline)
            now = *deadline - Clock::duration(1);
        take_events(
            decoder_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), now));
        return true;
    }
    if (n == 0 && !options_.empty_read_ends_input &&
        terminal_still_there(options_.input_fd, p.revents))
        return false;
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        mark_ended();  // end of input, EIO after a hang-up
    return false;
}

void Console::wait_for_input() {
    if (hold_small_window())
        return;
    flush();
    read_available(std::nullopt);
}

bool Console::hold_small_window() {
    if (!options_.small_window)
        return false;
    const SmallWindow& small = *options_.small_window;
    const auto too_small = [&small](const std::optional<WindowSize>& size) {
        return size && (size->columns < small.columns || size->rows < small.rows);
    };
    std::optional<WindowSize> size = window_size(options_.output_fd);
    if (!too_small(size))
        return false;
    output_.clear();  // a screen that does not fit
    std::optional<WindowSize> shown;
    while (too_small(size) && !input_ended_) {
        if (!shown || shown->columns != size->columns || shown->rows != size->rows) {
            write_bytes(std::string(clear_whole_screen) + std::string(cursor_home));
            write_text(small.line({small.columns, small.rows}, *size));
            flush();
            shown = size;
        }
        // A new size comes as a redraw request; keys are read and dropped meanwhile.
        read_available(std::nullopt);
        keys_.clear();
        mouse_.clear();
        size = window_size(options_.output_fd);
    }
    keys_.clear();
    keys_.push_back(KeyByte{key_redraw, false});
    return true;
}

void Console::wait_for_key() {
    if (key_byte_in_front() || input_ended_) {
        flush();
        return;
    }
    while (!key_byte_in_front() && !input_ended_)
        wait_for_input();
}

std::uint8_t Console::read_key() {
    wait_for_key();
    if (!key_byte_in_front())
        return key_escape;  // input has ended
    const std::uint8_t byte = std::get<KeyByte>(keys_.front()).byte;
    keys_.pop_front();
    return byte;
}

bool Console::key_waiting() {
    if (!key_byte_in_front())
        read_available(std::chrono::milliseconds(0));
    return key_byte_in_front();
}

void Console::flush_keys() {
    while (key_waiting())
        keys_.clear();
}

bool Console::paging_modifier() {
    return key_waiting() && std::get<KeyByte>(keys_.front()).paging_modifier;
}

std::optional<InputEvent> Console::read_line_key() {
    // Keys that are waiting already (a paste without its marks) are taken without a write
    // for each; what they changed goes out before the next wait.
    if (keys_.empty())
        read_available(std::chrono::milliseconds(0));
    while (keys_.empty() && !input_ended_)
        wait_for_input();
    if (keys_.empty())
        return std::nullopt;
    InputEvent key = std::move(keys_.front());
    keys_.pop_front();
    return key;
}

bool Console::take_key_if_waiting(std::uint8_t byte) {
    if (keys_.empty())
        read_available(std::chrono::milliseconds(0));
    const auto* key = keys_.empty() ? nullptr : std::get_if<KeyByte>(&keys_.front());
    if (key == nullptr || key->byte != byte)
        return false;
    keys_.pop_front();
    return true;
}

void Console::take_input_until(Clock::time_point deadline, std::size_t key_limit) {
    flush();
    while (!input_ended_) {
        const int left = millis_until(deadline);
        if (keys_.size() >= key_limit) {
            // The input stays in the terminal's queue meanwhile; only a hang-up is looked for.
            pollfd p{options_.input_fd, 0, 0};
            if (::poll(&p, 1, left) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0)
                mark_ended();
            return;
        }
        if (!read_available(std::chrono::milliseconds(left)) && millis_until(deadline) == 0)
            return;
    }
}

std::vector<MouseEvent> Console::take_buffered_mouse_events() {
    return std::exchange(mouse_, {});
}

std::vector<MouseEvent> Console::take_mouse_events() {
    read_available(std::chrono::milliseconds(0));
    return std::exchange(mouse_, {});
}

}  // namespace zk
