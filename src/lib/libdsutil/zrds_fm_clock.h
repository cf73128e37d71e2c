/* zrds_fm_clock.h - the library's clock in whole seconds. */
#ifndef ZRDS_FM_CLOCK_H
#define ZRDS_FM_CLOCK_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The current time in whole seconds since the epoch. */
int zrds_fm_timesec(void);

/*
 * The seam behind zrds_fm_timesec: installs the clock it answers from and
 * returns the one it replaces. NULL restores the real clock (time(NULL)).
 */
typedef int (*zrds_fm_clock_fn)(void);
zrds_fm_clock_fn zrds_fm_set_clock(zrds_fm_clock_fn clock);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_CLOCK_H */
