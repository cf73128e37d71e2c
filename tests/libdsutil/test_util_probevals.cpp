// The probe timing check: Retry_interval must hold Retry_count thorough probes.
#include <gtest/gtest.h>

#include <climits>

#include "syslog_capture.h"
#include "zrds.h"

namespace {

struct Case {
    int interval; // Thorough_probe_interval
    int count;    // Retry_count
    int window;   // Retry_interval
    int expected; // 1 inconsistent, 0 sound
};

TEST(ProbeValues, ProductAgainstWindow)
{
    const Case cases[] = {
        {60, 2, 100, 1},  // 120 > 100
        {60, 2, 120, 0},  // equal is sound
        {60, 2, 119, 1},
        {60, 2, 300, 0},
        {0, 5, 0, 0},
        {10, 0, 0, 0},
        {1, 1, 0, 1},
        {-10, 3, -31, 1}, // -30 > -31
        {65536, 65536, 100, 1},    // the product does not wrap around to 0
        {INT_MAX, 2, INT_MAX, 1},
    };
    for (const Case &c : cases) {
        zrds_sysdef_prop_t sp{};
        sp.thorough_probe_interval = c.interval;
        sp.retry_count = c.count;
        sp.retry_interval = c.window;
        zrds_r_info_t r{};
        r.sysdef = &sp;
        zrds_ptable_t t{};
        t.r_info = &r;
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_validate_probe_values(&t), c.expected)
            << c.interval << " * " << c.count << " against " << c.window;
        EXPECT_TRUE(zrtest::syslog_records().empty()) << "it logs nothing";
    }
}

} // namespace
