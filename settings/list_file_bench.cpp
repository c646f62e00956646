// Loading the group index and one group's items from generated settings files of 10,000 and
// 100,000 groups (10 items each), and the bytes the list selector writes for one move within
// a page. Prints the times, the 100k/10k ratio (linear loading gives about 10) and the bytes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "customizer/screen.h"
#include "customizer/selector.h"
#include "settings/list_file.h"
#include "terminal/console.h"
#include "terminal/encoding.h"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_directory() {
    static const fs::path dir = [] {
        char pattern[] = "/tmp/list_file_bench.XXXXXX";
        return fs::path(::mkdtemp(pattern));
    }();
    return dir;
}

std::string group_name(int i) {
    return "Group" + std::to_string(i);
}

// A settings file of `groups` groups with 10 items each, made once per size.
std::string settings_file(int groups) {
    const fs::path path = bench_directory() / ("ZK" + std::to_string(groups) + ".DEF");
    if (!fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        for (int g = 0; g < groups; ++g)
            for (int k = 0; k < 10; ++k)
                out << group_name(g) << ".Key" << k << "=value " << g << ' ' << k << "\r\n";
    }
    return path.string();
}

void BM_load_groups(benchmark::State& state) {
    const std::string path = settings_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zk::load_groups(path);
        benchmark::DoNotOptimize(zk::group_list);
        zk::free_list(zk::group_list);
        zk::group_list = nullptr;
    }
}
BENCHMARK(BM_load_groups)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_load_items(benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    const std::string path = settings_file(groups);
    const std::string group = group_name(groups / 2);
    for (auto _ : state) {
        zk::load_items(path, group);
        benchmark::DoNotOptimize(zk::item_list);
        zk::free_list(zk::item_list);
        zk::item_list = nullptr;
    }
}
BENCHMARK(BM_load_items)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Remembers the real time of every run by name.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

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
    zk::ListNode* list = nullptr;
    zk::ListNode* last = nullptr;
    for (int i = 1; i <= 20; ++i)
        last = zk::insert_node_behind(list, last, "Key" + std::to_string(i),
                                      "value " + std::to_string(i));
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
        zk::ConsoleScope scope(console);
        zk::settings_path = "/opt/zk/ZK.DEF";
        zk::select_node(1, list, "caption", zk::select_mode_items);
    }
    user.join();
    zk::free_list(list);
    for (int fd : {keys[0], keys[1], screen[0], screen[1]})
        ::close(fd);
    return {page, move};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zk::echo_file_messages = false;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_load_groups", "BM_load_items"}) {
        const std::string base = name;
        auto small = reporter.times.find(base + "/10000");
        auto large = reporter.times.find(base + "/100000");
        if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
            std::printf("%s: 100k/10k time ratio %.2f\n", name, large->second / small->second);
    }
    const auto [page, move] = selector_bytes();
    std::printf("select_node: %zu bytes for a full page of 20 nodes, %zu bytes for one move\n",
                page, move);
    fs::remove_all(bench_directory());
    benchmark::Shutdown();
    return 0;
}
