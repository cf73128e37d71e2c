// cvn_monitor_check - the MONITOR_CHECK method: whether this node can run the
// resource. Exit status: 0 yes; 1 a start script is missing or not
// executable (or no property table); 255 any other failure.
#include "cvn.h"

int main(int argc, char *argv[])
{
    zrds_ptable_t *ptable = nullptr;
    if (zrds_initialize(argc, argv, &ptable) != 0)
        return 1;
    int rc = svc_validate(ptable);
    zrds_syslog_debug(9, "<%s> for resource <%s> was called and returned <%d>.", ptable->method_name,
                      ptable->r_name, rc);
    return rc;
}
