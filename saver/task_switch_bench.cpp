// The cost of a task switch under the scheduler, next to swapcontext on the same machine.
// The last line of the output gives their ratio, in CPU time (swapcontext's system call
// included), which a busy machine disturbs less than wall time.
#include "saver/task_switch.h"

#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

benchmark::State* running_state = nullptr;
bool tasks_stop = false;
bool table_full = false;

// One iteration: the task switches out and the scheduler resumes it (two switches).
void BM_TaskYieldAndResume(benchmark::State& state) {
    zk::task_init(512, 512);
    running_state = &state;
    zk::task_run(+[] {
        for (auto _ : *running_state) {
            zk::task_yield();
        }
    });
}
BENCHMARK(BM_TaskYieldAndResume);

// One iteration: a pass over a full table of 120 tasks, as in the saver at its busiest.
void BM_PassOverAFullTable(benchmark::State& state) {
    zk::task_init(512, 512);
    running_state = &state;
    tasks_stop = false;
    table_full = false;
    zk::set_task_pass_hook([](bool) {
        if (table_full && !tasks_stop && !running_state->KeepRunning()) {
            tasks_stop = true;
        }
    });
    zk::task_run(+[] {
        while (zk::task_table().task_count < static_cast<int>(zk::task_table().task_capacity)) {
            zk::task_spawn(+[] {
                while (!tasks_stop) {
                    zk::task_yield();
                }
            });
        }
        table_full = true;
        while (!tasks_stop) {
            zk::task_yield();
        }
    });
    zk::set_task_pass_hook(nullptr);
    state.counters["per task"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * zk::task_slot_limit,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassOverAFullTable);

ucontext_t bench_context;
ucontext_t partner_context;

// One iteration: swapcontext to a partner context and back (two switches).
void BM_SwapcontextThereAndBack(benchmark::State& state) {
    static std::vector<char> partner_stack(64 * 1024);
    getcontext(&partner_context);
    partner_context.uc_stack.ss_sp = partner_stack.data();
    partner_context.uc_stack.ss_size = partner_stack.size();
    partner_context.uc_link = nullptr;
    makecontext(
        &partner_context,
        +[] {
            for (;;) {
                swapcontext(&partner_context, &bench_context);
            }
        },
        0);
    for (auto _ : state) {
        swapcontext(&bench_context, &partner_context);
    }
}
BENCHMARK(BM_SwapcontextThereAndBack);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                cpu_nanoseconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio() const {
        const auto task = cpu_nanoseconds_.find("BM_TaskYieldAndResume");
        const auto swap = cpu_nanoseconds_.find("BM_SwapcontextThereAndBack");
        if (task == cpu_nanoseconds_.end() || swap == cpu_nanoseconds_.end() || swap->second <= 0) {
            return;
        }
        std::printf("task switch / swapcontext: %.3f (wanted: at most 0.100)\n",
                    task->second / swap->second);
    }

  private:
    std::map<std::string, double> cpu_nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
