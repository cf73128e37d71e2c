// cvn_pmf_action - run by the process monitor when a web server instance
// dies: asks the resource's fault monitor whether to restart it here and
// exits with its answer (0 restart). Usage: cvn_pmf_action EVENT TAG
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "zrds.h"

namespace {

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

int main(int argc, char *argv[])
{
    // Every failure ends in 0: only a fault monitor that answered can
    // prevent the restart.
    if (argc != 3)
        return 0;

    char *rgname = nullptr;
    char *rname = nullptr;
    if (zrds_pmf_parse_tag(argv[2], &rgname, &rname) != 0)
        return 0;

    zrds_syslog_init(rname, rgname, "ORNX.cvn", base_name(argv[0]));

    char msg[ZRDS_PATH_BUF];
    // Text beyond 1023 characters is cut off.
    int n = snprintf(msg, sizeof msg, "%s %s", argv[1], argv[2]);
    if (n < 0) {
        zrds_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "String handling error creating message to send to the fault monitor");
        return 0;
    }

    int rc = zrds_fm_sendmsg(rgname, rname, msg, strlen(msg));
    if (rc < 0) {
        zrds_syslog(LOG_ERR, "Unable to contact fault monitor, restarting service.");
        return 0;
    }
    zrds_syslog_debug(9, "Action script for resource group <%s> resource <%s> exit with <%d>.",
                      rgname, rname, rc);
    return rc;
}
