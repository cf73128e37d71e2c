// A VALIDATE method that says why it refuses through the system log only,
// as the data service's methods do.
#include <syslog.h>

int main()
{
    openlog("ZR[ZT.logv,rg1,v1,validate]", LOG_CONS, LOG_LOCAL7);
    syslog(LOG_ERR, "Confdir_list must name %d directories.", 2);
    syslog(LOG_ERR, "Failed to validate configuration.");
    return 1;
}
