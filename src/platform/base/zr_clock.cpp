/*
 * Reads a system clock and folds seconds and nanoseconds into whole milliseconds, rounding down:
 * 1.0019 s gives 1001.
 */
#include "zr_clock.h"

#include <time.h>

namespace zr {

namespace {

int64_t clock_ms(clockid_t id)
{
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t mono_ms() { return clock_ms(CLOCK_MONOTONIC); }

int64_t wall_ms() { return clock_ms(CLOCK_REALTIME); }

} // namespace zr
