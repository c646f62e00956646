#include "testing/clock_shift.h"

#include <gtest/gtest.h>

#include <chrono>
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
    return std::stoll(printed.substr(printed.find('[') + 1));
}

// A built program (sanitized like the others in a sanitized build) reads its clock moved
// ahead as the test moves it, while it runs.
TEST(ClockShift, AProgramsClockJumpsAheadWhenTheTestAdvancesIt) {
    ClockShift clock;
    Options options;
    clock.add_to(options);
    PtyScreen probe(Program{ZK_CLOCK_SHIFT_PROBE}, options);
    const long long before = clock_at_line(probe);
    clock.advance(1000s);
    const long long after = clock_at_line(probe);
    EXPECT_GE(after - before, 1000);
    EXPECT_LT(after - before, 1100);
    probe.hang_up();
    EXPECT_TRUE(probe.wait_for_exit());
}

}  // namespace
}  // namespace zk::harness
