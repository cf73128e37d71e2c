/* zrds_fm_sock.h - the fault monitor's notification socket, both ends */
#ifndef ZRDS_FM_SOCK_H
#define ZRDS_FM_SOCK_H

#include <stddef.h>

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One connection carries one message (at most ZRDS_FM_MSG_MAX bytes, no
 * terminator) from the action program and one reply, the value as "%d"
 * followed by a NUL byte. Only peers of the same uid or root are served or
 * trusted; the socket file is readable and writable by its owner only.
 */
#define ZRDS_FM_MSG_MAX 1023  /* longest message the server reads */
#define ZRDS_FM_REPLY_MAX 32  /* longest reply the client reads */

/* The sockets' directory, under the root prefix; owner-only. */
#define ZRDS_FM_SOCK_DIR "/var/cluster/run/fm"

/* How long the action program waits for the monitor's reply by default. */
#define ZRDS_FM_REPLY_WAIT 60

/*
 * The socket path "<root>/var/cluster/run/fm/<group>_<resource>.sock", each
 * name with every byte but letters, digits, '-' and '.' written as %XX (so
 * "g_a" and "b" give "g%5Fa_b.sock", "g" and "a_b" give "g_a%5Fb.sock"),
 * valid until the next call. NULL after logging when it cannot be formed, a
 * name holds a '/' (an internal error), or the path is longer than the 107
 * characters a socket address holds.
 */
const char *zrds_fm_sockname(const char *rgname, const char *rname);

/* Server end. The connection being served is process-wide state. */

/*
 * A listening socket at `path`, or -1 after logging why. The directory of
 * `path` is made owner-only (and made when missing); it must belong to this
 * process's uid. Only this uid's own socket at `path` (left by a monitor that
 * died) is replaced: anything else there is logged at LOG_ERR and left.
 */
int zrds_fm_opensock(const char *path);

/*
 * Removes the socket that the last zrds_fm_opensock bound, if it is still
 * the file at its path. Async-signal-safe: for a handler of SIGTERM.
 */
void zrds_fm_unlink_own(void);

/*
 * 0 when a connection waits on `sockfd` (or an accepted one is unanswered),
 * -1 when `timeout` seconds pass first or the wait fails. A descriptor that
 * is not valid waits out the time-out and gives -1.
 */
int zrds_fm_waitsock(int sockfd, int timeout);

/*
 * Accepts one connection and receives its message, NUL-terminated in a
 * process-wide buffer; NULL when the accept or the receive fails, nothing
 * arrives, or the peer is neither of this process's uid nor root (closed
 * without an answer).
 */
char *zrds_fm_getmsg(int sockfd);

/*
 * Answers the connection of the last zrds_fm_getmsg with `value` and closes
 * it (`sockfd` is not used). The bytes sent (the reply's length plus one),
 * or -1 when no connection is open or the send fails.
 */
int zrds_fm_sendreply(int sockfd, int value);

/* Closes the listening descriptor and removes the socket file; returns 0. */
int zrds_fm_closesock(int sockfd, const char *path);

/*
 * Client end: sends `len` bytes of `msg` to the fault monitor of the group
 * and resource and returns its reply, 1 when the connection closes without a
 * reply, or -1 when the socket cannot be created, connected or written, or
 * its listener is neither of this process's uid nor root.
 */
int zrds_fm_sendmsg(const char *rgname, const char *rname, const char *msg, size_t len);

/*
 * zrds_fm_sendmsg with a time limit of `timeout` seconds (at least 1) on
 * the connect and on the wait for the reply: past it, -1 after logging
 * "The fault monitor did not answer within %d seconds.".
 */
int zrds_fm_sendmsg_timed(const char *rgname, const char *rname, const char *msg, size_t len, int timeout);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_SOCK_H */
