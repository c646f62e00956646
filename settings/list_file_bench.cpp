// Loading the group index and one group's items from generated settings files of 10,000 and
// 100,000 groups (10 items each), by a whole read and from the layout of the first read, and
// saving a group of the 100,000-group file next to the least that replacing the file costs
// (testing/replace_floor.h: read it whole, write as much, fsync, rename, fsync the folder;
// and a streamed copy) and to the same change made from a script (--set). Prints the times,
// the 100k/10k ratios (linear loading gives about 10), the saves against the floors, the
// scripted change against the save, and their peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "settings/group_layout.h"
#include "settings/item_edits.h"
#include "settings/list_file.h"
#include "testing/replace_floor.h"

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

// The file of state.range(0) groups, and the name of the group in its middle.
struct MiddleGroup {
    std::string path;
    std::string group;
};

MiddleGroup middle_group(const benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    return {settings_file(groups), group_name(groups / 2)};
}

// The middle group's items, loaded once before the runs; nullopt (the benchmark skipped) when
// they cannot be.
std::optional<zk::GroupItems> loaded_items(benchmark::State& state, const MiddleGroup& middle) {
    auto loaded = zk::load_items(middle.path, middle.group);
    if (!loaded) {
        state.SkipWithError("load_items failed");
        return std::nullopt;
    }
    return std::move(*loaded);
}

void BM_load_groups(benchmark::State& state) {
    const std::string path = settings_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto groups = zk::load_groups(path);
        benchmark::DoNotOptimize(groups);
    }
}
BENCHMARK(BM_load_groups)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_load_items(benchmark::State& state) {
    const auto [path, group] = middle_group(state);
    for (auto _ : state) {
        auto items = zk::load_items(path, group);
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_load_items)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ZKCUSTOM's opening of a group: from the layout of the first read, the group's lines alone.
void BM_load_items_remembered(benchmark::State& state) {
    const auto [path, group] = middle_group(state);
    zk::GroupLayout layout;
    if (!zk::load_groups(path, &layout)) {
        state.SkipWithError("load_groups failed");
        return;
    }
    for (auto _ : state) {
        auto items = zk::load_items(path, group, &layout);
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_load_items_remembered)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Saves the group in the middle with its own items, so that every save writes the same file.
void BM_save_group(benchmark::State& state) {
    const auto [path, group] = middle_group(state);
    const auto loaded = loaded_items(state, {path, group});
    if (!loaded)
        return;
    for (auto _ : state) {
        if (!zk::save_group(path, group, loaded->items.first()))
            state.SkipWithError("save_group failed");
    }
}
BENCHMARK(BM_save_group)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The save of a group opened in ZKCUSTOM: its lines held against those in the file, under
// the lock, before the file is written.
void BM_save_open_group(benchmark::State& state) {
    const auto [path, group] = middle_group(state);
    const auto loaded = loaded_items(state, {path, group});
    if (!loaded)
        return;
    for (auto _ : state) {
        auto saved = zk::save_group(path, group, loaded->items.first(), loaded->lines_as_read,
                                    zk::OtherChanges::ask);
        if (!saved || saved->changed_by_another)
            state.SkipWithError("save_group failed");
    }
}
BENCHMARK(BM_save_open_group)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, as ZKCUSTOM saves: the bytes around the group copied in the kernel, from the
// layout of the file's read (made anew after each save, outside the timing).
void BM_save_open_group_remembered(benchmark::State& state) {
    const auto [path, group] = middle_group(state);
    for (auto _ : state) {
        state.PauseTiming();
        zk::GroupLayout layout;
        auto listed = zk::load_groups(path, &layout);
        auto loaded = zk::load_items(path, group, &layout);
        state.ResumeTiming();
        if (!listed || !loaded) {
            state.SkipWithError("load failed");
            break;
        }
        auto saved = zk::save_group(path, group, loaded->items.first(), loaded->lines_as_read,
                                    zk::OtherChanges::ask, {}, &layout);
        if (!saved || saved->changed_by_another)
            state.SkipWithError("save_group failed");
    }
}
BENCHMARK(BM_save_open_group_remembered)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_streamed_copy_floor(benchmark::State& state) {
    const std::string path = settings_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!zk::bench::streamed_copy_floor(path, path))
            state.SkipWithError("the copy failed");
    }
}
BENCHMARK(BM_streamed_copy_floor)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same group's change from a script (ZKCUSTOM --set): one value changed in place, the
// rest of the file as it was. It alternates between two values, so every run writes.
void BM_scripted_set(benchmark::State& state) {
    const auto [path, group] = middle_group(state);
    bool other = false;
    for (auto _ : state) {
        other = !other;
        const zk::ItemEdit edit{zk::ItemEdit::Kind::set, {group, "Key3"}, other ? "new" : "old"};
        if (!zk::apply_item_edits(path, {edit}))
            state.SkipWithError("apply_item_edits failed");
    }
}
BENCHMARK(BM_scripted_set)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_replace_floor(benchmark::State& state) {
    const std::string path = settings_file(static_cast<int>(state.range(0)));
    const auto size = static_cast<std::size_t>(fs::file_size(path));
    for (auto _ : state) {
        if (!zk::bench::replace_floor({path}, path, size))
            state.SkipWithError("the floor failed");
    }
}
BENCHMARK(BM_replace_floor)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak memory of one save, in a child of its own (the benchmarks' process holds no file):
// a group's save, or the scripted change of one of its values.
long save_peak_kib(int groups, bool scripted) {
    const std::string path = settings_file(groups);
    const std::string group = group_name(groups / 2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (scripted) {
            const zk::ItemEdit edit{zk::ItemEdit::Kind::set, {group, "Key3"}, "peak"};
            ::_exit(zk::apply_item_edits(path, {edit}) ? 0 : 1);
        }
        auto loaded = zk::load_items(path, group);
        ::_exit(loaded && zk::save_group(path, group, loaded->items.first()) ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return usage.ru_maxrss;
}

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // First, while this process holds little that a child would count as its own.
    const long save_peak = save_peak_kib(100000, false);
    const long scripted_peak = save_peak_kib(100000, true);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_load_groups", "BM_load_items"}) {
        const std::string base = name;
        auto small = reporter.times.find(base + "/10000");
        auto large = reporter.times.find(base + "/100000");
        if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
            std::printf("%s: 100k/10k time ratio %.2f\n", name, large->second / small->second);
    }
    auto remembered = reporter.times.find("BM_save_open_group_remembered/100000/real_time");
    auto copy = reporter.times.find("BM_streamed_copy_floor/100000/real_time");
    if (remembered != reporter.times.end() && copy != reporter.times.end() && copy->second > 0)
        std::printf("save of an opened group from its layout: %.2fx a streamed copy\n",
                    remembered->second / copy->second);
    auto save = reporter.times.find("BM_save_group/100000/real_time");
    auto floor = reporter.times.find("BM_replace_floor/100000/real_time");
    if (save != reporter.times.end() && floor != reporter.times.end() && floor->second > 0)
        std::printf("save_group in a 100,000-group file: %.2fx the floor\n",
                    save->second / floor->second);
    auto open_save = reporter.times.find("BM_save_open_group/100000/real_time");
    auto scripted = reporter.times.find("BM_scripted_set/100000/real_time");
    if (open_save != reporter.times.end() && scripted != reporter.times.end() &&
        open_save->second > 0)
        std::printf("a scripted --set against the save of the opened group: %.2fx the time\n",
                    scripted->second / open_save->second);
    const double file_mib = static_cast<double>(fs::file_size(settings_file(100000))) / (1 << 20);
    // Both write the whole file anew through the temporary file, so the same bytes.
    std::printf("bytes written by either save: the whole file, %.1f MiB\n", file_mib);
    if (save_peak > 0 && scripted_peak > 0)
        std::printf(
            "peak memory for a %.1f MiB file: save_group %.1f MiB, scripted --set %.1f MiB\n",
            file_mib, save_peak / 1024.0, scripted_peak / 1024.0);
    fs::remove_all(bench_directory());
    benchmark::Shutdown();
    return 0;
}
