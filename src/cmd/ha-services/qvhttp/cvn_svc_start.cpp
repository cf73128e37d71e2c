// cvn_svc_start - the START method: validates the configuration, takes the
// shared addresses with direct return on the loopback, starts every
// instance under the process monitor and returns once every instance answers
// on every address. Exit status: 1 no property table, 255 validation or
// secure flags failed, the start's failure code, or 0 / 1 (time-out) from
// the readiness wait.
#include <syslog.h>

#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    svc_checks_t checks;
    if (svc_validate(ptable) != 0 || svc_get_checks(argc, argv, ptable, &checks) != 0) {
        zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                  "Failed to validate configuration.");
        return -1;
    }
    int32_t *secure = nullptr;
    if (get_secure_ports(ptable, &secure) != 0) {
        zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                  "Failed to start service.");
        return -1;
    }
    // A shared address with direct return: on this node's loopback first.
    if (zrds_accept_shared_addresses(ptable) != 0) {
        zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                  "Failed to start service.");
        return -1;
    }
    svc_probe_set_checks(&checks); // the readiness wait grades as the fault monitor does
    int rc = svc_start(ptable, secure);
    if (rc != 0)
        return rc;
    zrds_syslog_debug(9, "Done with svc_start, calling svc_wait.");
    rc = svc_wait(ptable, secure);
    zrds_syslog_debug(9, "Done with svc_wait which returned <%d>.", rc);
    return rc;
}
