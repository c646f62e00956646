#include "terminal/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <utility>

namespace zk {

namespace {

using Clock = KeyDecoder::Clock;

// Milliseconds until t, rounded up, so that a poll that times out finds t passed.
int millis_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string_view line_end_bytes() {
    return "\r\n";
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
      decoder_(options.escape_delay, options.key_mode == KeyMode::saver) {}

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
    std::string_view rest = output_;
    bool ok = true;
    while (!rest.empty()) {
        const ssize_t n = ::write(options_.output_fd, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{options_.output_fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        ok = false;
        break;
    }
    output_.clear();
    return ok;
}

void Console::take_events(std::vector<InputEvent> events) {
    for (InputEvent& event : events) {
        if (const auto* key = std::get_if<KeyByte>(&event)) {
            keys_.push_back(*key);
        } else if (const auto* seq = std::get_if<UnknownSequence>(&event)) {
            if (options_.key_mode == KeyMode::saver) {
                keys_.push_back(KeyByte{options_.sequence_byte, false});
            } else {
                keys_.push_back(KeyByte{key_escape, false});
                for (const char c : seq->bytes)
                    keys_.push_back(KeyByte{static_cast<std::uint8_t>(c), false});
            }
        } else {
            mouse_.push_back(std::get<MouseEvent>(event));
        }
    }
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
    pollfd p{options_.input_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0) {
        if (errno != EINTR && errno != EAGAIN)
            mark_ended();
        return false;
    }
    if (ready == 0) {
        take_events(decoder_.expire(Clock::now()));
        return false;
    }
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

void Console::wait_for_key() {
    flush();
    while (keys_.empty() && !input_ended_)
        read_available(std::nullopt);
}

std::uint8_t Console::read_key() {
    wait_for_key();
    if (keys_.empty())
        return key_escape;  // input has ended
    const std::uint8_t byte = keys_.front().byte;
    keys_.pop_front();
    return byte;
}

bool Console::key_waiting() {
    if (keys_.empty())
        read_available(std::chrono::milliseconds(0));
    return !keys_.empty();
}

void Console::flush_keys() {
    while (key_waiting())
        keys_.clear();
}

bool Console::paging_modifier() {
    return key_waiting() && keys_.front().paging_modifier;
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

namespace {

// Canonical mode with echo for one line; the earlier mode comes back at the end of the scope.
class CanonicalMode {
  public:
    CanonicalMode(int fd, bool utf8) : fd_(fd) {
        if (::tcgetattr(fd, &saved_) != 0)
            return;
        termios t = saved_;
        t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK;
        t.c_iflag |= ICRNL;
        t.c_iflag &= ~(INLCR | IGNCR);
#ifdef IUTF8
        if (utf8)
            t.c_iflag |= IUTF8;
        else
            t.c_iflag &= ~IUTF8;
#endif
        active_ = ::tcsetattr(fd, TCSADRAIN, &t) == 0;
    }
    ~CanonicalMode() {
        if (active_)
            ::tcsetattr(fd_, TCSADRAIN, &saved_);
    }
    CanonicalMode(const CanonicalMode&) = delete;
    CanonicalMode& operator=(const CanonicalMode&) = delete;
    bool is_terminal() const {
        return active_;
    }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

std::size_t line_end_in(std::string_view bytes) {
    return bytes.find_first_of(line_end_bytes());
}

// The echo of bytes read ahead, with control bytes as the terminal's own echo shows them
// ("^[" for ESC): sent as they are, ESC c would reset the terminal.
std::string echo_of(std::string_view typed) {
    std::string shown;
    for (const char c : typed) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += '^';
            shown += static_cast<char>(byte ^ 0x40);
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

// Takes in, without waiting, what is already in the input queue: bytes typed in raw mode
// were not echoed by the terminal, so the line must echo them itself.
void Console::take_waiting_input() {
    constexpr int most_reads = 16;
    for (int i = 0; i < most_reads && read_available(std::chrono::milliseconds(0)); ++i) {
    }
}

TypedLine Console::read_line() {
    // Bytes that were typed or read ahead in raw mode come first.
    take_waiting_input();
    std::string line;
    for (const KeyByte& key : keys_)
        line += static_cast<char>(key.byte);
    keys_.clear();
    line += decoder_.take_pending();

    std::string rest;
    bool ended = false;
    std::size_t end = line_end_in(line);
    if (end != std::string::npos) {
        rest = line.substr(end);
        line.resize(end);
        write_bytes(echo_of(line));
        write_bytes("\n");
        flush();
    } else if (input_ended_) {
        ended = true;
        flush();
    } else {
        // The prompt shows only once the line mode is on, so that everything typed after it
        // is echoed; what came in raw mode is echoed here.
        write_bytes(echo_of(line));
        CanonicalMode canonical(options_.input_fd, encoding_.is_utf8());
        flush();
        std::array<char, 4096> buffer{};
        while (end == std::string::npos) {
            pollfd p{options_.input_fd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                input_ended_ = ended = true;
                break;
            }
            const ssize_t n = ::read(options_.input_fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                // Ctrl-D on an empty line of a terminal ends this line only; a closed input
                // or a hang-up ends the input.
                const bool hung_up = (p.revents & (POLLHUP | POLLERR)) != 0;
                if (n < 0 || !canonical.is_terminal() || hung_up)
                    input_ended_ = ended = true;
                break;
            }
            const std::size_t before = line.size();
            line.append(buffer.data(), static_cast<std::size_t>(n));
            end = line.find_first_of(line_end_bytes(), before);
            if (end != std::string::npos) {
                rest = line.substr(end);
                line.resize(end);
            }
        }
    }
    // A CR LF pair is one line end; whatever follows is input for later.
    if (!rest.empty()) {
        const std::size_t skip = (rest.size() > 1 && rest[0] == '\r' && rest[1] == '\n') ? 2 : 1;
        rest.erase(0, skip);
        if (!rest.empty())
            take_events(decoder_.feed(rest, Clock::now()));
    }

    TypedLine result;
    result.input_ended = ended;
    LineConversion converted = encoding_.from_terminal(line);
    if (converted.refused) {
        result.refused = true;
        result.message = "The character \"" + converted.refused_character +
                         "\" cannot be stored: Shift-JIS has no such character.";
    } else {
        result.cp932 = std::move(converted.cp932);
    }
    return result;
}

namespace {
Console* installed_console = nullptr;
}

ConsoleScope::ConsoleScope(Console& console) : previous_(installed_console) {
    installed_console = &console;
}

ConsoleScope::~ConsoleScope() {
    installed_console = previous_;
}

Console& current_console() {
    if (installed_console != nullptr)
        return *installed_console;
    static Console fallback(ConsoleOptions{}, TerminalEncoding::from_locale());
    return fallback;
}

}  // namespace zk
