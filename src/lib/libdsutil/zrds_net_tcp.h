/*
 * zrds_net_tcp.h - the timed TCP client.
 *
 * One connection at a time, process-wide: connect, then any number of
 * writes and reads, then disconnect. Each blocking call is bounded by a time
 * limit in whole seconds, enforced by the socket's own send and receive
 * time-outs (no signal handler, no timer of the process); a connect cancels
 * an alarm the caller had pending. Only one thread may use it.
 */
#ifndef ZRDS_NET_TCP_H
#define ZRDS_NET_TCP_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor of the connection currently held; 0 means none. */
extern int zrds_probe;

/*
 * Connects to host (a name or dotted-decimal text) on port within limit
 * seconds; an earlier connection is closed first. 0 connected, -1 not (a
 * limit of 0 or less and a failed lookup are logged; nothing else is).
 */
int zrds_connect(const char *host, int port, int limit);

/*
 * Sends len bytes of data, or receives at most size bytes into buf (not
 * terminated), within limit seconds (the caller passes a positive limit).
 * Result: the count sent or received (0 from zrds_read: the peer has
 * closed), or -1 with errno as the call left it. Without a connection: -1
 * at once. A time-out (errno EINTR) also drops the connection.
 */
int zrds_write(const char *data, int len, int limit);
int zrds_read(char *buf, int size, int limit);

/*
 * Closes the held connection within limit seconds: 0 closed in time, -1
 * otherwise (no connection, limit of 0 or less, or out of time). Past the
 * argument checks no connection is held any more.
 */
int zrds_disconnect(int limit);

/*
 * Connects and closes within budget seconds (90 percent of it for the
 * connect): 0 when both succeed in time, -1 otherwise.
 */
int zrds_simple_probe(const char *host, int port, int budget);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_NET_TCP_H */
