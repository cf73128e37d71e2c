/* zrds_props_monitor.h - restarting the fault monitor so that it reads new property values */
#ifndef ZRDS_PROPS_MONITOR_H
#define ZRDS_PROPS_MONITOR_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stops the resource's fault monitor under the process monitor (SIGTERM,
 * within MONITOR_STOP_TIMEOUT) and starts it again. When Monitored_switch
 * is not 1 the monitor is left alone: "Cannot restart monitor: Monitor is
 * not enabled." and 0. Returns 0, or -1 after the first failing step (no
 * start is tried when the stop fails).
 */
int zrds_restart_monitor(zrds_ptable_t *ptable);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PROPS_MONITOR_H */
