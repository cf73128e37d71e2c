// cvn_svc_stop - the STOP method: stops every instance under the process
// monitor, then takes the shared addresses off the loopback (direct
// return). Exit status: 1 no property table, else the result of the stop.
#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    int rc = svc_stop(ptable);
    // An address left on the loopback (logged) does not fail the STOP: the
    // instances are stopped, and the address there answers no ARP.
    zrds_release_shared_addresses(ptable);
    return rc;
}
