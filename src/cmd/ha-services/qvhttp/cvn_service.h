/* cvn_service.h - validation, start, readiness wait and stop of the instances and the fault monitor. */
#ifndef CVN_SERVICE_H
#define CVN_SERVICE_H

#include <stddef.h>

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The product name in the service's messages. */
#define CVN_PRODUCT "Corvane Web Server"

/*
 * Whether the configuration in the table can run the web server here: the
 * probe values, the properties the service needs, the scalable/failover
 * rules, the storage dependencies, and per instance the start script (with
 * the owner's execute bit), config/ostrel.conf and, for a secure instance,
 * keypass. The first failing rule ends it. 0 valid; 1 a start script is
 * missing or not executable; -1 any other failure. Every failure is logged.
 */
int svc_validate(zrds_ptable_t *ptable);

/* The Probe_timeout extension property in seconds (no check, no log). */
int svc_get_probe_timeout(const zrds_ptable_t *ptable);

/* The resource's START_TIMEOUT in seconds (no check, no log). */
int svc_get_rs_start_timeout(const zrds_ptable_t *ptable);

/*
 * The process-monitor command of one instance into buf:
 *   /bin/sh -c "<confdir>/start 2>/dev/null"
 *   /bin/sh -c "<confdir>/start < <confdir>/keypass 2>/dev/null"  (secure == 1)
 * A path holding characters outside letters, digits and "-_./,:=+@%" is
 * quoted for the instance's shell, and the quoted part escaped for the
 * shell that runs the process monitor's command, so that no entry can
 * change what runs. The length, or -1 when it does not fit in size bytes
 * (at most 1023 characters).
 */
int svc_start_command(const char *confdir, int secure, char *buf, size_t size);

/*
 * Starts every instance of Confdir_list under the process monitor with its
 * start script (a secure instance, secure[i] == 1, gets its keypass file on
 * standard input), setting the resource status after each. 0 when every
 * instance started, else the result of the last failing start.
 */
int svc_start(zrds_ptable_t *ptable, const int32_t *secure);

/*
 * Probes every instance on every address of the resource once a second
 * until one whole sweep answers 0.0 (returns 0) or 95 percent of
 * START_TIMEOUT less Probe_timeout has passed ("Service not started", 1).
 * When the resource has no network resource the process ends here.
 */
int svc_wait(zrds_ptable_t *ptable, const int32_t *secure);

/*
 * Stops every running instance (SIGTERM within STOP_TIMEOUT) and sets the
 * status after each. 0, or the result of the last failing stop.
 */
int svc_stop(zrds_ptable_t *ptable);

/* Starts the fault monitor under the process monitor: 0 or -1. */
int svc_fm_start(zrds_ptable_t *ptable);

/* Stops the fault monitor (SIGTERM within MONITOR_STOP_TIMEOUT): 0 or -1. */
int svc_fm_stop(zrds_ptable_t *ptable);

#ifdef __cplusplus
}
#endif

#endif /* CVN_SERVICE_H */
