// cvn_update - the UPDATE method: restarts the fault monitor so that it reads
// the new property values (left alone when monitoring is disabled).
// Exit status 0, or 1 on any failure.
#include <syslog.h>

#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    if (zrds_restart_monitor(ptable) != 0) {
        zrds_syslog(LOG_ERR, "Failed to restart fault monitor.");
        return 1;
    }
    zrds_syslog(LOG_INFO, "Completed successfully.");
    return 0;
}
