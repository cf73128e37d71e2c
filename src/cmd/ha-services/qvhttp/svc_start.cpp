// svc_start.cpp - starting the instances under the process monitor.
#include "cvn_service.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// `word` quoted for the shell (unchanged when it needs no quotes); false
// when it does not fit a path buffer.
bool quoted(const char *word, std::string &out)
{
    char buf[ZRDS_PATH_BUF];
    if (zrds_shell_quote(word, buf, sizeof buf) < 0)
        return false;
    out = buf;
    return true;
}

// `text` as the inside of a double-quoted shell word: the characters the
// shell still interprets there ($ ` " \) are escaped.
std::string in_double_quotes(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '$' || c == '`' || c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

int svc_start_command(const char *confdir, int secure, char *buf, size_t size)
{
    // The line is parsed twice: by the shell that runs pmfadm, which takes
    // the double-quoted part as one word, and by the instance's own shell.
    // Each path is quoted for the inner shell, and the inner command then
    // escaped for the outer double quotes; plain paths stay as they are.
    std::string start = std::string(confdir) + "/start";
    std::string keypass = std::string(confdir) + "/keypass";
    if (start.size() >= ZRDS_PATH_BUF || keypass.size() >= ZRDS_PATH_BUF)
        return -1;
    std::string qstart, qkeypass;
    if (!quoted(start.c_str(), qstart) || !quoted(keypass.c_str(), qkeypass))
        return -1;
    std::string inner = secure == 1 ? qstart + " < " + qkeypass + " 2>/dev/null" : qstart + " 2>/dev/null";
    std::string cmd = "/bin/sh -c \"" + in_double_quotes(inner) + "\"";
    if (cmd.size() >= size || cmd.size() >= ZRDS_PATH_BUF)
        return -1;
    memcpy(buf, cmd.c_str(), cmd.size() + 1);
    return static_cast<int>(cmd.size());
}

int svc_start(zrds_ptable_t *ptable, const int32_t *secure)
{
    zrds_syslog_debug(9, "Calling START method for resource %s.", ptable->r_name);
    const zrha_str_array_t *dirs = ptable->r_info->extprop->confdir_list;
    uint32_t count = dirs != nullptr ? dirs->count : 0;
    int result = 0;
    for (uint32_t i = 0; i < count; i++) {
        const char *dir = dirs->values[i] != nullptr ? dirs->values[i] : "";
        char cmd[ZRDS_PATH_BUF];
        int rc = -1;
        if (svc_start_command(dir, secure[i], cmd, sizeof cmd) < 0) {
            // Refused rather than cut: a cut command would run something else.
            zrds_internal_error("String handling error creating the start command. The path may be too long");
        } else {
            if (secure[i] == 1)
                zrds_syslog_debug(1, "Starting server in secure mode with command %s\n", cmd);
            else
                zrds_syslog_debug(1, "Starting server with command %s\n", cmd);
            rc = zrds_pmf_start(ZRDS_PMF_TYPE_SVC, ptable, static_cast<int>(i), cmd);
        }
        if (rc == 0) {
            zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_OK, LOG_INFO,
                                      "Completed successfully.");
        } else {
            zrds_syslog_and_setstatus(ptable->r_name, ptable->rg_name, ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                      "Failed to start %s.", CVN_PRODUCT);
            result = rc;
        }
    }
    return result;
}
