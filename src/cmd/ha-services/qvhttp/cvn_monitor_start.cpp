// cvn_monitor_start - the MONITOR_START method: runs the fault monitor under
// the process monitor. Exit status: 1 no property table, 0, or 255.
#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    return svc_fm_start(ptable);
}
