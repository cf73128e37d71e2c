// zrds_props_restart.cpp - the fault monitor's restart after a property update.
#include "zrds_props_monitor.h"

#include <signal.h>
#include <syslog.h>

// Returns 0 both after a completed restart and when monitoring is switched off, where nothing is
// stopped or started. The start is tried only once the stop has succeeded, so a failed stop
// launches no second monitor.
int zrds_restart_monitor(zrds_ptable_t *ptable)
{
    const zrds_r_info_t *r = ptable->r_info;
    if (r->monitored_switch != 1) {
        zrds_syslog(LOG_INFO, "Cannot restart monitor: Monitor is not enabled.");
        return 0;
    }
    if (zrds_pmf_stop(ZRDS_PMF_TYPE_MON, ptable, 0, SIGTERM, r->sysdef->monitor_stop_timeout) != 0) {
        zrds_syslog(LOG_ERR, "Failed to stop the fault monitor.");
        return -1;
    }
    if (zrds_pmf_start(ZRDS_PMF_TYPE_MON, ptable, 0, nullptr) != 0) {
        zrds_syslog(LOG_ERR, "Failed to start the fault monitor.");
        return -1;
    }
    return 0;
}
