// Process monitor commands: the stop with its escalation, and signals.
#include "zrds_pmf_cmd.h"

#include <syslog.h>

#include <csignal>

#include "zrds_pmf_cmd_internal.h"
#include "zrds_util_log.h"

namespace {

// The caller's timeout in seconds times percent / 100, truncated toward
// zero, without overflow for large timeouts.
int share(int timeout, int percent) { return static_cast<int>(static_cast<long long>(timeout) * percent / 100); }

// Only chooses the wording of the "not running" message; the commands are the same for every type.
bool is_service(int type) { return type == ZRDS_PMF_TYPE_SVC || type == ZRDS_PMF_TYPE_SVC_LEVEL1; }

} // namespace

// Works in up to three pmfadm calls: a continue signal, the stop with `signal` waiting up to 80
// percent of `timeout`, then SIGKILL with 15 percent. A timeout of 300 gives waits of 240 and 45,
// together 285, which leaves part of the caller's time for the commands themselves. A `signal` of
// -1 sends no stop signal and skips the escalation.
extern "C" int zrds_pmf_stop(int type, const zrds_ptable_t *ptable, int instance, int signal, int timeout)
{
    if (ptable == nullptr) {
        zrds_internal_error("Can't stop the service: NULL property table passed");
        return -1;
    }
    // A failed query (3 or -1) counts as running: pmfadm decides.
    if (zrds_pmf_get_tag_status(type, ptable, instance) == ZRDS_PMF_NOT_RUNNING) {
        if (is_service(type))
            zrds_syslog_debug(1, "Resource <%s> is not running\n", ptable->r_name);
        else
            zrds_syslog_debug(1, "Fault monitor of resource <%s> is not running\n", ptable->r_name);
        // Nothing to stop counts as success, so stopping twice is no error.
        return 0;
    }
    char tag[ZRDS_PMF_CMD_BUF];
    // The tag is built and quoted once; each command line below reuses the same text.
    if (zrds_pmf_quoted_tag(type, ptable, instance, "Failed to retrieve the process monitor facility tag.", tag,
                            sizeof tag) != 0)
        return -1;
    char pmfadm[ZRDS_PATH_BUF];
    if (!zrds_pmf_path(pmfadm, sizeof pmfadm)) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    char line[ZRDS_PMF_CMD_BUF];
    // Wake stopped processes so that they can act on the stop signal. This
    // platform's own number for the continue signal is used; the result
    // does not matter.
    if (zrds_pmf_form(line, sizeof line, "%s -k %s %d", pmfadm, tag, SIGCONT) == 0)
        zrds_pmf_run(line);

    // The form without -w carries neither wait nor signal, so `timeout` has no effect when
    // `signal` is -1.
    int rc = signal == -1 ? zrds_pmf_form(line, sizeof line, "%s -s %s", pmfadm, tag)
                          : zrds_pmf_form(line, sizeof line, "%s -s %s -w %d %d", pmfadm, tag, share(timeout, 80), signal);
    if (rc == -1) {
        zrds_internal_error("Failed to form stop command: Output error encountered");
        return -1;
    }
    if (rc == -2) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    // This path returns pmfadm's exit status as it is, so a failure can be positive, and the tag
    // is not queried again.
    if (signal == -1) {
        zrds_syslog_debug(1, "Stopping monitoring command under pmf: %s\n", line);
        return zrds_pmf_run(line);
    }
    zrds_syslog_debug(1, "Stopping command under pmf: %s\n", line);
    if (zrds_pmf_run(line) < 0)
        return -1;
    // pmfadm's exit status is not read: the tag's presence decides.
    if (zrds_pmf_get_tag_status(type, ptable, instance) == ZRDS_PMF_NOT_RUNNING)
        return 0;

    // Reached when the tag is still there or the query failed, since only ZRDS_PMF_NOT_RUNNING
    // counts as stopped. The message has to come before the next form call, which overwrites the
    // first command in `line`.
    zrds_syslog(LOG_INFO, "Failed to stop the process with : %s. Retry with SIGKILL.", line);
    rc = zrds_pmf_form(line, sizeof line, "%s -s %s -w %d %d", pmfadm, tag, share(timeout, 15), SIGKILL);
    if (rc == -1) {
        zrds_internal_error("Failed to form stop command with SIGKILL: Output error encountered");
        return -1;
    }
    if (rc == -2) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    if (zrds_pmf_run(line) < 0)
        return -1;
    return zrds_pmf_get_tag_status(type, ptable, instance) == ZRDS_PMF_NOT_RUNNING ? 0 : -1;
}

// Sends one signal with the caller's `wait` unscaled. Unlike the stop, it returns the command's
// exit status and does not look at the tag afterwards.
extern "C" int zrds_pmf_signal(int type, const zrds_ptable_t *ptable, int instance, int signal, int wait)
{
    if (ptable == nullptr) {
        zrds_internal_error("Failed to send signal to process: NULL property table passed.");
        return -1;
    }
    char tag[ZRDS_PMF_CMD_BUF];
    if (zrds_pmf_quoted_tag(type, ptable, instance, "Failed to retrieve process monitor facility tag.", tag,
                            sizeof tag) != 0)
        return -1;
    char pmfadm[ZRDS_PATH_BUF];
    char line[ZRDS_PMF_CMD_BUF];
    // A path that does not fit is turned into -2, the code for an overlong line, so both cases
    // share one message; `line` stays unset then and is not read.
    int rc = zrds_pmf_path(pmfadm, sizeof pmfadm)
                 ? zrds_pmf_form(line, sizeof line, "%s -k %s -w %d %d", pmfadm, tag, wait, signal)
                 : -2;
    if (rc == -1) {
        zrds_internal_error("Failed to send signal to process. Unable to form command: Output error encountered.");
        return -1;
    }
    if (rc == -2) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    zrds_syslog_debug(9, "Signaling command under pmf: %s\n", line);
    return zrds_pmf_run(line);
}
