// Process monitor commands: tags, the status query and the start, as pmfadm
// command lines run through the shell (stop and signal: zrds_pmf_cmd_stop.cpp).
#include "zrds_pmf_cmd.h"

#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrds_pmf_cmd_internal.h"
#include "zrds_pmf_tag.h"
#include "zrds_util_log.h"
#include "zrds_util_quote.h"

namespace {

// Indexed by the tag type's value, so the order of entries must follow the type constants. The
// first and last entries are the same, so those two types share one tag for a given resource and
// instance.
const char *const zrds_pmf_tag_suffix[] = {".svc", ".mon", "", ".svc"};

// Passing NULL to a %s conversion is undefined, so a missing name is formatted as empty text
// instead.
const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

bool is_service(int type) { return type == ZRDS_PMF_TYPE_SVC || type == ZRDS_PMF_TYPE_SVC_LEVEL1; }

// One word of a command line, quoted for the shell when it needs it.
struct Word {
    // Valid only while ok is true; a word that could not be quoted must not reach a command line.
    char text[ZRDS_PMF_CMD_BUF];
    bool ok;
    explicit Word(const char *w) { ok = zrds_shell_quote(or_empty(w), text, sizeof text) >= 0; }
};

// RT_basedir/<service name><suffix>, one quoted word.
bool program_word(const zrds_ptable_t *ptable, const char *suffix, char *out, size_t size)
{
    const zrds_rt_info_t *rt = ptable->rt_info;
    char path[ZRDS_PMF_CMD_BUF];
    // Directory, name and suffix are joined before quoting, so a space in any of them still leaves
    // a single shell word.
    int n = snprintf(path, sizeof path, "%s/%s%s", rt != nullptr ? or_empty(rt->rt_basedir) : "",
                     rt != nullptr ? or_empty(rt->svc_name) : "", suffix);
    // snprintf returns the length it wanted to write, so a result equal to the buffer size already
    // means a cut path, which is refused rather than quoted.
    return n >= 0 && static_cast<size_t>(n) < sizeof path && zrds_shell_quote(path, out, size) >= 0;
}

// Forms the -c line of a type into line; 0, -1 output error, -2 too long,
// -3 the monitor's retry properties are not set (logged here).
int form_start(int type, const zrds_ptable_t *ptable, const char *pmfadm, const char *tag, const char *cmd,
               char *line, size_t size)
{
    char prog[ZRDS_PMF_CMD_BUF];
    if (type == ZRDS_PMF_TYPE_OTHER)
        return zrds_pmf_form(line, size, "%s -c %s %s", pmfadm, tag, cmd);
    // Both service types run the resource type's action program through -a; the level 1 type
    // differs only by the added -C 1.
    if (is_service(type)) {
        if (!program_word(ptable, "_pmf_action", prog, sizeof prog))
            return -2;
        return type == ZRDS_PMF_TYPE_SVC ? zrds_pmf_form(line, size, "%s -c %s -a %s %s", pmfadm, tag, prog, cmd)
                                         : zrds_pmf_form(line, size, "%s -c %s -C 1 -a %s %s", pmfadm, tag, prog, cmd);
    }
    // Only the monitor type gets this far, because zrds_pmf_start has already had the tag built,
    // which rejects types out of range. A missing r_info or extprop is treated like unset
    // properties.
    const zrds_extprop_t *x = ptable->r_info != nullptr ? ptable->r_info->extprop : nullptr;
    int count = x != nullptr ? x->monitor_retry_count : PROP_UNSET;
    int interval = x != nullptr ? x->monitor_retry_interval : PROP_UNSET;
    if (count == PROP_UNSET || interval == PROP_UNSET) {
        zrds_syslog(LOG_ERR, "Monitor_retry_count or Monitor_retry_interval is not set.");
        return -3;
    }
    // A caller's command replaces the default probe but keeps the same retry count and interval.
    if (cmd != nullptr)
        return zrds_pmf_form(line, size, "%s -c %s -n %d -t %d -C 0 %s", pmfadm, tag, count, interval, cmd);
    // The default probe learns which resource it watches from these three names. If one of them
    // cannot be quoted, the whole line is refused as too long.
    Word r(ptable->r_name), t(ptable->rt_name), g(ptable->rg_name);
    if (!program_word(ptable, "_probe", prog, sizeof prog) || !r.ok || !t.ok || !g.ok)
        return -2;
    return zrds_pmf_form(line, size, "%s -c %s -n %d -t %d -C 0 %s -R %s -T %s -G %s", pmfadm, tag, count, interval,
                         prog, r.text, t.text, g.text);
}

} // namespace

// Also logged when pmfadm's path cannot be built or a word cannot be quoted, since those failures
// are folded into the same -2 result.
const char zrds_pmf_too_long[] = "Resource group name or resource name is too long.";

bool zrds_pmf_path(char *buf, size_t size) { return zrha_path("/usr/cluster/bin/pmfadm", buf, size) >= 0; }

// Returns 0, -1 for an output error or -2 when the text does not fit. After -2 the buffer holds
// cut text, so callers must test the result before running it. With a size of 8, seven characters
// fit and eight give -2.
int zrds_pmf_form(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // A line as long as the buffer or longer does not fit with its NUL.
    return static_cast<size_t>(n) >= size ? -2 : 0;
}

int zrds_pmf_run(const char *cmd)
{
    int rc = system(cmd);
    if (rc == -1) {
        zrds_syslog(LOG_ERR, "Cannot execute %s: %s.", cmd, strerror(errno));
        return -1;
    }
    // system answers a wait status with the exit code in its second byte: 768 becomes 3, the value
    // compared with ZRDS_PMFADM_UNREACHABLE.
    return (rc >> 8) & 0xff;
}

// The caller supplies the failure text, which is logged after the more exact reason from
// zrds_pmf_get_tag_name.
int zrds_pmf_quoted_tag(int type, const zrds_ptable_t *ptable, int instance, const char *failure, char *quoted,
                        size_t size)
{
    char tag[ZRDS_PATH_BUF];
    if (zrds_pmf_get_tag_name(type, ptable, instance, sizeof tag, tag) != 0) {
        zrds_syslog(LOG_ERR, "%s", failure);
        return -1;
    }
    if (zrds_shell_quote(tag, quoted, size) < 0) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    return 0;
}

extern "C" int zrds_pmf_get_tag_name(int type, const zrds_ptable_t *ptable, int instance, size_t size, char *buf)
{
    if (ptable == nullptr) {
        zrds_internal_error("Cannot create the tag: NULL property table passed ");
        return -1;
    }
    if (buf == nullptr) {
        zrds_internal_error("Cannot create the tag: NULL buffer passed");
        return -1;
    }
    // Must come before the suffix table is indexed with type below.
    if (type < ZRDS_PMF_TYPE_SVC || type > ZRDS_PMF_TYPE_SVC_LEVEL1) {
        zrds_internal_error("Cannot create the tag: Invalid type passed");
        return -1;
    }
    // Group rg, resource rs, instance 0 and the suffix .mon give rg,rs,0.mon.
    // zrds_pmf_registered_instances takes this layout apart again, so the two must change
    // together.
    int rc = zrds_pmf_form(buf, size, ZRDS_PMF_TAG_FORMAT, or_empty(ptable->rg_name), ZRDS_PMF_TAG_SEP,
                           or_empty(ptable->r_name), ZRDS_PMF_TAG_SEP, instance, zrds_pmf_tag_suffix[type]);
    if (rc == -1) {
        zrds_internal_error("Failed to create tag: Output error encountered");
        return -1;
    }
    if (rc == -2) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    return 0;
}

extern "C" int zrds_pmf_get_tag_status(int type, const zrds_ptable_t *ptable, int instance)
{
    if (ptable == nullptr) {
        zrds_internal_error("Cannot retrieve the process monitor facility tag status: NULL property table passed");
        return ZRDS_PMF_STATUS_ERROR;
    }
    char tag[ZRDS_PMF_CMD_BUF];
    if (zrds_pmf_quoted_tag(type, ptable, instance, "Failed to retrieve process monitor facility tag.", tag,
                            sizeof tag) != 0)
        return ZRDS_PMF_STATUS_ERROR;
    char pmfadm[ZRDS_PATH_BUF];
    char cmd[ZRDS_PMF_CMD_BUF];
    int rc = zrds_pmf_path(pmfadm, sizeof pmfadm) ? zrds_pmf_form(cmd, sizeof cmd, "%s -q %s", pmfadm, tag) : -2;
    if (rc == -1) {
        zrds_internal_error("Cannot retrieve the status of the process monitor facility tag. Unable to form "
                                "command: Output error encountered");
        return ZRDS_PMF_STATUS_ERROR;
    }
    if (rc == -2) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return ZRDS_PMF_STATUS_ERROR;
    }
    zrds_syslog_debug(9, "Checking status of tag under pmf: %s\n", cmd);
    int exit_status = zrds_pmf_run(cmd);
    // Kept apart from ZRDS_PMF_STATUS_ERROR: here the command could not be run at all, and
    // zrds_pmf_run has logged it.
    if (exit_status < 0)
        return -1;
    // pmfadm's 3: pmfd is not running or does not answer. Whether the tag
    // runs is not known, and a caller must not take it as stopped.
    if (exit_status == ZRDS_PMFADM_UNREACHABLE) {
        zrds_syslog(LOG_ERR, "Cannot query the process monitor facility: pmfd cannot be reached (%s exited with "
                             "status %d).", cmd, exit_status);
        return ZRDS_PMF_STATUS_ERROR;
    }
    int status = exit_status == 0 ? ZRDS_PMF_RUNNING : ZRDS_PMF_NOT_RUNNING;
    zrds_syslog_debug(9, "The pmf tag status is <%d>. pmf returned <%d>", status, exit_status);
    return status;
}

// The result may exceed max, which tells the caller that the array was too small; only the first
// max entries are then written.
extern "C" int zrds_pmf_registered_instances(int type, const zrds_ptable_t *ptable, int *instances, int max)
{
    if (ptable == nullptr || type < ZRDS_PMF_TYPE_SVC || type > ZRDS_PMF_TYPE_SVC_LEVEL1) {
        zrds_internal_error("Cannot list the process monitor facility tags: NULL property table or invalid type");
        return -1;
    }
    char pmfadm[ZRDS_PATH_BUF], quoted[ZRDS_PMF_CMD_BUF], cmd[ZRDS_PMF_CMD_BUF];
    if (!zrds_pmf_path(pmfadm, sizeof pmfadm) || zrds_shell_quote(pmfadm, quoted, sizeof quoted) < 0 ||
        zrds_pmf_form(cmd, sizeof cmd, "%s -l", quoted) != 0) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    char prefix[ZRDS_PATH_BUF];
    // The closing separator is part of the prefix, so resource db does not match the tags of db2.
    if (zrds_pmf_form(prefix, sizeof prefix, "%s%c%s%c", or_empty(ptable->rg_name), ZRDS_PMF_TAG_SEP,
                      or_empty(ptable->r_name), ZRDS_PMF_TAG_SEP) != 0) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    FILE *list = popen(cmd, "r");
    if (list == nullptr) {
        zrds_syslog(LOG_ERR, "Cannot execute %s: %s.", cmd, strerror(errno));
        return -1;
    }
    const char *suffix = zrds_pmf_tag_suffix[type];
    size_t plen = strlen(prefix), slen = strlen(suffix);
    int count = 0;
    char line[ZRDS_PMF_CMD_BUF];
    bool header = true;
    // Bounded by pmfadm's output.
    while (fgets(line, sizeof line, list) != nullptr) {
        if (header) { // TAG STATE PID UPTIME RESTARTS
            header = false;
            continue;
        }
        char tag[ZRDS_PMF_CMD_BUF];
        // Takes the first column only. The width in the format must stay below the size of tag to
        // leave room for the NUL.
        if (sscanf(line, "%1023s", tag) != 1)
            continue;
        size_t len = strlen(tag);
        // The length test demands at least one character between prefix and suffix and keeps the
        // two from overlapping. For rg,rs,12.svc the length is 12, the prefix 6 and the suffix 4,
        // leaving the two digits.
        if (len <= plen + slen || strncmp(tag, prefix, plen) != 0 || strcmp(tag + len - slen, suffix) != 0)
            continue;
        std::string number(tag + plen, len - plen - slen);
        char *end = nullptr;
        long n = strtol(number.c_str(), &end, 10);
        // With the empty suffix every ending matches above, so rg,rs,0.mon arrives here as 0.mon
        // and is dropped because the number does not reach the end.
        if (number.empty() || *end != '\0' || n < 0 || n > INT32_MAX)
            continue;
        if (count < max)
            instances[count] = static_cast<int>(n);
        count++;
    }
    int rc = pclose(list);
    // A list from a pmfadm that failed may be incomplete, so the count is discarded, although
    // instances may already have been written to.
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
        zrds_syslog(LOG_ERR, "Cannot list the process monitor facility tags: %s exited with %d.", cmd,
                    WIFEXITED(rc) ? WEXITSTATUS(rc) : -1);
        return -1;
    }
    return count;
}

extern "C" int zrds_pmf_start(int type, const zrds_ptable_t *ptable, int instance, const char *cmd)
{
    if (ptable == nullptr) {
        zrds_internal_error("Unable to start the service: NULL property table passed");
        return -1;
    }
    // Only the monitor type has a default program to fall back on.
    if (cmd == nullptr && type != ZRDS_PMF_TYPE_MON) {
        zrds_internal_error("Unable to start the service: NULL command string passed");
        return -1;
    }
    // A failed query (3 or -1) counts as not running: pmfadm decides.
    if (zrds_pmf_get_tag_status(type, ptable, instance) == ZRDS_PMF_RUNNING) {
        zrds_syslog(LOG_ERR, "%s", is_service(type) ? "Resource is already online." : "Fault monitor is already running.");
        return -1;
    }
    char tag[ZRDS_PMF_CMD_BUF];
    if (zrds_pmf_quoted_tag(type, ptable, instance, "Failed to retrieve the process monitor facility tag.", tag,
                            sizeof tag) != 0)
        return -1;
    char pmfadm[ZRDS_PATH_BUF];
    char line[ZRDS_PMF_CMD_BUF];
    int rc = zrds_pmf_path(pmfadm, sizeof pmfadm) ? form_start(type, ptable, pmfadm, tag, cmd, line, sizeof line) : -2;
    // form_start has already logged the unset retry properties.
    if (rc == -3)
        return -1;
    if (rc == -1) {
        zrds_internal_error("Failed to form start command: Output error encountered");
        return -1;
    }
    if (rc == -2) {
        zrds_syslog(LOG_ERR, "%s", zrds_pmf_too_long);
        return -1;
    }
    zrds_syslog_debug(1, "Starting command under pmf: %s\n", line);
    // A positive result is pmfadm's own exit status, so a caller must test for non-zero, not just
    // for -1.
    return zrds_pmf_run(line);
}
