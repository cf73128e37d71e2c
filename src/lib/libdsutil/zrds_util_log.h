/* zrds_util_log.h - the system log with its tag and debug level, status messages */
#ifndef ZRDS_UTIL_LOG_H
#define ZRDS_UTIL_LOG_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the identity tag and of the status message buffer (text cut at 2047). */
#define ZRDS_SYSLOG_BUF 2048

/* Writes the message to the system log at `priority` (LOG_ERR, LOG_INFO, ...). */
void zrds_syslog(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/*
 * Logs "INTERNAL ERROR: <detail>." at LOG_ERR, the detail formed from the
 * format and its arguments in a buffer of ZRDS_INTERNAL_BUF bytes (a longer
 * detail is cut at 1023 characters).
 */
void zrds_internal_error(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

/*
 * Writes the message at LOG_DEBUG when `level` (1 main events, 7 probe
 * summaries, 9 most detail) is at most the current debug level.
 */
void zrds_syslog_debug(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/*
 * Formats the message (cut at 2047 characters), logs it at `priority` and
 * sets it with `status` (0 online, 1 offline, 2 faulted, 3 degraded) as the
 * resource's status on this node. Returns the HA API's error code (0 success).
 */
int zrds_syslog_and_setstatus(const char *rname, const char *rgname, int status, int priority,
                              const char *format, ...) __attribute__((format(printf, 5, 6)));

/*
 * Reads the type's debug level and opens the system log under the tag
 * "ZR[<type>,<group>,<resource>,<method>]" (LOG_CONS, LOG_LOCAL7). Any name
 * may be NULL: it is written as an empty text.
 */
void zrds_syslog_init(const char *rname, const char *rgname, const char *rtname,
                      const char *method);

/*
 * Sets the debug level from the type's file /var/cluster/rgm/rt/<type>/loglevel
 * under the root prefix: 0 when the type is NULL or empty or not a plain
 * directory name (a "/", "." or ".."), the file is missing or
 * holds no number; a negative number gives 0.
 */
void zrds_syslog_set_debug_level(const char *rtname);

/* The current debug level. */
int zrds_syslog_get_debug_level(void);

/* The HA API's text for an error code. */
const char *zrds_error_string(int err);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_LOG_H */
