#include "saver/task_switch.h"

#include "saver/stack_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cfenv>
#include <cstdlib>
#include <string>
#include <vector>

namespace zk {
namespace {

// The switcher's table, as it stands.
const TaskTable& table = task_table();

using ::testing::ElementsAre;

constexpr std::size_t test_slot_bytes = 64 * 1024;

std::size_t page() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A block with room for exactly `slots` slots of test_slot_bytes below a one-page reserve.
void init_slots(std::size_t slots) {
    task_init_bytes(page(), test_slot_bytes, page() + slots * (test_slot_bytes + page()));
}

// The turns taken, in order; "|" marks the end of a pass of the scheduler.
std::string turn_log;

void log_turn(const std::string& name) {
    if (!turn_log.empty()) {
        turn_log += ' ';
    }
    turn_log += name;
}

// A task body that takes `turns` turns, logging each, and ends (returns) during the last.
void live_for(const char* name, int turns) {
    for (int i = 0; i < turns; ++i) {
        log_turn(name);
        if (i + 1 < turns) {
            task_yield();
        }
    }
}

class TaskSwitchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        turn_log.clear();
        set_task_pass_hook([](bool) { log_turn("|"); });
    }
    void TearDown() override { set_task_pass_hook(nullptr); }
};

TEST_F(TaskSwitchTest, TheSaversCallGivesAHundredAndTwentyWritableSlotsDownward) {
    task_init(512, 512);
    ASSERT_EQ(table.task_capacity, 120u);
    EXPECT_GE(table.slot_size, std::size_t{64 * 1024});
    EXPECT_EQ(table.task_count, 0);
    EXPECT_FALSE(table.stack_overflow);
    for (unsigned i = 0; i < table.task_capacity; ++i) {
        if (i > 0) {
            // Each slot lies below the one before, with a guard page between them.
            EXPECT_EQ(table.task_slots[i - 1].stack_top - table.task_slots[i].stack_top,
                      table.slot_size + page());
        }
        auto* bottom =
            reinterpret_cast<volatile char*>(table.task_slots[i].stack_top - table.slot_size);
        auto* last = reinterpret_cast<volatile char*>(table.task_slots[i].stack_top - 1);
        *bottom = 1;
        *last = 1;
    }
}

TEST_F(TaskSwitchTest, CapacityIsTheRoomDividedBySlotAndGuard) {
    struct Case {
        std::size_t block;
        unsigned capacity;
    };
    const std::size_t stride = test_slot_bytes + page();
    const Case cases[] = {
        {page() + 3 * stride, 3},
        {page() + 3 * stride + stride - 1, 3},
        {page() + stride, 1},
        {page() + stride - 1, 0},
        {page(), 0},
        {page() + 200 * stride, 120},
    };
    for (const Case& c : cases) {
        task_init_bytes(page(), test_slot_bytes, c.block);
        EXPECT_EQ(table.task_capacity, c.capacity) << "block of " << c.block << " bytes";
    }
}

TEST_F(TaskSwitchTest, WithRoomForNoSlotTaskRunReturnsWithoutRunningTheTask) {
    init_slots(0);
    task_run(+[] { live_for("A", 1); });
    EXPECT_EQ(turn_log, "");
    EXPECT_EQ(table.task_count, 0);
}

TEST_F(TaskSwitchTest, ASpawnRunsAtOnceAndEndsThePass) {
    init_slots(8);
    // A sets up the live tasks A, B, C, then asks for D during its turn.
    task_run(+[] {
        log_turn("A");
        task_spawn(+[] { live_for("B", 2); });
        log_turn("A");
        task_spawn(+[] { live_for("C", 2); });
        log_turn("A");
        task_spawn(+[] { live_for("D", 2); });
        live_for("A", 1);
        task_exit();
    });
    EXPECT_EQ(turn_log, "A B A C | A D | A B C D |");
    EXPECT_EQ(table.task_count, 0);
    EXPECT_EQ(table.pending_spawn, nullptr);
}

TEST_F(TaskSwitchTest, ATaskEndingMidTableSkipsNoneAndRunsNoneTwice) {
    init_slots(8);
    task_run(+[] {
        log_turn("A");
        // B returns from its function instead of calling task_exit.
        task_spawn(+[] { live_for("B", 2); });
        log_turn("A");
        task_spawn(+[] {
            live_for("C", 3);
            task_exit();
        });
        live_for("A", 3);
    });
    // B ends during its second turn; C is resumed in that same pass.
    EXPECT_EQ(turn_log, "A B A C | A B C | A C | A |");
}

TEST_F(TaskSwitchTest, ASpawnIntoAFullTableIsDroppedAndThePassGoesOn) {
    init_slots(2);
    task_run(+[] {
        log_turn("A");
        task_spawn(+[] { live_for("B", 3); });
        log_turn("A");
        task_spawn(+[] { live_for("C", 1); });
        EXPECT_EQ(table.pending_spawn, nullptr);
        live_for("A", 1);
    });
    // B still has its turn in the pass of the refused request; C never runs.
    EXPECT_EQ(turn_log, "A B A B | A B |");
}

TEST_F(TaskSwitchTest, ASpawnAskedForByANewTaskAtItsFirstSwitchOutIsStartedToo) {
    init_slots(8);
    task_run(+[] {
        log_turn("A");
        task_spawn(+[] {
            log_turn("B");
            task_spawn(+[] { live_for("C", 2); });
            live_for("B", 1);
        });
        live_for("A", 1);
    });
    EXPECT_EQ(turn_log, "A B C A B C |");
}

std::vector<std::uintptr_t> started_tops;

void record_top_and_live(int turns) {
    started_tops.push_back(table.task_slots[table.task_current].stack_top);
    for (int i = 0; i < turns; ++i) {
        task_yield();
    }
}

TEST_F(TaskSwitchTest, TheRegionOfTheTaskThatEndedLastIsHandedOutNext) {
    init_slots(8);
    const auto tops = table.task_slots;
    started_tops.clear();
    task_run(+[] {
        record_top_and_live(0);
        task_spawn(+[] { record_top_and_live(1); });  // B: ends at its next turn
        task_spawn(+[] { record_top_and_live(2); });  // C: ends one turn later
        task_yield();
        task_yield();
        task_spawn(+[] { record_top_and_live(1); });  // D, after B and C ended
    });
    // C ended after B, so D gets C's region, not B's.
    EXPECT_THAT(started_tops, ElementsAre(tops[0].stack_top, tops[1].stack_top, tops[2].stack_top,
                                          tops[2].stack_top));
}

// The pass hook sees the scheduler between passes.
TEST_F(TaskSwitchTest, ThePassHookRunsAfterEveryPassAndTheLast) {
    init_slots(4);
    static std::vector<int> counts;
    counts.clear();
    set_task_pass_hook([](bool) { counts.push_back(table.task_count); });
    task_run(+[] {
        task_spawn(+[] { live_for("B", 3); });
        task_yield();
        task_yield();
    });
    EXPECT_THAT(counts, ElementsAre(2, 1, 0));
}

// A pass that ended at a task's start says so; a refused start ends nothing.
TEST_F(TaskSwitchTest, ThePassHookHearsWhichPassesAStartEnded) {
    static std::vector<bool> cut;
    set_task_pass_hook([](bool cut_short) {
        log_turn(cut_short ? "/" : "|");
        cut.push_back(cut_short);
    });
    init_slots(4);
    cut.clear();
    task_run(+[] {
        log_turn("A");
        task_spawn(+[] { live_for("B", 2); });
        log_turn("A");
        task_spawn(+[] { live_for("C", 2); });
        live_for("A", 2);
    });
    EXPECT_EQ(turn_log, "A B A C / A B C | A |");
    EXPECT_THAT(cut, ElementsAre(true, false, false));

    init_slots(2);
    turn_log.clear();
    cut.clear();
    task_run(+[] {
        log_turn("A");
        task_spawn(+[] { live_for("B", 3); });
        log_turn("A");
        task_spawn(+[] { live_for("C", 1); });
        live_for("A", 1);
    });
    EXPECT_EQ(turn_log, "A B A B | A B |");
    EXPECT_THAT(cut, ElementsAre(false, false));
}

TEST_F(TaskSwitchTest, EachTaskKeepsItsOwnRoundingMode) {
    init_slots(4);
    static std::vector<bool> seen;
    seen.clear();
    task_run(+[] {
        std::fesetround(FE_UPWARD);
        task_spawn(+[] {
            seen.push_back(std::fegetround() == FE_TONEAREST);
            std::fesetround(FE_DOWNWARD);
            task_yield();
            seen.push_back(std::fegetround() == FE_DOWNWARD);
        });
        seen.push_back(std::fegetround() == FE_UPWARD);
        task_yield();
        seen.push_back(std::fegetround() == FE_UPWARD);
    });
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_THAT(seen, ElementsAre(true, true, true, true));
}

// The check at a switch-out, for a stack that went below its region without touching the
// guard page: the running task goes on at `then` on the lowest region of the block (free in
// these tests), far below its own. The task is never continued after its next switch-out.
[[noreturn]] void run_never_to_be_continued(TaskFunction fn) {
    fn();
    ADD_FAILURE() << "the task was continued below its region";
    std::abort();
}

void go_on_below_the_region(TaskFunction then) {
    static std::uintptr_t left = 0;
    zk_task_start(&left, table.task_slots[table.task_capacity - 1].stack_top,
                  run_never_to_be_continued, then);
}

TEST_F(TaskSwitchTest, AnOverflowAtASwitchOutStillStartsTheSpawnThenStops) {
    init_slots(8);
    task_run(+[] {
        log_turn("A");
        task_spawn(+[] { live_for("B", 5); });
        log_turn("A");
        go_on_below_the_region(+[] {
            task_spawn(+[] { live_for("C", 5); });
            log_turn("never");
        });
    });
    EXPECT_EQ(turn_log, "A B A C |");
    EXPECT_TRUE(table.stack_overflow);
    EXPECT_EQ(table.task_count, 0);

    ::testing::internal::CaptureStderr();
    task_report_overflow();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Stack Overflow!, Stoped.\n");

    init_slots(8);
    EXPECT_FALSE(table.stack_overflow);
    ::testing::internal::CaptureStderr();
    task_report_overflow();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TaskSwitchTest, AnOverflowAtTaskExitLeavesTheTableAndStops) {
    init_slots(8);
    const auto tops = table.task_slots;
    task_run(+[] {
        task_spawn(+[] { live_for("B", 5); });
        go_on_below_the_region(+[] { task_exit(); });
    });
    EXPECT_TRUE(table.stack_overflow);
    // The ended task still holds entry 0: B's region did not move up into it.
    EXPECT_EQ(table.task_slots[0].stack_top, tops[0].stack_top);
    EXPECT_EQ(turn_log, "B |");
}

int recurse_without_end(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) {
        return 0;
    }
    return recurse_without_end(depth + 1) + frame[0];
}

TEST(TaskSwitchDeathTest, RunningIntoTheGuardPageReportsTheOverflowAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_task_overflow_restore([] {
                const char note[] = "restored\n";
                (void)!write(STDERR_FILENO, note, sizeof note - 1);
            });
            init_slots(4);
            task_run(+[] { recurse_without_end(0); });
        },
        ::testing::ExitedWithCode(1), ::testing::EndsWith("restored\nStack Overflow!, Stoped.\n"));
}

// Like the terminal layer's crash handler: restore, then raise again under the default
// action that SA_RESETHAND has put back.
void resetting_crash_handler(int signal_number) {
    const char note[] = "passed on\n";
    (void)!write(STDERR_FILENO, note, sizeof note - 1);
    raise(signal_number);
}

TEST(TaskSwitchDeathTest, FaultsOutsideTheStacksArePassedToTheHandlerBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction crash {};
            crash.sa_handler = resetting_crash_handler;
            crash.sa_flags = SA_RESETHAND | SA_ONSTACK;
            sigemptyset(&crash.sa_mask);
            sigaction(SIGSEGV, &crash, nullptr);
            init_slots(4);
            void* locked = mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile char*>(locked) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), ::testing::EndsWith("passed on\n"));
}

}  // namespace
}  // namespace zk
