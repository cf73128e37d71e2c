/* zrds_fm_decide.h - the decisions after a probe cycle or a process death */
#ifndef ZRDS_FM_DECIDE_H
#define ZRDS_FM_DECIDE_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of zrds_fm_act_after_probe. */
#define ZRDS_FM_ACT_NONE 1              /* healthy, or no restart allowed now: nothing done */
#define ZRDS_FM_ACT_RESTARTED 2         /* restarted through the methods */
#define ZRDS_FM_ACT_RESTART_FAILED 3    /* the restart was tried and failed */
#define ZRDS_FM_ACT_FAILOVER_RETURNED 4 /* the failover request returned success (unexpected) */
#define ZRDS_FM_ACT_FAILOVER_FAILED 5   /* failover failed or refused; the history was emptied */
#define ZRDS_FM_ACT_ERROR 6             /* bad arguments, or no memory for the evaluation */

/*
 * After a probe cycle: asks the cluster whether a restart is allowed when the
 * cycle failed (drops the cycle when it is not), records the cycle in
 * *summary, sets the resource status when it differs from *last_status
 * (online, degraded, faulted) and restarts the service or requests failover.
 * After a failed failover the history is rebuilt from the table. Returns a
 * ZRDS_FM_ACT_* result.
 */
int zrds_fm_act_after_probe(zrds_probe_summary_t **summary, float status, float response,
                            const zrds_ptable_t *ptable, int *last_status);

/*
 * After a process death: sets the status faulted ("Service daemon not
 * running.") every time, records the cycle, and requests failover only when
 * the history reaches Retry_count. Returns 1 when the failover request
 * returned success, else 0 (the process monitor restarts the service).
 */
int zrds_fm_act_after_pmfaction(zrds_probe_summary_t **summary, float status, float response,
                                const zrds_ptable_t *ptable, int *last_status);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_DECIDE_H */
