// cvn_validate - the VALIDATE method: judges the proposed configuration (the
// command line's values over the cluster's), the probe's checks among them,
// and warns of ports that no listen directive of their instance names.
// Exit status 0 valid, 1 not.
#include <syslog.h>

#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    svc_checks_t checks;
    if (svc_validate(ptable) != 0 || svc_get_checks(argc, argv, ptable, &checks) != 0) {
        zrds_syslog(LOG_ERR, "Failed to validate configuration.");
        return 1;
    }
    svc_warn_unlistened_ports(ptable);
    zrds_syslog(LOG_INFO, "Completed successfully.");
    return 0;
}
