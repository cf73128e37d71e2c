/*
 * Restarts a service either on this node, by running the type's STOP and START methods through the
 * shell, or by a request to the cluster through zrha_control, which can also move the group away.
 * The local way checks the table's records, then for each method forms a quoted command line, runs
 * it and turns each kind of failure into a log entry and -1. START is not even formed until STOP
 * has exited 0. The two request functions run no method themselves and check only the fields they
 * use.
 */
#include "zrds_pmf_restart.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "zrds_util_log.h"
#include "zrds_util_quote.h"

namespace {

const char kRunner[] = "/usr/cluster/bin/hatimerun";
// Logged for each line that cannot be formed within the limits, whichever word caused it.
const char kTooLong[] = "Resource group name or resource name is too long.";

// Keeps a failed snprintf apart from a line that does not fit, because run_method logs them
// differently.
enum class Form { ok, too_long, output_error };

// Appends one shell word (quoted when it needs it) and a blank before it
// unless it is the first word.
bool append_word(std::string &line, const char *word)
{
    // Limits a single word after quoting; the length of the whole line is checked later by
    // form_method_line.
    char buf[ZRDS_PATH_BUF];
    if (zrds_shell_quote(word, buf, sizeof buf) < 0)
        return false;
    if (!line.empty())
        line += ' ';
    line += buf;
    return true;
}

// Forms "<runner> -t <timeout> <basedir>/<method> -R <r> -T <rt> -G <rg>"
// into `out` (ZRDS_PATH_BUF bytes); a line of ZRDS_PATH_BUF characters or
// more does not fit.
Form form_method_line(const zrds_ptable_t *pt, int timeout, const char *method, char *out)
{
    // Every failing return below thus leaves an empty string, not stale bytes.
    out[0] = '\0';
    char runner[ZRDS_PATH_BUF];
    if (zrha_path(kRunner, runner, sizeof runner) < 0)
        return Form::too_long;
    char program[ZRDS_PATH_BUF];
    // Absent parts become empty texts because %s must not be given a null pointer. The path is
    // later quoted as one word, so a blank in the directory does not split it.
    int n = snprintf(program, sizeof program, "%s/%s",
                     pt->rt_info->rt_basedir != nullptr ? pt->rt_info->rt_basedir : "",
                     method != nullptr ? method : "");
    if (n < 0)
        return Form::output_error;
    // snprintf returns the length it wanted to write without the terminator, so a result equal to
    // the buffer size is already cut.
    if (static_cast<size_t>(n) >= sizeof program)
        return Form::too_long;

    std::string line;
    // Needs a name of its own: `words` keeps a pointer into this string until the loop has ended.
    std::string t = std::to_string(timeout);
    const char *words[] = {runner,     "-t", t.c_str(),   program, "-R",
                           pt->r_name, "-T", pt->rt_name, "-G",    pt->rg_name};
    for (const char *w : words) {
        if (!append_word(line, w))
            return Form::too_long;
    }
    // Words that fit one by one can still be too long together. Stopping at ZRDS_PATH_BUF also
    // leaves room in `out` for the terminator that memcpy copies.
    if (line.size() >= ZRDS_PATH_BUF)
        return Form::too_long;
    memcpy(out, line.c_str(), line.size() + 1);
    return Form::ok;
}

// Forms and runs the STOP (stop true) or the START method line.
int run_method(const zrds_ptable_t *pt, bool stop)
{
    // Followed without a check; zrds_svc_restart has made sure of the records with has_records.
    const zrds_sysdef_prop_t *sp = pt->r_info->sysdef;
    char line[ZRDS_PATH_BUF];
    Form f = form_method_line(pt, stop ? sp->stop_timeout : sp->start_timeout,
                              stop ? pt->rt_info->stop_method : pt->rt_info->start_method, line);
    switch (f) {
    case Form::ok:
        break;
    case Form::output_error:
        zrds_internal_error(stop ? "Cannot restart the service. Failed to form stop command: Output "
                              "error encountered"
                            : "Cannot restart the service. Failed to form start command: Output "
                              "error encountered");
        return -1;
    case Form::too_long:
        zrds_syslog(LOG_ERR, "%s", kTooLong);
        return -1;
    }

    zrds_syslog_debug(9, stop ? "Calling stop method: %s\n" : "Calling start method: %s\n", line);
    int rc = system(line);
    if (rc == -1) {
        // Read straight after system, before another call can change errno.
        const char *err = strerror(errno);
        zrds_syslog(LOG_ERR, stop ? "Cannot Execute %s: %s." : "Cannot execute %s: %s.", line, err);
        return -1;
    }
    // An exit status of 3 arrives as 768, and 768 >> 8 is 3. A shell ended by signal 9 arrives as
    // 9 and is logged as 0, yet it still fails here because the whole value is tested.
    if (rc != 0) {
        // Bits 8 to 15 of the wait status: 0 when the shell was ended by a signal.
        int status = (rc >> 8) & 0xff;
        zrds_syslog(LOG_ERR,
                    stop ? "Stop method failed. Error: %d." : "Start method failed. Error: %d.",
                    status);
        return -1;
    }
    return 0;
}

// run_method with no exception past it: a line that cannot be built for
// want of memory is logged and counts as a failure.
int run_method_safely(const zrds_ptable_t *pt, bool stop)
{
    // Growing the std::string in form_method_line can throw, and zrds_svc_restart has C linkage,
    // so C callers could not catch it.
    try {
        return run_method(pt, stop);
    } catch (const std::bad_alloc &) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
}

bool has_records(const zrds_ptable_t *pt)
{
    // Covers the pointers run_method follows: sysdef for the timeouts, rt_info for the directory
    // and the methods.
    return pt->r_info != nullptr && pt->r_info->sysdef != nullptr && pt->rt_info != nullptr;
}

} // namespace

int zrds_svc_restart(const zrds_ptable_t *ptable)
{
    if (ptable == nullptr || !has_records(ptable)) {
        zrds_internal_error("Cannot restart service: NULL property table passed");
        return -1;
    }
    zrds_syslog_debug(9, "Restarting resource <%s>\n",
                      ptable->r_name != nullptr ? ptable->r_name : "");
    if (run_method_safely(ptable, true) != 0)
        return -1;
    // When this fails the service stays stopped, as STOP has already succeeded and nothing here
    // undoes it.
    if (run_method_safely(ptable, false) != 0)
        return -1;
    zrds_syslog_debug(9, "Successfully restarted resource <%s>\n",
                      ptable->r_name != nullptr ? ptable->r_name : "");
    return 0;
}

int zrds_zrha_failover(const zrds_ptable_t *ptable)
{
    // Logged before the checks, so a refused request leaves this entry too.
    zrds_syslog(LOG_ERR, "Issuing failover request.");
    if (ptable == nullptr || ptable->r_info == nullptr || ptable->r_info->sysdef == nullptr) {
        zrds_internal_error("NULL property table passed to zrha-api failover");
        return -1;
    }
    if (ptable->rg_name == nullptr) {
        zrds_internal_error("Unable to failover the service: resource group name is NULL ");
        return -1;
    }
    if (ptable->r_name == nullptr) {
        zrds_internal_error("Unable to failover the service: resource name is NULL ");
        return -1;
    }
    // The mode is read from the table as it was filled, not asked from the cluster again.
    if (ptable->r_info->sysdef->failover_mode == ZRHA_FOMODE_NONE) {
        zrds_syslog(LOG_INFO, "Can't perform failover: Failover mode set to NONE.");
        return -1;
    }
    int err = zrha_control("GIVEOVER", ptable->rg_name, ptable->r_name);
    if (err != 0) {
        zrds_syslog(LOG_ERR, "Failover attempt failed: %s.", zrds_error_string(err));
        return -1;
    }
    return 0;
}

int zrds_zrha_restart(const zrds_ptable_t *ptable)
{
    // Needs no r_info, since Failover_mode is not consulted for a restart.
    if (ptable == nullptr) {
        zrds_internal_error("NULL property table passed to zrha-api restart");
        return -1;
    }
    if (ptable->rg_name == nullptr) {
        zrds_internal_error("Unable to restart the service: resource group name is NULL ");
        return -1;
    }
    if (ptable->r_name == nullptr) {
        zrds_internal_error("Unable to restart the service: resource name is NULL ");
        return -1;
    }
    zrds_syslog(LOG_INFO, "Issuing a restart request.");
    int err = zrha_control("RESTART", ptable->rg_name, ptable->r_name);
    if (err != 0) {
        zrds_syslog(LOG_ERR, "Failed to restart the service: %s.", zrds_error_string(err));
        return -1;
    }
    return 0;
}
