// cvn_monitor_stop - the MONITOR_STOP method: stops the fault monitor.
// Exit status: 1 no property table, 0, or 255.
#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    return svc_fm_stop(ptable);
}
