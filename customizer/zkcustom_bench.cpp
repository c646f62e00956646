// ZKCUSTOM on large settings files, as a user starts it: the built program on a
// pseudo-terminal with a ZK.DEF of 1,000,000 groups of 10 items, timed from its start to its
// first screen (the group menu's first page) next to `mawk -F. '!s[$1]++'`, which lists the
// same file's groups, and its peak memory (getrusage) next to the file's size. Then the bytes
// the list selector writes for a full page and for one move within it, and the time of a page
// change near the head and near the end of a list of as many groups. Prints figures from one
// run (the best of a few for the times); nothing here fails on a slow machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "customizer/screen.h"
#include "customizer/selector.h"
#include "settings/list_node.h"
#include "terminal/console.h"
#include "terminal/encoding.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int groups = 1000000;

struct Measured {
    double seconds = 0;
    long peak_kib = 0;
};

std::string group_name(int i) {
    return "Group" + std::to_string(i);
}

void write_settings_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (int g = 0; g < groups; ++g) {
        for (int k = 0; k < 10; ++k) {
            line = group_name(g) + ".Key" + std::to_string(k) + "=value " + std::to_string(g) +
                   ' ' + std::to_string(k) + "\r\n";
            out << line;
        }
    }
}

// ZKCUSTOM in dir on a new pseudo-terminal of 80x25: the time until its first page stands
// (the highlight, drawn last, behind the page's last group), then Escape ends it.
Measured first_screen(const fs::path& dir) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return {};
    const std::string slave = ::ptsname(master);
    const winsize size{25, 80, 0, 0};
    const std::string program = (dir / "ZKCUSTOM").string();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0)
            ::_exit(127);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::ioctl(fd, TIOCSWINSZ, &size);
        for (int std_fd = 0; std_fd < 3; ++std_fd)
            ::dup2(fd, std_fd);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::setenv("TERM", "xterm-256color", 1);
        ::execl(program.c_str(), program.c_str(), "D", nullptr);
        ::_exit(127);
    }
    // The page's last name in row 23, then the move to its value's column.
    const std::string last_on_page = group_name(19) + "\x1b[23;29H";
    const std::string highlight_done = "\x1b[4;1H\x1b[0m";
    std::string out;
    double seconds = 0;
    bool escaped = false;
    char buffer[65536];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) {
            ::kill(pid, SIGKILL);  // no first screen within a minute: no figure
            break;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO: the program has ended and its terminal is gone
        out.append(buffer, static_cast<std::size_t>(n));
        const auto page = out.find(last_on_page);
        if (!escaped && page != std::string::npos &&
            out.find(highlight_done, page) != std::string::npos) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (void)!::write(master, "\x1b", 1);
            escaped = true;
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ::close(master);
    return {seconds, usage.ru_maxrss};
}

// The same groups listed by mawk, into /dev/null.
Measured mawk_groups(const fs::path& file) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execlp("mawk", "mawk", "-F.", "!s[$1]++", file.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

template <class Run>
Measured best_of_three(Run run) {
    Measured best = run();
    for (int i = 0; i < 2; ++i) {
        Measured next = run();
        if (next.seconds > 0 && (best.seconds == 0 || next.seconds < best.seconds))
            best = next;
    }
    return best;
}

// Reads the pipe until its content ends with `end`.
void read_until(int fd, std::string& out, std::string_view end) {
    char buffer[4096];
    while (!std::string_view(out).ends_with(end)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The selector on 20 nodes with the console on two pipes: the bytes of the first full page
// and of one "F" move.
std::pair<std::size_t, std::size_t> selector_bytes() {
    int keys[2], screen[2];
    if (::pipe(keys) != 0 || ::pipe(screen) != 0)
        return {0, 0};
    zk::NodeList list;
    zk::ListNode* last = nullptr;
    for (int i = 1; i <= 20; ++i)
        last = list.insert_behind(last, "Key" + std::to_string(i), "value " + std::to_string(i));
    std::size_t page = 0, move = 0;
    std::thread user([&] {
        std::string out;
        read_until(screen[0], out, "\x1b[4;1H\x1b[0m");  // the highlight on row 4
        page = out.size();
        (void)!::write(keys[1], "F", 1);
        read_until(screen[0], out, "\x1b[5;1H\x1b[0m");
        move = out.size() - page;
        (void)!::write(keys[1], "\r", 1);
    });
    {
        zk::Console console({keys[0], screen[1]}, zk::TerminalEncoding("UTF-8"));
        zk::Screen screen(console, "/opt/zk/ZK.DEF");
        zk::select_node(screen, 1, list.first(), "caption", zk::SelectMode::items);
    }
    user.join();
    for (int fd : {keys[0], keys[1], screen[0], screen[1]})
        ::close(fd);
    return {page, move};
}

// A page change in a list of 1,000,000 nodes, near its head and near its end: the time from
// the key to the new page's highlight, in microseconds (the best of 20 of each).
std::pair<double, double> page_change_microseconds() {
    zk::NodeList list;
    zk::ListNode* last = nullptr;
    for (int i = 1; i <= groups; ++i)
        last = list.insert_behind(last, group_name(i));
    auto page_turns = [&](int start) {
        int keys[2], screen[2];
        if (::pipe(keys) != 0 || ::pipe(screen) != 0)
            return 0.0;
        double best = 1e9;
        std::thread user([&] {
            std::string out;
            read_until(screen[0], out, "\x1b[4;1H\x1b[0m");  // the first page's highlight
            for (int turn = 0; turn < 20; ++turn) {
                out.clear();
                const auto key = Clock::now();
                (void)!::write(keys[1], turn % 2 == 0 ? "N" : "P", 1);
                read_until(screen[0], out, "\x1b[4;1H\x1b[0m");
                best = std::min(
                    best, std::chrono::duration<double, std::micro>(Clock::now() - key).count());
            }
            (void)!::write(keys[1], "\x1b", 1);
        });
        {
            zk::Console console({keys[0], screen[1]}, zk::TerminalEncoding("UTF-8"));
            zk::Screen screen(console, "/opt/zk/ZK.DEF");
            zk::select_node(screen, start, list.first(), "caption", zk::SelectMode::groups);
        }
        user.join();
        for (int fd : {keys[0], keys[1], screen[0], screen[1]})
            ::close(fd);
        return best;
    };
    const double near_head = page_turns(1);
    const double near_end = page_turns(groups - 39);
    return {near_head, near_end};
}

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/zkcustom_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    fs::copy_file(ZKCUSTOM_PATH, dir / "ZKCUSTOM");
    write_settings_file(dir / "ZK.DEF");
    const double file_mib = static_cast<double>(fs::file_size(dir / "ZK.DEF")) / (1 << 20);

    const Measured screen = best_of_three([&] { return first_screen(dir); });
    const Measured mawk = best_of_three([&] { return mawk_groups(dir / "ZK.DEF"); });
    std::printf(
        "ZKCUSTOM, %d groups (%.0f MiB): first screen %.3f s, peak %.0f MiB (%.2fx the "
        "file)\n",
        groups, file_mib, screen.seconds, screen.peak_kib / 1024.0,
        screen.peak_kib / 1024.0 / file_mib);
    if (mawk.seconds > 0)
        std::printf("mawk -F. '!s[$1]++' on the same file: %.3f s, %.1fx ZKCUSTOM's time\n",
                    mawk.seconds, mawk.seconds / screen.seconds);
    else
        std::printf("mawk is not installed (Debian package mawk): no comparison\n");
    fs::remove_all(dir);

    const auto [page, move] = selector_bytes();
    std::printf("select_node: %zu bytes for a full page of 20 nodes, %zu bytes for one move\n",
                page, move);
    const auto [near_head, near_end] = page_change_microseconds();
    std::printf("a page change in %d groups: %.0f us near the head, %.0f us near the end\n", groups,
                near_head, near_end);

    // The folder's other benchmarks (text_screens_bench.cpp) run on Google Benchmark.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
