/* zrds_util_logfmt.h - log messages whose values cannot forge log lines */
#ifndef ZRDS_UTIL_LOGFMT_H
#define ZRDS_UTIL_LOGFMT_H

#include <cstdarg>
#include <string>

/*
 * Appends text to out with every control character (a byte below 0x20, and
 * 0x7f) written as '#' and three octal digits, as the system logger shows
 * them: a newline is "#012", a tab "#011".
 */
void zrds_log_escape(std::string &out, const char *text, size_t len);

/*
 * Formats like vsnprintf, without a length limit, except that the control
 * characters of each %s and %c value are escaped as zrds_log_escape does;
 * the format's own text (a tab or newline in it) is kept byte for byte.
 * Throws std::bad_alloc.
 */
std::string zrds_log_format(const char *format, va_list ap);

#endif /* ZRDS_UTIL_LOGFMT_H */
