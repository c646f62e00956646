#include "testing/clock_shift.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/pty_screen.h"

namespace zk::harness {
namespace {

using namespace std::chrono_literals;

// The probe's clock at a line typed: the number it printed for it, in whole seconds.
long long clock_at_line(PtyScreen& probe) {
    const std::size_t from = probe.output().size();
    probe.send("\r");
    EXPECT_TRUE(probe.wait_until(
        [from](const PtyScreen& p) { return p.output_since(from).find("]") != std::string::npos; },
        default_timeout, "the probe's clock"));
    const std::string printed = probe.output_since(from);
    const std::size_t open = printed.find('[');
    return open == std::string::npos ? -1 : std::stoll(printed.substr(open + 1));
}

// The probe with the clock's shift: given in the options of its start, or put in the
// environment by a child that then starts it.
std::unique_ptr<PtyScreen> start_probe(const ClockShift& clock, bool from_a_child) {
    if (from_a_child) {
        return std::make_unique<PtyScreen>([&clock] {
            clock.add_to_environment();
            ::execl(ZK_CLOCK_SHIFT_PROBE, ZK_CLOCK_SHIFT_PROBE, nullptr);
            return 127;
        });
    }
    Options options;
    clock.add_to(options);
    return std::make_unique<PtyScreen>(Program{ZK_CLOCK_SHIFT_PROBE}, options);
}

// A built program (sanitized like the others in a sanitized build) reads its clock moved
// ahead as the test moves it, while it runs.
TEST(ClockShift, AProgramsClockJumpsAheadWhenTheTestAdvancesIt) {
    for (const bool from_a_child : {false, true}) {
        SCOPED_TRACE(from_a_child ? "started by a child" : "started with the options");
        ClockShift clock;
        const std::unique_ptr<PtyScreen> probe = start_probe(clock, from_a_child);
        const long long before = clock_at_line(*probe);
        clock.advance(1000s);
        const long long after = clock_at_line(*probe);
        EXPECT_GE(after - before, 1000);
        EXPECT_LT(after - before, 1100);
        probe->hang_up();
        EXPECT_TRUE(probe->wait_for_exit());
    }
}

}  // namespace
}  // namespace zk::harness
