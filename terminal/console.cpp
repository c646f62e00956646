#include "terminal/console.h"

#include <poll.h>
#include <string.h>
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

// Room kept free in the key queue of a console that leaves input in the terminal: what the
// decoder may still give for the bytes it holds, a redraw request, and the bytes of an
// unknown sequence that the menus take apart.
constexpr std::size_t queue_margin = 2 * (KeyDecoder::longest_sequence + 8) + 16;

// The saver's mouse reports, kept until it takes them (every pass); a console whose program
// takes none keeps only the latest.
constexpr std::size_t mouse_limit = 256;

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

// The customizer reads xterm's 8-bit Alt characters as Alt with a key; the saver takes every
// character as typed, for a password may hold any.
KeyNaming key_naming(KeyMode mode, const TerminalEncoding& encoding) {
    if (mode == KeyMode::saver)
        return {.report_ignored_keys = true};
    return {.name_editing_keys = true, .alt_characters = eight_bit_alt_characters(encoding)};
}

}  // namespace

Console::Console(ConsoleOptions options, TerminalEncoding encoding)
    : options_(options),
      encoding_(std::move(encoding)),
      decoder_(options.sequence_hold > std::chrono::milliseconds(0) ? options.sequence_hold
                                                                    : options.escape_delay,
               key_naming(options.key_mode, encoding_)),
      keys_(options.drop_keys_beyond ? options.key_capacity : options.key_capacity + queue_margin) {
}

Console::~Console() {
    flush();
    wipe_keys();
}

std::array<MemoryRegion, 2> Console::key_memory() const {
    return {MemoryRegion{this, sizeof *this}, MemoryRegion{keys_.storage(), keys_.storage_bytes()}};
}

void Console::wipe_keys() {
    keys_.wipe();
    decoder_.wipe();
    explicit_bzero(read_buffer_.data(), read_buffer_.size());
}

void Console::write_text(std::string_view cp932) {
    output_ += encoding_.to_terminal(cp932);
}

void Console::write_bytes(std::string_view raw) {
    output_ += raw;
}

bool Console::flush() {
    if (output_.empty())
        return true;
    const bool ok = options_.output_sink ? options_.output_sink(output_)
                                         : write_all(options_.output_fd, output_);
    output_.clear();
    return ok;
}

void Console::take_event(InputEvent&& event) {
    const auto* mouse = std::get_if<MouseEvent>(&event);
    if (mouse && options_.key_mode == KeyMode::saver) {
        if (mouse_.size() == mouse_limit)
            mouse_.erase(mouse_.begin());
        mouse_.push_back(*mouse);
        return;
    }
    const bool taken =
        std::holds_alternative<UnknownSequence>(event) && options_.key_mode == KeyMode::saver
            ? keys_.push_back(KeyByte{options_.sequence_byte})
            : keys_.push_back(std::move(event));
    if (!taken)
        ++dropped_keys_;
}

KeyDecoder::Sink Console::sink() {
    return [this](InputEvent&& event) { take_event(std::move(event)); };
}

// How many bytes one read may take: all it can for the saver, which drops what finds no
// room; for the customizer no more than the queue has room for.
std::size_t Console::read_room() const {
    if (options_.drop_keys_beyond)
        return read_buffer_.size();
    const std::size_t free = keys_.capacity() - keys_.size();
    return free > queue_margin ? std::min(read_buffer_.size(), free - queue_margin) : 0;
}

// The menus read key bytes: an unknown sequence at the front becomes ESC and its bytes, a
// named key gives nothing, and so does a mouse report unless the caller stops at one. False
// when no key (or report) is queued.
bool Console::key_byte_in_front(bool stop_at_mouse) {
    while (!keys_.empty()) {
        InputEvent& front = keys_.front();
        if (std::holds_alternative<KeyByte>(front) ||
            (stop_at_mouse && std::holds_alternative<MouseEvent>(front)))
            return true;
        if (auto* sequence = std::get_if<UnknownSequence>(&front)) {
            const std::string bytes = std::move(sequence->bytes);
            keys_.pop_front();
            for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
                keys_.push_front(KeyByte{static_cast<std::uint8_t>(*it)});
            keys_.push_front(KeyByte{key_escape});
            return true;
        }
        keys_.pop_front();
    }
    return false;
}

void Console::mark_ended() {
    input_ended_ = true;
    decoder_.finish(sink());
}

// One poll of the input, waiting up to `wait` (none: no limit) but never past the end of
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
    // before the poll still wakes it. Without room for more keys the input waits in the
    // terminal (a negative fd is not polled).
    const std::size_t room = read_room();
    pollfd fds[2] = {{room > 0 ? options_.input_fd : -1, POLLIN, 0},
                     {redraw_request_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
        if (errno != EINTR && errno != EAGAIN)
            mark_ended();
        return false;
    }
    if (ready == 0) {
        decoder_.expire(Clock::now(), sink());
        return false;
    }
    bool came = false;
    if (count == 2 && (fds[1].revents & POLLIN) && take_redraw_requests()) {
        take_event(KeyByte{key_redraw});
        came = true;
    }
    const pollfd& p = fds[0];
    if (p.revents == 0)
        return came;
    if (p.revents & POLLNVAL) {
        mark_ended();
        return false;
    }
    const ssize_t n = ::read(options_.input_fd, read_buffer_.data(), room);
    if (n > 0) {
        // Bytes that were waiting continue a pending sequence however late the console came
        // to look (a paste longer than one read, keys handled in between): its delay runs
        // out only when a look finds nothing.
        Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline)
            now = *deadline - Clock::duration(1);
        end_a_lone_escape(std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)), now);
        decoder_.feed(std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)), now,
                      sink());
        explicit_bzero(read_buffer_.data(), static_cast<std::size_t>(n));
        return true;
    }
    const int error = errno;
    if (!options_.empty_read_ends_input && (n == 0 || error == EIO) &&
        terminal_still_there(options_.input_fd, p.revents)) {
        read_refused_ = n < 0;
        return false;
    }
    if (n == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK))
        mark_ended();  // end of input, EIO after a hang-up
    return false;
}

void Console::end_a_lone_escape(std::string_view bytes_behind, Clock::time_point now) {
    if (options_.sequence_hold <= std::chrono::milliseconds(0) || !decoder_.lone_escape_pending())
        return;
    const Clock::time_point escape_came = *decoder_.deadline() - options_.sequence_hold;
    if (now - escape_came > options_.escape_delay && bytes_behind[0] != '[' &&
        bytes_behind[0] != ']')
        decoder_.finish(sink());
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

std::optional<MouseEvent> Console::wait_for_key_or_mouse() {
    while (!key_byte_in_front(true) && !input_ended_)
        wait_for_input();
    flush();
    if (keys_.empty() || !std::holds_alternative<MouseEvent>(keys_.front()))
        return std::nullopt;
    const MouseEvent mouse = std::get<MouseEvent>(keys_.front());
    keys_.pop_front();
    return mouse;
}

// While the terminal refuses reads: a wait that only a hang-up ends early.
void Console::watch_for_hang_up(Clock::time_point until) {
    pollfd p{options_.input_fd, 0, 0};
    if (::poll(&p, 1, millis_until(until)) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0)
        mark_ended();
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

void Console::wait_unread(Clock::time_point deadline, bool wake_on_input) {
    flush();
    if (input_ended_)
        return;
    pollfd p{options_.input_fd, static_cast<short>(wake_on_input ? POLLIN : 0), 0};
    if (::poll(&p, 1, millis_until(deadline)) > 0 && (p.revents & POLLIN) == 0 &&
        (p.revents & (POLLHUP | POLLNVAL)) != 0)
        mark_ended();
}

void Console::read_waiting() {
    read_refused_ = false;
    while (!read_refused_ && read_available(std::chrono::milliseconds(0))) {
    }
}

bool Console::in_foreground() const {
    const pid_t group = ::tcgetpgrp(options_.input_fd);
    return group < 0 || group == own_group_;
}

void Console::wait_for_foreground() {
    constexpr std::chrono::milliseconds look_again{200};
    while (!input_ended_ && !in_foreground() && caught_ending_signal() == 0)
        watch_for_hang_up(Clock::now() + look_again);
}

std::vector<MouseEvent> Console::take_buffered_mouse_events() {
    return std::exchange(mouse_, {});
}

}  // namespace zk
