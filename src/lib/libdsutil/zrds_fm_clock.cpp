/*
 * Answers the library's time in whole seconds through one process-wide function pointer, which
 * holds the real clock until another is installed.
 */
#include "zrds_fm_clock.h"

#include <ctime>

namespace {

int real_clock() { return static_cast<int>(time(nullptr)); }

zrds_fm_clock_fn current_clock = real_clock;

} // namespace

int zrds_fm_timesec(void) { return current_clock(); }

zrds_fm_clock_fn zrds_fm_set_clock(zrds_fm_clock_fn clock)
{
    zrds_fm_clock_fn previous = current_clock;
    current_clock = clock != nullptr ? clock : real_clock;
    return previous;
}
