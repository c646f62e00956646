// The cost of a task switch under the scheduler, next to the least a switch can be and to
// swapcontext on the same machine. The least is the peer below: a few instructions that save
// what the calling convention keeps across a call, change stacks and jump back, with no
// scheduler around them, once keeping the control words as the task switch does and once
// the general registers alone. The last lines of the output give the ratios, in CPU time
// (swapcontext's system call included), which a busy machine disturbs less than wall time.
#include "saver/task_switch.h"

#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// peer_switch(save, to) saves the callee-saved registers (peer_switch_keeping_controls also
// the control words) on this stack, stores its position in *save, continues the stack at
// `to` and jumps to the other side's return address.
extern "C" void peer_switch(std::uintptr_t* save, std::uintptr_t to);
extern "C" void peer_switch_keeping_controls(std::uintptr_t* save, std::uintptr_t to);

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
// The peer for x86-64: the callee-saved registers (and the control words) pushed, the stacks
// exchanged, the registers popped, and a jump to the other side's return address.
asm(R"(
    .text
    .macro peer name, controls
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    endbr64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    .if \controls
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    .endif
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    .if \controls
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    .endif
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rcx
    notrack jmp *%rcx
    .size \name, .-\name
    .endm
    peer peer_switch, 0
    peer peer_switch_keeping_controls, 1
)");
#else
// The peer for AArch64: the callee-saved registers (and FPCR) in a 176-byte frame, the stacks
// exchanged, and a branch to the other side's x30; as in the task switch, a return where
// branch target identification is on.
#if defined(__ARM_FEATURE_BTI_DEFAULT)
#define PEER_BACK "ret"
#else
#define PEER_BACK "br x30"
#endif
asm(R"(
    .text
    .macro peer name, controls
    .globl \name
    .type \name, %function
    .p2align 4
\name:
    hint #34
    sub sp, sp, #176
    stp x19, x20, [sp, #0]
    stp x21, x22, [sp, #16]
    stp x23, x24, [sp, #32]
    stp x25, x26, [sp, #48]
    stp x27, x28, [sp, #64]
    stp x29, x30, [sp, #80]
    stp d8, d9, [sp, #96]
    stp d10, d11, [sp, #112]
    stp d12, d13, [sp, #128]
    stp d14, d15, [sp, #144]
    .if \controls
    mrs x9, fpcr
    str x9, [sp, #160]
    .endif
    mov x9, sp
    str x9, [x0]
    mov sp, x1
    .if \controls
    ldr x9, [sp, #160]
    msr fpcr, x9
    .endif
    ldp d8, d9, [sp, #96]
    ldp d10, d11, [sp, #112]
    ldp d12, d13, [sp, #128]
    ldp d14, d15, [sp, #144]
    ldp x19, x20, [sp, #0]
    ldp x21, x22, [sp, #16]
    ldp x23, x24, [sp, #32]
    ldp x25, x26, [sp, #48]
    ldp x27, x28, [sp, #64]
    ldp x29, x30, [sp, #80]
    add sp, sp, #176
    )" PEER_BACK R"(
    .size \name, .-\name
    .endm
    peer peer_switch, 0
    peer peer_switch_keeping_controls, 1
)");
#endif
#endif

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

#if defined(__x86_64__) || defined(__aarch64__)
// Where the frame of a side that has not run yet keeps its entry (as the return address) and
// the control words, in words from its position, and where the entry finds its stack.
struct PeerFrame {
    std::size_t words;
    std::size_t entry;
    std::size_t controls;  // `words` when the frame keeps none
    std::uintptr_t entry_below_top;
};

#if defined(__x86_64__)
// The control words, r15, r14, r13, r12, rbx, rbp and the return address; the entry finds its
// stack 8 bytes off 16-byte alignment, as after a call.
constexpr PeerFrame peer_frame(bool controls) {
    return controls ? PeerFrame{8, 7, 0, 24} : PeerFrame{7, 6, 7, 24};
}
std::uint64_t current_controls() {
    std::uint32_t mxcsr = 0;
    std::uint16_t x87 = 0;
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(x87));
    return mxcsr | std::uint64_t{x87} << 32;
}
#else
// x19-x30 (x30 the return address), d8-d15 and FPCR; the stack stays 16-byte aligned.
constexpr PeerFrame peer_frame(bool) {
    return PeerFrame{22, 11, 20, 16};
}
std::uint64_t current_controls() {
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
#endif

using PeerSwitch = void (*)(std::uintptr_t*, std::uintptr_t);
std::uintptr_t peer_bench_position = 0;
std::uintptr_t peer_partner_position = 0;

template <PeerSwitch peer_switch_fn>
[[noreturn]] void peer_partner() {
    for (;;) {
        peer_switch_fn(&peer_partner_position, peer_bench_position);
    }
}

// One iteration: to a partner stack and back (two switches), as in the task switch's
// benchmark.
template <PeerSwitch peer_switch_fn, bool controls>
void peer_there_and_back(benchmark::State& state) {
    constexpr PeerFrame layout = peer_frame(controls);
    static std::vector<std::uintptr_t> partner_stack(64 * 1024 / sizeof(std::uintptr_t));
    const std::uintptr_t top =
        reinterpret_cast<std::uintptr_t>(partner_stack.data() + partner_stack.size()) &
        ~std::uintptr_t{15};
    auto* frame = reinterpret_cast<std::uintptr_t*>(top - layout.entry_below_top -
                                                    layout.words * sizeof(std::uintptr_t));
    std::fill(frame, frame + layout.words, 0);
    frame[layout.entry] = reinterpret_cast<std::uintptr_t>(&peer_partner<peer_switch_fn>);
    if (layout.controls < layout.words) {
        frame[layout.controls] = current_controls();
    }
    peer_partner_position = reinterpret_cast<std::uintptr_t>(frame);
    for (auto _ : state) {
        peer_switch_fn(&peer_bench_position, peer_partner_position);
    }
}

void BM_PeerKeepingControlWords(benchmark::State& state) {
    peer_there_and_back<peer_switch_keeping_controls, true>(state);
}
BENCHMARK(BM_PeerKeepingControlWords);

void BM_PeerRegistersOnly(benchmark::State& state) {
    peer_there_and_back<peer_switch, false>(state);
}
BENCHMARK(BM_PeerRegistersOnly);
#endif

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

    void print_ratios() const {
        print_ratio("BM_PeerKeepingControlWords", "peer keeping the control words", 1.5);
        print_ratio("BM_PeerRegistersOnly", "peer with the registers alone", 0);
        print_ratio("BM_SwapcontextThereAndBack", "swapcontext", 0.1);
    }

  private:
    // The task switch's yield and resume over another benchmark's; wanted 0: no aim.
    void print_ratio(const char* name, const char* shown, double wanted) const {
        const auto task = cpu_nanoseconds_.find("BM_TaskYieldAndResume");
        const auto other = cpu_nanoseconds_.find(name);
        if (task == cpu_nanoseconds_.end() || other == cpu_nanoseconds_.end() ||
            other->second <= 0) {
            return;
        }
        std::printf("task switch / %s: %.3f", shown, task->second / other->second);
        if (wanted > 0) {
            std::printf(" (wanted: at most %.3f)", wanted);
        }
        std::printf("\n");
    }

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
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
