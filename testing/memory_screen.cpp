#include "testing/memory_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zk::harness {

namespace {

using Clock = std::chrono::steady_clock;

// How long a send waits at a time for room in the pipe before it looks whether the body ended.
constexpr int send_step_ms = 20;

// What a terminal's output processing (ONLCR, which the raw mode keeps) makes of the bytes.
std::string with_carriage_returns(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// Between the body's thread and the test's: what the console wrote and how the body ended.
struct MemoryScreen::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::string written;  // not yet on the screen
    std::optional<int> status;
    std::string failure;  // the text of an exception that escaped the body
    int input_read = -1;
    int input_write = -1;
    std::thread body;
};

MemoryScreen::MemoryScreen(Body body, int columns, int rows)
    : ScreenModel(columns, rows, true), shared_(std::make_unique<Shared>()) {
    Shared* const s = shared_.get();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("MemoryScreen: pipe: ") + std::strerror(errno));
    s->input_read = fds[0];
    s->input_write = fds[1];
    ::fcntl(s->input_write, F_SETFL, ::fcntl(s->input_write, F_GETFL) | O_NONBLOCK);

    ConsoleOptions on_screen;
    on_screen.input_fd = s->input_read;
    on_screen.output_fd = -1;
    on_screen.output_sink = [s](std::string_view bytes) {
        {
            const std::lock_guard lock(s->mutex);
            s->written += bytes;
        }
        s->changed.notify_all();
        return true;
    };
    s->body = std::thread([s, body = std::move(body), on_screen = std::move(on_screen)] {
        int code = 125;
        std::string failure;
        try {
            code = body(on_screen);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "an exception that is no std::exception";
        }
        {
            const std::lock_guard lock(s->mutex);
            s->status = code;
            s->failure = std::move(failure);
        }
        s->changed.notify_all();
    });
}

MemoryScreen::~MemoryScreen() {
    end_input();
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        ended = shared_->changed.wait_for(lock, default_timeout,
                                          [this] { return shared_->status.has_value(); });
    }
    if (!ended) {
        take_output();
        std::fprintf(stderr, "MemoryScreen: the body did not end once its input had\n%s",
                     dump().c_str());
        std::abort();
    }
    shared_->body.join();
    ::close(shared_->input_read);
}

void MemoryScreen::send(std::string_view bytes) {
    const int fd = shared_->input_write;
    while (!bytes.empty() && fd >= 0) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !status()) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, send_step_ms);
            continue;
        }
        return;  // the body has ended: nobody reads the keys any more
    }
}

void MemoryScreen::end_input() {
    if (shared_->input_write >= 0) {
        ::close(shared_->input_write);
        shared_->input_write = -1;
    }
}

bool MemoryScreen::take_output() {
    std::string bytes;
    {
        const std::lock_guard lock(shared_->mutex);
        bytes.swap(shared_->written);
    }
    if (bytes.empty())
        return false;
    feed(with_carriage_returns(bytes));
    send(take_replies());
    return true;
}

std::optional<int> MemoryScreen::status() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

testing::AssertionResult MemoryScreen::wait_until(
    const std::function<bool(const MemoryScreen&)>& pred, std::chrono::milliseconds timeout,
    std::string_view what) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        take_output();
        if (pred(*this))
            return testing::AssertionSuccess();
        bool ended = false;
        {
            std::unique_lock lock(shared_->mutex);
            // The console's last flush comes before the body returns.
            ended = shared_->status && shared_->written.empty();
            if (!ended)
                shared_->changed.wait_until(lock, deadline, [this] {
                    return !shared_->written.empty() || shared_->status.has_value();
                });
        }
        if (ended)
            return testing::AssertionFailure() << "the body ended before " << what << "\n"
                                               << dump();
        if (Clock::now() >= deadline) {
            take_output();
            if (pred(*this))
                return testing::AssertionSuccess();
            return testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << what << "\n"
                   << dump();
        }
    }
}

testing::AssertionResult MemoryScreen::wait_for_text(int row, std::string_view text,
                                                     std::chrono::milliseconds timeout) {
    return wait_until([&](const MemoryScreen& s) { return s.shows(row, text); }, timeout,
                      "\"" + std::string(text) + "\" on row " + std::to_string(row));
}

testing::AssertionResult MemoryScreen::wait_for_text(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
    return wait_until([&](const MemoryScreen& s) { return s.shows(text); }, timeout,
                      "\"" + std::string(text) + "\" on the screen");
}

testing::AssertionResult MemoryScreen::wait_for_output(std::string_view bytes,
                                                       std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const MemoryScreen& s) { return s.output().find(bytes) != std::string::npos; }, timeout,
        "bytes in the output");
}

testing::AssertionResult MemoryScreen::wait_for_exit(std::chrono::milliseconds timeout) {
    auto ended = wait_until([](const MemoryScreen& s) { return s.status().has_value(); }, timeout,
                            "the body to end");
    take_output();
    return ended;
}

testing::AssertionResult MemoryScreen::exits_with(int code, std::chrono::milliseconds timeout) {
    auto ended = wait_for_exit(timeout);
    if (!ended)
        return ended;
    if (status() == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected the body to return " << code << "\n" << dump();
}

std::string MemoryScreen::dump() const {
    std::string body = "body running";
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->status)
            body = "body returned " + std::to_string(*shared_->status);
        if (!shared_->failure.empty())
            body += " after an exception: " + shared_->failure;
    }
    return dump_with(body);
}

}  // namespace zk::harness
