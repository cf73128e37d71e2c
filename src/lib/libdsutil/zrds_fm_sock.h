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

/*
 * The socket path "/tmp/.<group>_<resource>.sock" (cut at 1023 characters),
 * valid until the next call; NULL after logging an internal error when it
 * cannot be formed or a name holds a '/'.
 */
const char *zrds_fm_sockname(const char *rgname, const char *rname);

/* Server end. The connection being served is process-wide state. */

/* Replaces any file at `path` with a listening socket; the descriptor, or -1. */
int zrds_fm_opensock(const char *path);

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

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_SOCK_H */
