// cvn_svc_stop - the STOP method: stops every instance under the process
// monitor. Exit status: 1 no property table, else the result of the stop.
#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    return svc_stop(ptable);
}
