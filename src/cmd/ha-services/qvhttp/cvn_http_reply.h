/*
 * cvn_http_reply.h - what the probe reads in an HTTP reply: the status line
 * at its start, and the status ranges a resource accepts. Pure functions on
 * bytes and text: no I/O, no logging, no global state.
 */
#ifndef CVN_HTTP_REPLY_H
#define CVN_HTTP_REPLY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many ranges in one Probe_expect_status value. */
#define SVC_STATUS_RANGES_MAX 32

/* One accepted range of status codes, both ends included. */
typedef struct svc_status_range {
    int lo;
    int hi;
} svc_status_range_t;

/* The accepted statuses; count 0 means the status is not looked at. */
typedef struct svc_status_ranges {
    int count;
    svc_status_range_t range[SVC_STATUS_RANGES_MAX];
} svc_status_ranges_t;

/*
 * Parses a Probe_expect_status value: comma-separated elements, each a
 * status code or two joined by '-' ("200-399", "200,204,301-302"), codes
 * from 100 to 599, the low end first, blanks around elements allowed. An
 * empty or all-blank text gives count 0. 0 parsed; -1 malformed, with the
 * reason (a short phrase without a final period) in why.
 */
int svc_parse_status_ranges(const char *text, svc_status_ranges_t *out, char *why, size_t why_size);

/* 1 when status lies in one of the ranges, else 0. */
int svc_status_accepted(const svc_status_ranges_t *ranges, int status);

/* Outcomes of svc_http_status_line. */
#define SVC_HTTP_STATUS 0   /* a whole status line: *status holds its code */
#define SVC_HTTP_MORE 1     /* a beginning that may still become one */
#define SVC_HTTP_NOT_HTTP 2 /* these bytes cannot start an HTTP reply */

/*
 * Judges the first len bytes of a reply: "HTTP/" a digit, optionally '.'
 * and a digit, one or more blanks, three digits, then a blank, CR or LF,
 * and the line ends with LF. Anything after the line is not looked at.
 */
int svc_http_status_line(const char *data, size_t len, int *status);

#ifdef __cplusplus
}
#endif

#endif /* CVN_HTTP_REPLY_H */
