#include "zrds_util_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "zrds_own.h"
#include "zrds_util_logfmt.h"

namespace {

int zrds_syslog_debuglevel = 0;
// openlog keeps the pointer: the tag must outlive every later syslog call.
char zrds_syslog_tag[ZRDS_SYSLOG_BUF];

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// A type name names one directory under the level directory: no '/', not
// "." or "..", not empty (an absent name reads no file).
bool is_plain_name(const char *s)
{
    if (s == nullptr || *s == '\0' || strchr(s, '/') != nullptr)
        return false;
    return strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

// Logs the message with the control characters of its values escaped, so
// that a value (a property set by whoever may set it) cannot forge a line.
void log_escaped(int priority, const char *format, va_list ap)
{
    try {
        std::string msg = zrds_log_format(format, ap);
        syslog(priority, "%s", msg.c_str());
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "%s", "Out of memory.");
    }
}

// The escaped name for the tag.
std::string tag_name(const char *s)
{
    std::string out;
    zrds_log_escape(out, s, strlen(s));
    return out;
}

} // namespace

void zrds_syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_escaped(priority, format, ap);
    va_end(ap);
}

void zrds_internal_error(const char *format, ...)
{
    char detail[ZRDS_INTERNAL_BUF];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(detail, sizeof detail, format, ap) < 0)
        detail[0] = '\0';
    va_end(ap);
    zrds_syslog(LOG_ERR, "INTERNAL ERROR: %s.", detail);
}

void zrds_syslog_debug(int level, const char *format, ...)
{
    if (level > zrds_syslog_debuglevel)
        return;
    va_list ap;
    va_start(ap, format);
    log_escaped(LOG_DEBUG, format, ap);
    va_end(ap);
}

void zrds_syslog_set_debug_level(const char *rtname)
{
    zrds_syslog_debuglevel = 0;
    if (!is_plain_name(rtname))
        return;

    char dir[ZRDS_PATH_BUF];
    if (zrha_path("/var/cluster/rgm/rt", dir, sizeof dir) < 0)
        return;
    char path[ZRDS_PATH_BUF];
    int n = snprintf(path, sizeof path, "%s/%s/%s", dir, rtname, "loglevel");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return;

    zrds::File file(fopen(path, "r"));
    if (file.get() == nullptr)
        return;
    int level = 0;
    if (fscanf(file.get(), "%d", &level) != 1)
        level = 0;
    zrds_syslog_debuglevel = level < 0 ? 0 : level;
}

int zrds_syslog_get_debug_level(void) { return zrds_syslog_debuglevel; }

void zrds_syslog_init(const char *rname, const char *rgname, const char *rtname,
                      const char *method)
{
    rname = or_empty(rname);
    rgname = or_empty(rgname);
    rtname = or_empty(rtname);
    method = or_empty(method);

    zrds_syslog_set_debug_level(rtname);
    try {
        snprintf(zrds_syslog_tag, sizeof zrds_syslog_tag, "ZR[%s%c%s%c%s%c%s]", tag_name(rtname).c_str(), ',',
                 tag_name(rgname).c_str(), ',', tag_name(rname).c_str(), ',', tag_name(method).c_str());
    } catch (const std::bad_alloc &) {
        snprintf(zrds_syslog_tag, sizeof zrds_syslog_tag, "ZR[%s]", "");
    }
    openlog(zrds_syslog_tag, LOG_CONS, LOG_LOCAL7);
    zrds_syslog_debug(1, "Debug Level is zrds_syslog_debuglevel <%d>\n", zrds_syslog_debuglevel);
}

const char *zrds_error_string(int err) { return zrha_strerror(err); }
