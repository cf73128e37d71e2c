/* zrds_fm_history.h - the probe history and its evaluation */
#ifndef ZRDS_FM_HISTORY_H
#define ZRDS_FM_HISTORY_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Creates an empty history from the property table: s_interval =
 * Retry_interval, s_theresold = Retry_count. Sets *summary to NULL first, then
 * to the new history. Returns 0; 12 when the allocation fails (nothing logged,
 * *summary stays NULL); -1 (logged as an internal error) when the table holds
 * no resource properties.
 */
int zrds_fm_init(zrds_probe_summary_t **summary, const zrds_ptable_t *ptable);

/* Frees the history made by zrds_fm_init and sets *summary to NULL. Returns 0. */
int zrds_fm_close(zrds_probe_summary_t **summary);

/*
 * Records one probe cycle (failure amount `status`, response time
 * `response`) and returns ZRDS_FM_NO_ACTION, ZRDS_FM_RESTART,
 * ZRDS_FM_FAILOVER, or ZRDS_FM_NOMEM with the history unchanged.
 */
int zrds_fm_evaluate(zrds_probe_summary_t *summary, float status, float response);

/* The smoothed response time of successful cycles (s_perf). */
float zrds_fm_perf(const zrds_probe_summary_t *summary);

/* Writes the history, record by record, through zrds_syslog_debug at `level`. */
void zrds_fm_print_probe_summary(const zrds_probe_summary_t *summary, int level);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_HISTORY_H */
