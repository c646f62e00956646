// ZKCUSTOM on large settings files, as a user works with it: the built program on a
// pseudo-terminal with a ZK.DEF of 1,000,000 groups of 10 items (the first group has one line
// more at the very end of the file), timed from its start to its first screen (the group
// menu's first page), then the opening of the first group (from Enter to its item menu), and
// its save after an item was inserted (from Enter on the save question to the group menu).
// Set against them: `mawk -F. '!s[$1]++'` and a hash-set de-duplication in C++, which list
// the same file's groups, and a streamed copy of the file with fsync and rename (the least a
// save can do); the peak memory (getrusage) next to the file's size. Then the bytes the list
// selector writes for a full page and for one move within it, and the time of a page change
// near the head and near the end of a list of as many groups. Prints figures from one run
// (the best of a few for the times); nothing here fails on a slow machine.
// ZK_BENCH_ZKCUSTOM=path runs another build of ZKCUSTOM (an older one) instead.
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
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "customizer/screen.h"
#include "customizer/selector.h"
#include "settings/list_node.h"
#include "terminal/console.h"
#include "terminal/encoding.h"
#include "testing/replace_floor.h"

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
    out << group_name(0) << ".Tail=the last line of the file\r\n";
}

// One run of ZKCUSTOM in dir on a new pseudo-terminal of 80x25, through a script of keys.
struct Session {
    double first_screen = 0;  // seconds from the start to the first page
    double open_group = 0;    // from Enter on the first group to its item menu
    double save_group = 0;    // from Enter on the save question to the group menu
    long peak_kib = 0;
};

class Terminal {
  public:
    explicit Terminal(int master) : master_(master) {}

    // Reads until `text` stands in the output behind `from`; false after a minute without it.
    bool wait_for(std::string_view text, std::size_t from) {
        char buffer[65536];
        while (out.find(text, from) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                return false;
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the screen shows the caption and then the highlight on row 4.
    bool wait_for_menu(std::string_view caption, std::size_t from) {
        if (!wait_for(caption, from))
            return false;
        return wait_for("\x1b[4;1H\x1b[0m", out.find(caption, from));
    }
    void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
    void drain() {
        char buffer[65536];
        while (::read(master_, buffer, sizeof buffer) > 0) {
        }
    }

    std::string out;

  private:
    int master_;
};

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Session run_session(const fs::path& dir) {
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
    Terminal terminal(master);
    Session session;
    const std::string group_menu = "カスタマイズするグループを選択して下さい";
    // The first page: its last name in row 23, then the highlight drawn last.
    if (terminal.wait_for(group_name(19) + "\x1b[23;29H", 0) &&
        terminal.wait_for("\x1b[4;1H\x1b[0m", terminal.out.find(group_name(19)))) {
        session.first_screen = since(start);
        std::size_t from = terminal.out.size();
        auto opened = Clock::now();
        terminal.type("\r");
        if (terminal.wait_for_menu("Group0 の項目を選択して下さい", from)) {
            session.open_group = since(opened);
            from = terminal.out.size();
            terminal.type("I");
            terminal.wait_for("挿入する項目名", from);
            from = terminal.out.size();
            terminal.type("New\r");
            terminal.wait_for_menu("Group0 の項目を選択して下さい", from);
            from = terminal.out.size();
            terminal.type("\x1b");
            if (terminal.wait_for_menu("保存しますか", from)) {
                from = terminal.out.size();
                const auto saved = Clock::now();
                terminal.type("\r");
                if (terminal.wait_for_menu(group_menu, from))
                    session.save_group = since(saved);
            }
        }
    }
    terminal.type("\x1b");
    terminal.drain();  // EIO once the program has ended and its terminal is gone
    int status = 0;
    rusage usage{};
    if (session.save_group == 0)
        ::kill(pid, SIGKILL);  // a step that never came: no figure
    ::wait4(pid, &status, 0, &usage);
    ::close(master);
    session.peak_kib = usage.ru_maxrss;
    return session;
}

// The groups of the file, listed as a program of a few lines would: lines read a piece at a
// time, each group name looked up in a hash set and written out when new.
Measured hash_set_groups(const fs::path& file) {
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::unordered_set<std::string> seen;
    std::string names;
    std::string carry;
    auto buffer = std::make_unique<char[]>(1 << 20);
    auto take = [&](std::string_view line) {
        const auto dot = line.find('.', 1);
        std::string name(line.substr(0, dot));
        if (!name.empty() && seen.insert(name).second)
            names += name + "\n";
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), 1 << 20);
        if (n <= 0)
            break;
        std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
        for (std::size_t lf; (lf = piece.find('\n')) != std::string_view::npos;) {
            if (carry.empty()) {
                take(piece.substr(0, lf));
            } else {
                carry.append(piece.substr(0, lf));
                take(carry);
                carry.clear();
            }
            piece.remove_prefix(lf + 1);
        }
        carry.append(piece);
    }
    ::close(fd);
    benchmark::DoNotOptimize(names);
    return {since(start), 0};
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
    const char* other = std::getenv("ZK_BENCH_ZKCUSTOM");
    fs::copy_file(other != nullptr ? other : ZKCUSTOM_PATH, dir / "ZKCUSTOM");
    const fs::path file = dir / "ZK.DEF";
    write_settings_file(file);
    const double file_mib = static_cast<double>(fs::file_size(file)) / (1 << 20);

    // The best of three sessions, for each step on its own.
    Session best;
    for (int run = 0; run < 3; ++run) {
        const Session session = run_session(dir);
        auto better = [](double a, double b) { return a > 0 && (b == 0 || a < b); };
        if (better(session.first_screen, best.first_screen)) {
            best.first_screen = session.first_screen;
            best.peak_kib = session.peak_kib;
        }
        if (better(session.open_group, best.open_group))
            best.open_group = session.open_group;
        if (better(session.save_group, best.save_group))
            best.save_group = session.save_group;
    }
    const Measured mawk = best_of_three([&] { return mawk_groups(file); });
    const Measured hash_set = best_of_three([&] { return hash_set_groups(file); });
    const Measured copy = best_of_three([&] {
        const auto start = Clock::now();
        if (!zk::bench::streamed_copy_floor(file.string(), file.string()))
            return Measured{};
        return Measured{since(start), 0};
    });
    std::printf(
        "ZKCUSTOM, %d groups (%.0f MiB): first screen %.3f s, peak %.0f MiB (%.2fx the "
        "file)\n",
        groups, file_mib, best.first_screen, best.peak_kib / 1024.0,
        best.peak_kib / 1024.0 / file_mib);
    if (mawk.seconds > 0)
        std::printf("mawk -F. '!s[$1]++' on the same file: %.3f s, %.1fx ZKCUSTOM's time\n",
                    mawk.seconds, mawk.seconds / best.first_screen);
    else
        std::printf("mawk is not installed (Debian package mawk): no comparison\n");
    std::printf("a hash-set de-duplication of the groups (C++): %.3f s, %.1fx ZKCUSTOM's time\n",
                hash_set.seconds, hash_set.seconds / best.first_screen);
    std::printf("opening the first group (one line of it at the end of the file): %.1f ms\n",
                best.open_group * 1000);
    std::printf(
        "saving that group: %.3f s; a streamed copy of the file with fsync and rename "
        "%.3f s (save/copy %.2f)\n",
        best.save_group, copy.seconds, best.save_group / copy.seconds);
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
