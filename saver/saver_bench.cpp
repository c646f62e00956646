// The saver's cost on a pseudo-terminal once its table is full (119 wanderers): CPU time of
// the saver per second of animation, bytes it writes per second, and writes per second.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "terminal/harness/pty_screen.h"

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

int figures_on_screen(const PtyScreen& pty) {
    int count = 0;
    for (int row = 1; row < pty.rows(); ++row) {
        for (int col = 1; col <= pty.columns(); ++col) {
            count += pty.cell(col, row).text != " ";
        }
    }
    return count;
}

void BM_SaverWithFullTable(benchmark::State& state) {
    const auto fill = std::chrono::seconds(state.range(0));
    const auto measure = std::chrono::seconds(state.range(1));
    for (auto _ : state) {
        double children_before = children_cpu_seconds();
        auto run_start = std::chrono::steady_clock::now();
        PtyScreen pty(zk::harness::Program{SAVER_PATH, {}, "saver"});
        pty.drain_for(fill);
        double cpu_before = cpu_seconds(pty.pid());
        std::size_t bytes_before = pty.output().size();
        auto start = std::chrono::steady_clock::now();
        pty.drain_for(measure);
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = cpu_seconds(pty.pid()) - cpu_before;
        std::size_t bytes = pty.output().size() - bytes_before;
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / elapsed;
        state.counters["bytes_per_second"] = static_cast<double>(bytes) / elapsed;
        state.counters["figures_on_screen"] = figures_on_screen(pty);
        pty.send("q");
        (void)pty.wait_for_exit();
        // getrusage of the reaped child: the whole run, filling the table included.
        double run =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
        state.counters["cpu_percent_whole_run"] =
            100.0 * (children_cpu_seconds() - children_before) / run;
    }
}

BENCHMARK(BM_SaverWithFullTable)->Args({15, 5})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// main() comes from the folder's other benchmark file (BENCHMARK_MAIN there).
