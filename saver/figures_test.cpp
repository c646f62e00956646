#include "saver/figures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "saver/saver_main.h"
#include "saver/task_switch.h"
#include "testing/fake_machine.h"

namespace zk {
namespace {

// The switcher's table, as it stands.
const TaskTable& table = task_table();

TEST(SaverRandom, DrawsTheFixedSequenceFromStateOne) {
    SaverState state;
    std::vector<int> first;
    for (int i = 0; i < 6; ++i) {
        first.push_back(saver_random(state));
    }
    EXPECT_THAT(first, ::testing::ElementsAre(346, 130, 10982, 1090, 11656, 7117));
    for (int i = 6; i < 999; ++i) {
        saver_random(state);
    }
    EXPECT_EQ(saver_random(state), 2873);
}

struct StepCase {
    Cell from;
    int direction;
    Cell to;
};

TEST(Step, StopsAtTheEdgesOfTheAnimationArea) {
    // An area of 80 columns and rows 1 to 23 (screen_rows 24: the prompt line lies below).
    const StepCase cases[] = {
        {{40, 13}, 0, {40, 12}}, {{40, 13}, 1, {40, 14}}, {{40, 13}, 2, {39, 13}},
        {{40, 13}, 3, {41, 13}}, {{40, 1}, 0, {40, 1}},   {{40, 23}, 1, {40, 23}},
        {{40, 22}, 1, {40, 23}}, {{1, 5}, 2, {1, 5}},     {{80, 5}, 3, {80, 5}},
        {{79, 5}, 3, {80, 5}},
    };
    for (const StepCase& c : cases) {
        Cell to = step(c.from, c.direction, 80, 24);
        EXPECT_EQ(to, c.to) << "from " << c.from.col << "," << c.from.row << " direction "
                            << c.direction;
    }
}

TEST(Figures, StarStartsAtRow13Column40OrInsideASmallerArea) {
    EXPECT_EQ(star_start(80, 24), (Cell{40, 13}));
    EXPECT_EQ(star_start(20, 8), (Cell{20, 7}));
    EXPECT_EQ(star_start(1, 1), (Cell{1, 1}));
}

TEST(Figures, WandererGlyphFollowsAge) {
    EXPECT_EQ(wanderer_glyph(0), '\xa5');
    EXPECT_EQ(wanderer_glyph(127), '\xa5');
    EXPECT_EQ(wanderer_glyph(128), '+');
    EXPECT_EQ(wanderer_glyph(255), '+');
    EXPECT_EQ(wanderer_glyph(256), '*');
    EXPECT_EQ(wanderer_glyph(288), '*');
}

// One piece of screen output, parsed, with what the figures' state was when it was made.
struct Write {
    int pass;
    std::uintptr_t task_top;  // the stack region of the task that wrote it
    bool by_star;
    bool draw;
    Cell cell;
    int colour_argument;
    char glyph;
    Cell star;
    int live_count;
};

// Runs the star under the real scheduler, records every write and stops after `passes`.
class AnimationMachine : public FakeMachine {
  public:
    AnimationMachine(int passes, const SaverState& state) : passes_(passes), state_(state) {}

    void write_screen(std::string_view text) override {
        // The star's writes are those made on its stack: the first task's region.
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (writes.empty()) {
            star_top_ = table.task_slots[0].stack_top;
        }
        bool by_star = here < star_top_ && here >= star_top_ - table.slot_size;
        Write w{pass,
                table.task_slots[table.task_current].stack_top,
                by_star,
                false,
                {},
                0,
                0,
                {state_.star_col, state_.star_row},
                state_.live_count};
        std::string s(text);
        char glyph = 0;
        if (std::sscanf(s.c_str(), "\x1b[%d;%dH\x1b[%dm%c", &w.cell.row, &w.cell.col,
                        &w.colour_argument, &glyph) == 4) {
            w.draw = true;
            w.glyph = glyph;
            EXPECT_EQ(s, std::string("\x1b[") + std::to_string(w.cell.row) + ";" +
                             std::to_string(w.cell.col) + "H\x1b[" +
                             std::to_string(w.colour_argument) + "m" + glyph + "\x1b[0;37;40m");
        } else {
            ASSERT_EQ(std::sscanf(s.c_str(), "\x1b[%d;%dH", &w.cell.row, &w.cell.col), 2) << s;
            EXPECT_EQ(s.back(), ' ');
        }
        writes.push_back(w);
    }
    bool end_pass(bool wait) override {
        max_live = std::max(max_live, state_.live_count);
        max_tasks = std::max(max_tasks, table.task_count);
        if (wait) {
            ++pass;
        }
        return pass < passes_;
    }

    std::vector<Write> writes;
    int pass = 0;
    int max_live = 0;
    int max_tasks = 0;

  private:
    int passes_;
    const SaverState& state_;
    std::uintptr_t star_top_ = 0;
};

// The star and its wanderers on `state` and its machine under the real scheduler, as the
// main flow runs them: with the saver's pass hook, unless another is given.
void run_star(SaverState& state, SaverMachine& machine, TaskPassHook hook = {}) {
    state.machine = &machine;
    SaverStateScope scope(state);
    if (!hook) {
        hook = [&state](bool cut_short) { saver_pass(state, cut_short); };
    }
    set_task_pass_hook(std::move(hook));
    task_init(512, 512);
    task_run(star_task);
    set_task_pass_hook(nullptr);
    state.machine = nullptr;
}

class Animation : public ::testing::TestWithParam<std::pair<int, int>> {
  protected:
    void run(AnimationMachine& machine) {
        state.screen_cols = GetParam().first;
        state.screen_rows = GetParam().second;
        run_star(state, machine);
    }

    SaverState state;
};

TEST_P(Animation, FiguresStayInTheAreaAndLeaveTheStarAlone) {
    const auto [cols, rows] = GetParam();
    AnimationMachine machine(3000, state);
    run(machine);
    ASSERT_FALSE(machine.writes.empty());

    const Write& first = machine.writes.front();
    EXPECT_TRUE(first.by_star && first.draw);
    EXPECT_EQ(first.cell, star_start(cols, rows));
    EXPECT_EQ(first.glyph, '*');
    EXPECT_EQ(first.colour_argument, 37);

    for (std::size_t i = 0; i < machine.writes.size(); ++i) {
        const Write& w = machine.writes[i];
        SCOPED_TRACE("write " + std::to_string(i) + " in pass " + std::to_string(w.pass));
        EXPECT_GE(w.cell.row, 1);
        EXPECT_LE(w.cell.row, rows - 1);
        EXPECT_GE(w.cell.col, 1);
        EXPECT_LE(w.cell.col, cols);
        if (w.by_star) {
            EXPECT_TRUE(!w.draw || (w.glyph == '*' && w.colour_argument == 37));
            continue;
        }
        if (w.draw) {
            EXPECT_THAT(w.glyph, ::testing::AnyOf('\xa5', '+', '*'));
            EXPECT_GE(w.colour_argument, 31);
            EXPECT_LE(w.colour_argument, 37);
        }
        if (w.cell == w.star) {
            // Only a wanderer's last erase may touch the star's cell: it ends right after.
            EXPECT_FALSE(w.draw);
            ASSERT_LT(i + 1, machine.writes.size());
            EXPECT_EQ(machine.writes[i + 1].live_count, w.live_count - 1);
        }
    }
    EXPECT_EQ(machine.max_live, live_limit);
    EXPECT_LE(machine.max_tasks, live_limit);
    EXPECT_EQ(state.live_count, 0);
    EXPECT_EQ(table.task_count, 0);
}

INSTANTIATE_TEST_SUITE_P(ScreenSizes, Animation,
                         ::testing::Values(std::pair{80, 24}, std::pair{12, 6},
                                           std::pair{255, 29}));

TEST(Animation, WanderersLiveOutTheirAgeAndAgeThroughTheirGlyphs) {
    // A wanderer takes one turn a step, and no more than one turn a pass: the first one
    // cannot end before pass 284.
    SaverState state;
    AnimationMachine machine(2000, state);
    run_star(state, machine);

    int first_end = -1;
    for (const Write& w : machine.writes) {
        if (first_end < 0 && &w != &machine.writes.back()) {
            const Write& next = (&w)[1];
            if (next.live_count == w.live_count - 1) {
                first_end = w.pass;
            }
        }
    }
    ASSERT_GE(first_end, 0);
    EXPECT_GE(first_end, 284);

    bool seen[3] = {};
    for (const Write& w : machine.writes) {
        if (!w.by_star && w.draw) {
            seen[w.glyph == '\xa5' ? 0 : w.glyph == '+' ? 1 : 2] = true;
        }
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// One write of the animation (what reaches the terminal between two waits) moves every
// figure once at most, and a pass that a new wanderer cut short adds no empty write: it is
// joined to the next pass.
TEST(Animation, EveryWriteMovesTheFiguresAndEachOnceAtMost) {
    SaverState state;
    AnimationMachine machine(3000, state);
    run_star(state, machine);

    std::map<int, std::map<std::uintptr_t, int>> draws_by_pass;
    for (const Write& w : machine.writes) {
        if (w.draw) {
            ++draws_by_pass[w.pass][w.task_top];
        }
    }
    // Past the first passes, when a few wanderers are about, not one write is empty.
    for (int pass = 50; pass < machine.pass; ++pass) {
        EXPECT_TRUE(draws_by_pass.count(pass)) << "pass " << pass << " drew nothing";
    }
    // The last pass is left out: after the stop every task runs to the end of its burst.
    for (const auto& [pass, draws] : draws_by_pass) {
        for (const auto& [task, count] : draws) {
            EXPECT_TRUE(pass == machine.pass || count == 1) << "pass " << pass;
        }
    }
}

TEST(Animation, AKeyEndsEveryTask) {
    SaverState state;
    AnimationMachine machine(100000, state);
    machine.keys = "";
    run_star(state, machine, [&](bool cut_short) {
        if (machine.pass == 500) {
            machine.keys = "x";
        }
        saver_pass(state, cut_short);
    });
    EXPECT_EQ(state.live_count, 0);
    EXPECT_EQ(table.task_count, 0);
    EXPECT_TRUE(machine.keys.empty());
    // Every task ends within the burst it is in.
    EXPECT_LE(machine.pass, 500 + 6);
}

// A wanderer alone under the scheduler, far from every edge, whose star steps away once it
// has started: each of its steps moves it and draws it once, and each of its checks opens
// a burst.
struct Drawn {
    Cell cell;
    int colour_argument;
    char glyph;
};

struct WandererLife {
    std::vector<std::vector<Drawn>> bursts;
    int erases = 0;
};

class LoneWandererMachine : public FakeMachine {
  public:
    bool key_waiting() override {
        life.bursts.emplace_back();
        return false;
    }
    void write_screen(std::string_view text) override {
        std::string s(text);
        Drawn d{};
        if (std::sscanf(s.c_str(), "\x1b[%d;%dH\x1b[%dm%c", &d.cell.row, &d.cell.col,
                        &d.colour_argument, &d.glyph) == 4) {
            ASSERT_FALSE(life.bursts.empty()) << "drawn before its first check";
            life.bursts.back().push_back(d);
        } else {
            ++life.erases;
        }
    }

    WandererLife life;
};

constexpr Cell lone_start{1000, 1000};
LoneWandererMachine* lone_machine = nullptr;
SaverState* lone_state = nullptr;
std::vector<WandererLife> lone_lives;

void run_lone_wanderers() {
    SaverState& state = *lone_state;
    for (int i = 0; i < 150; ++i) {
        state.star_col = lone_start.col;
        state.star_row = lone_start.row;
        ++state.live_count;
        task_spawn(wanderer_task);
        state.star_col = 1;
        state.star_row = 1;
        while (state.live_count > 1) {
            task_yield();
        }
        lone_lives.push_back(std::exchange(lone_machine->life, {}));
    }
    task_exit();
}

TEST(Wanderer, MakesFrom284To288StepsInBurstsOfOneToFiveInOneDirection) {
    LoneWandererMachine machine;
    lone_machine = &machine;
    lone_lives.clear();
    SaverState state;
    state.machine = &machine;
    state.screen_cols = 2000;
    state.screen_rows = 2000;
    lone_state = &state;
    {
        SaverStateScope scope(state);
        task_init(512, 512);
        task_run(run_lone_wanderers);
    }
    lone_state = nullptr;
    lone_machine = nullptr;
    ASSERT_EQ(lone_lives.size(), 150u);

    std::set<int> totals;
    for (std::size_t i = 0; i < lone_lives.size(); ++i) {
        SCOPED_TRACE("wanderer " + std::to_string(i));
        const int colour = i == 0 ? 7 : static_cast<int>((i - 1) % 7) + 1;
        int age = 0;
        Cell at = lone_start;
        for (const auto& burst : lone_lives[i].bursts) {
            ASSERT_GE(burst.size(), 1u);
            ASSERT_LE(burst.size(), 5u);
            age += static_cast<int>(burst.size());
            const Cell way{burst[0].cell.col - at.col, burst[0].cell.row - at.row};
            EXPECT_EQ(std::abs(way.col) + std::abs(way.row), 1);
            for (const Drawn& d : burst) {
                EXPECT_EQ(d.cell, (Cell{at.col + way.col, at.row + way.row}));
                EXPECT_EQ(d.colour_argument, 30 + colour);
                EXPECT_EQ(d.glyph, wanderer_glyph(age));
                at = d.cell;
            }
        }
        EXPECT_GE(age, wanderer_lifetime);
        EXPECT_LE(age, wanderer_lifetime + 4);
        // Every step erases the cell it left, and the end erases the last one.
        EXPECT_EQ(lone_lives[i].erases, age + 1);
        totals.insert(age);
    }
    EXPECT_EQ(totals, (std::set<int>{284, 285, 286, 287, 288}));
}

}  // namespace
}  // namespace zk
