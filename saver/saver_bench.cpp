// The saver's cost on a pseudo-terminal once its table is full (119 wanderers): CPU time of
// the lock's process per second of animation, bytes it writes per second, and write and
// read calls per second; under a lock with no keys, with keys typed at autorepeat rate (30
// a second) and far faster (1,000 a second, one byte a write). The pace is one write every
// 40 ms whatever comes in.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/process_memory.h"
#include "testing/pty_screen.h"

namespace {

using namespace std::chrono_literals;
using zk::harness::PtyScreen;

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of a live process, in seconds: the window with the table full.
double cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The write and read calls a live process has made so far (/proc/PID/io).
struct CallCounts {
    double writes = 0;
    double reads = 0;
};

CallCounts call_counts(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/io");
    CallCounts counts;
    std::string name;
    double value = 0;
    while (file >> name >> value) {
        if (name == "syscw:") {
            counts.writes = value;
        } else if (name == "syscr:") {
            counts.reads = value;
        }
    }
    return counts;
}

int figures_on_screen(const PtyScreen& pty) {
    int count = 0;
    for (int row = 1; row < pty.rows(); ++row) {
        for (int col = 1; col <= pty.columns(); ++col) {
            count += pty.cell(col, row).text != " ";
        }
    }
    return count;
}

// Keys typed at this rate while the output is read: one key a tick, or as many as the tick
// is behind.
void type_for(PtyScreen& pty, std::chrono::seconds duration, int keys_per_second) {
    if (keys_per_second == 0) {
        pty.drain_for(duration);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= duration) {
            break;
        }
        const long due =
            static_cast<long>(std::chrono::duration<double>(now - start).count() * keys_per_second);
        if (due > sent) {
            // Letters only: the prompt keeps 16 and the lock never ends.
            pty.send(std::string(static_cast<std::size_t>(due - sent), 'a'));
            sent = due;
        }
        pty.drain_for(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(1000 / keys_per_second), 10ms));
    }
}

// Args: seconds to fill the table, seconds measured, keys a second while measuring.
void BM_SaverWithFullTable(benchmark::State& state) {
    const auto fill = std::chrono::seconds(state.range(0));
    const auto measure = std::chrono::seconds(state.range(1));
    const int keys_per_second = static_cast<int>(state.range(2));
    for (auto _ : state) {
        double children_before = children_cpu_seconds();
        auto run_start = std::chrono::steady_clock::now();
        PtyScreen pty(zk::harness::Program{SAVER_PATH, {"-k", "a much longer password"}, "saver"});
        pty.drain_for(fill);
        // The lock runs in a child of the process started.
        const pid_t lock = zk::harness::child_of(pty.pid());
        if (lock < 0) {
            state.SkipWithError("the lock's process is not there");
            return;
        }
        double cpu_before = cpu_seconds(lock);
        CallCounts calls_before = call_counts(lock);
        std::size_t bytes_before = pty.output().size();
        auto start = std::chrono::steady_clock::now();
        type_for(pty, measure, keys_per_second);
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = cpu_seconds(lock) - cpu_before;
        CallCounts calls = call_counts(lock);
        std::size_t bytes = pty.output().size() - bytes_before;
        state.counters["keys_per_second"] = keys_per_second;
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / elapsed;
        state.counters["bytes_per_second"] = static_cast<double>(bytes) / elapsed;
        state.counters["writes_per_second"] = (calls.writes - calls_before.writes) / elapsed;
        state.counters["reads_per_second"] = (calls.reads - calls_before.reads) / elapsed;
        state.counters["figures_on_screen"] = figures_on_screen(pty);
        pty.send_signal(SIGTERM);
        (void)pty.wait_for_exit();
        // getrusage of the reaped child: the whole run, filling the table included.
        double run =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
        state.counters["cpu_percent_whole_run"] =
            100.0 * (children_cpu_seconds() - children_before) / run;
    }
}

BENCHMARK(BM_SaverWithFullTable)
    ->ArgNames({"fill_s", "measure_s", "keys_per_s"})
    ->Args({15, 10, 0})
    ->Args({15, 10, 30})
    ->Args({15, 10, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

// main() comes from the folder's other benchmark file (BENCHMARK_MAIN there).
