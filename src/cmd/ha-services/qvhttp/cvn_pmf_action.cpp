// cvn_pmf_action - run by the process monitor when a web server instance
// dies: asks the resource's fault monitor whether to restart it here and
// exits with its answer (0 restart). Usage: cvn_pmf_action EVENT TAG
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrds.h"

namespace {

constexpr int kPastTheProcessMonitor = 5; // seconds

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// How long to wait for the monitor's reply: the process monitor's own
// limit for this program, ZR_PMF_ACTION_TIMEOUT seconds, and a little
// more, so that the process monitor, which knows the tag, is the one that
// reports a monitor that does not answer; without it, ZRDS_FM_REPLY_WAIT.
int reply_wait()
{
    const char *env = getenv("ZR_PMF_ACTION_TIMEOUT");
    if (env == nullptr || *env == '\0')
        return ZRDS_FM_REPLY_WAIT;
    char *end = nullptr;
    long v = strtol(env, &end, 10);
    if (*end != '\0' || v < 1 || v > 86400)
        return ZRDS_FM_REPLY_WAIT;
    return static_cast<int>(v) + kPastTheProcessMonitor;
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
        zrds_internal_error("String handling error creating message to send to the fault monitor");
        return 0;
    }

    int rc = zrds_fm_sendmsg_timed(rgname, rname, msg, strlen(msg), reply_wait());
    if (rc < 0) {
        zrds_syslog(LOG_ERR, "Unable to contact fault monitor, restarting service.");
        return 0;
    }
    zrds_syslog_debug(9, "Action script for resource group <%s> resource <%s> exit with <%d>.",
                      rgname, rname, rc);
    return rc;
}
