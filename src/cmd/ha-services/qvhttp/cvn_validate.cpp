// cvn_validate - the VALIDATE method: judges the proposed configuration (the
// command line's values over the cluster's). Exit status 0 valid, 1 not.
#include <syslog.h>

#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    if (svc_validate(ptable) != 0) {
        zrds_syslog(LOG_ERR, "Failed to validate configuration.");
        return 1;
    }
    zrds_syslog(LOG_INFO, "Completed successfully.");
    return 0;
}
