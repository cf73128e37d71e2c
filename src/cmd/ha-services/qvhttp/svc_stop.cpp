// svc_stop.cpp - stopping the instances, and the fault monitor's start and stop.
#include "cvn_service.h"

#include <signal.h>
#include <syslog.h>

namespace {

// Registered instances looked at beyond Confdir_list.
constexpr int kMaxInstances = 256;

// Stops one registered instance; 0 or the stop's failure.
int stop_instance(zrds_ptable_t *ptable, int instance)
{
    int rc = zrds_pmf_stop(ZRDS_PMF_TYPE_SVC, ptable, instance, SIGTERM, ptable->r_info->sysdef->stop_timeout);
    if (rc == 0) {
        zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_OFFLINE, LOG_INFO,
                                  "Successfully stopped %s.", CVN_PRODUCT);
    } else {
        zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                  "Failed to stop %s.", CVN_PRODUCT);
    }
    return rc;
}

} // namespace

int svc_stop(zrds_ptable_t *ptable)
{
    zrds_syslog_debug(9, "Calling STOP method for resource %s.", ptable->r_name);
    const zrha_str_array_t *dirs = ptable->r_info->extprop->confdir_list;
    uint32_t count = dirs != nullptr ? dirs->count : 0;
    int result = 0;
    for (uint32_t i = 0; i < count; i++) {
        int instance = static_cast<int>(i);
        int status = zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, ptable, instance);
        if (status == ZRDS_PMF_NOT_RUNNING) {
            zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_OFFLINE, LOG_ERR,
                                      "Resource is already stopped.");
            continue;
        }
        if (status != ZRDS_PMF_RUNNING) {
            // The query failed (pmfd unreachable): the server may still run,
            // so it is not said to be stopped.
            zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                      "Failed to stop %s.", CVN_PRODUCT);
            result = -1;
            continue;
        }
        if (int rc = stop_instance(ptable, instance); rc != 0)
            result = rc;
    }
    // Instances the resource registered that its Confdir_list no longer
    // names (it was shortened while they ran) stop too.
    int registered[kMaxInstances];
    int n = zrds_pmf_registered_instances(ZRDS_PMF_TYPE_SVC, ptable, registered, kMaxInstances);
    if (n < 0)
        result = -1; // pmfd could not be asked: what runs is not known
    for (int i = 0; i < n && i < kMaxInstances; i++) {
        if (registered[i] < static_cast<int>(count))
            continue;
        zrds_syslog(LOG_INFO, "Instance %d is no longer in Confdir_list: stopping it.", registered[i]);
        if (int rc = stop_instance(ptable, registered[i]); rc != 0)
            result = rc;
    }
    return result;
}

int svc_fm_start(zrds_ptable_t *ptable)
{
    zrds_syslog_debug(9, "Calling MONITOR_START method for resource %s.", ptable->r_name);
    if (zrds_pmf_start(ZRDS_PMF_TYPE_MON, ptable, 0, nullptr) != 0) {
        zrds_syslog(LOG_ERR, "Failed to start fault monitor.");
        return -1;
    }
    zrds_syslog(LOG_INFO, "Started the fault monitor.");
    return 0;
}

int svc_fm_stop(zrds_ptable_t *ptable)
{
    zrds_syslog_debug(9, "Calling MONITOR_STOP method for resource %s.", ptable->r_name);
    if (zrds_pmf_stop(ZRDS_PMF_TYPE_MON, ptable, 0, SIGTERM, ptable->r_info->sysdef->monitor_stop_timeout) != 0) {
        zrds_syslog(LOG_ERR, "Failed to stop fault monitor.");
        return -1;
    }
    zrds_syslog(LOG_INFO, "Stopped the fault monitor.");
    return 0;
}
