/*
 * Checks that zrds_fm_timesec() follows the system time until zrds_fm_set_clock() installs another
 * function, and again once the previous one is put back.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "zrds.h"

namespace {

int fixed_clock() { return 600; }

TEST(FmClock, RealByDefaultAndSwappable)
{
    int before = static_cast<int>(time(nullptr));
    int now = zrds_fm_timesec();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);

    zrds_fm_clock_fn previous = zrds_fm_set_clock(fixed_clock);
    EXPECT_EQ(zrds_fm_timesec(), 600);
    zrds_fm_set_clock(previous);
    EXPECT_GE(zrds_fm_timesec(), before);
}

} // namespace
