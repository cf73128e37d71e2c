// The log line that is also the resource's status message: apart from the
// rest of the log (zrds_util_log.cpp), so that a program that only logs
// links no HA API call that needs the cluster store.
#include "zrds_util_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "zrds_own.h"
#include "zrds_util_logfmt.h"

namespace {

char zrds_syslog_buf[ZRDS_SYSLOG_BUF];

} // namespace

int zrds_syslog_and_setstatus(const char *rname, const char *rgname, int status, int priority,
                              const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The message as logged, cut at sizeof - 1 = 2047 characters; the
    // status message shown by the cluster is the same text.
    try {
        std::string msg = zrds_log_format(format, ap);
        snprintf(zrds_syslog_buf, sizeof zrds_syslog_buf, "%s", msg.c_str());
    } catch (const std::bad_alloc &) {
        snprintf(zrds_syslog_buf, sizeof zrds_syslog_buf, "%s", "Out of memory.");
    }
    va_end(ap);
    syslog(priority, "%s", zrds_syslog_buf);
    return zrha_resource_setstatus(rname, rgname, status, zrds_syslog_buf);
}
