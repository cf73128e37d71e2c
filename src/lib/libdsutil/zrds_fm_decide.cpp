/*
 * Turns the outcome of a probe cycle, or the death of a daemon, into a status and an action. Both
 * entry points pass the failure amount and response time to zrds_fm_evaluate, which decides from
 * the probe history. After a probe the decision may lead to a restart or a failover; after a
 * process monitor action only a failover is carried out here. The caller owns the history pointer
 * and the last status and must pass the same pair each time, since both are updated in place.
 */
#include "zrds_fm_decide.h"

#include <syslog.h>

#include <cstdio>

#include "zrds_fm_history.h"
#include "zrds_pmf_restart.h"
#include "zrds_util_log.h"

namespace {

// Sets the status in the cluster when it differs from the last one set.
void step_status(const zrds_ptable_t *pt, int *last, int status, int priority, const char *msg)
{
    // Of three healthy cycles in a row, the second and third stop here, so the cluster is not
    // called for them.
    if (*last == status)
        return;
    *last = status;
    zrds_syslog_and_setstatus(pt->r_name, pt->rg_name, status, priority, "%s", msg);
}

// Empties the history after a failed or refused failover request.
void rebuild(zrds_probe_summary_t **summary, const zrds_ptable_t *pt)
{
    // Without this the old failures would still count in the next cycle and could ask for the same
    // failover again.
    zrds_fm_close(summary);
    zrds_fm_init(summary, pt);
}

int act(zrds_probe_summary_t **summary, float status, float response, const zrds_ptable_t *pt,
        int *last)
{
    int decision = zrds_fm_evaluate(*summary, status, response);
    switch (decision) {
    case ZRDS_FM_NO_ACTION:
        step_status(pt, last, ZRHA_RSTATUS_OK, LOG_INFO, "Service is online.");
        return ZRDS_FM_ACT_NONE;
    case ZRDS_FM_RESTART:
        // Degraded while the restart runs; the next healthy cycle sets online.
        step_status(pt, last, ZRHA_RSTATUS_DEGRADED, LOG_ERR, "Service is degraded.");
        if (zrds_svc_restart(pt) != 0) {
            zrds_syslog(LOG_ERR, "Failed to restart the service.");
            return ZRDS_FM_ACT_RESTART_FAILED;
        }
        (void)zrha_resource_restart_report(pt->r_name, pt->rg_name, "monitor"); // counted for the metrics
        return ZRDS_FM_ACT_RESTARTED;
    case ZRDS_FM_FAILOVER:
        step_status(pt, last, ZRHA_RSTATUS_FAULTED, LOG_ERR, "Service has failed.");
        if (zrds_zrha_failover(pt) != 0) {
            zrds_syslog(LOG_ERR, "Failover attempt has failed.");
            rebuild(summary, pt);
            return ZRDS_FM_ACT_FAILOVER_FAILED;
        }
        // A successful failover is not expected to return, so coming back with 0 is logged as an
        // internal error and has its own result.
        zrds_internal_error("Failover succeeded. Should never get here");
        return ZRDS_FM_ACT_FAILOVER_RETURNED;
    case ZRDS_FM_NOMEM:
        return ZRDS_FM_ACT_ERROR;
    }
    return ZRDS_FM_ACT_ERROR;
}

} // namespace

int zrds_fm_act_after_probe(zrds_probe_summary_t **summary, float status, float response,
                            const zrds_ptable_t *ptable, int *last_status)
{
    if (ptable == nullptr || last_status == nullptr || summary == nullptr || *summary == nullptr) {
        zrds_internal_error("Cannot set status for resource: Null value passed");
        return ZRDS_FM_ACT_ERROR;
    }
    // A failed cycle counts only when the cluster allows a restart now.
    if (status != 0.0f && zrha_control("CHECK_RESTART", ptable->rg_name, ptable->r_name) != 0)
        return ZRDS_FM_ACT_NONE;

    // A failed cycle that the cluster refused never gets here, so it leaves both the history and
    // the last status as they were.
    int result = act(summary, status, response, ptable, last_status);
    zrds_syslog_debug(9, "Returning <%d> from evaluate after probe\n", result);
    return result;
}

int zrds_fm_act_after_pmfaction(zrds_probe_summary_t **summary, float status, float response,
                                const zrds_ptable_t *ptable, int *last_status)
{
    if (ptable == nullptr || last_status == nullptr) {
        zrds_internal_error("NULL property table or Null status value passed.");
        return 0;
    }
    // Set directly and not through step_status, so each death is reported even when the last
    // status was already faulted.
    zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR, "%s",
                              "Service daemon not running.");
    *last_status = ZRHA_RSTATUS_FAULTED;

    int result = 0;
    if (summary == nullptr || *summary == nullptr) {
        zrds_internal_error("NULL value passed for handle");
    } else if (zrds_fm_evaluate(*summary, status, response) == ZRDS_FM_FAILOVER) {
        // Only failover here: any other decision lets the process monitor restart.
        if (zrds_zrha_failover(ptable) != 0) {
            zrds_syslog(LOG_ERR, "Failover attempt failed.");
            // The result stays 0 after a failed failover, so the process monitor may still start
            // the instance again.
            rebuild(summary, ptable);
        } else {
            zrds_internal_error("Failover succeeded. Should never get here");
            result = 1;
        }
    }
    if (result == 0) // the process monitor starts the instance again: counted for the metrics
        (void)zrha_resource_restart_report(ptable->r_name, ptable->rg_name, "pmfd");
    zrds_syslog_debug(9, "Returning <%d> from evaluate after pmf action\n", result);
    return result;
}
