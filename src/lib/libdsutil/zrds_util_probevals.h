/* zrds_util_probevals.h - the check of the probe-related property values */
#ifndef ZRDS_UTIL_PROBEVALS_H
#define ZRDS_UTIL_PROBEVALS_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Whether the probe timing properties fit together: the window of
 * Retry_interval seconds must hold Retry_count thorough probes, that is
 * Thorough_probe_interval * Retry_count (computed without overflow) must not exceed
 * Retry_interval. 1 inconsistent, 0 sound. Logs nothing.
 */
int zrds_validate_probe_values(const zrds_ptable_t *ptable);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_PROBEVALS_H */
