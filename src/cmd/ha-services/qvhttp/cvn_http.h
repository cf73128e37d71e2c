/* cvn_http.h - the HTTP probe of one instance, and the instances' secure flags. */
#ifndef CVN_HTTP_H
#define CVN_HTTP_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Probes one instance at ip (IPv4, network byte order) and port within the
 * resource's Probe_timeout and grades it: 0.0 healthy, 0.5 partial failure,
 * 1.0 complete failure. With connect_only set (a secure instance) only the
 * connection is checked; otherwise "HEAD / HTTP/1.0\n\n" is sent and the
 * reply read to its end. Failures are logged at LOG_ERR only when log_errors
 * is set. Uses the timed TCP client: not re-entrant.
 */
float svc_probe(uint32_t ip, int port, int connect_only, zrds_ptable_t *ptable, int log_errors);

/*
 * One secure flag per instance of Confdir_list (1 secure, 0 not), read from
 * each instance's config/ostrel.conf. 0 with a calloc'ed array (owned by the
 * caller, released with free) stored in *secure; -1 with nothing stored.
 */
int get_secure_ports(zrds_ptable_t *ptable, int32_t **secure);

#ifdef __cplusplus
}
#endif

#endif /* CVN_HTTP_H */
