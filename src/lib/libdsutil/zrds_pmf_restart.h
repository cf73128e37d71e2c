/* zrds_pmf_restart.h - service restart through STOP and START, restart and failover requests */
#ifndef ZRDS_PMF_RESTART_H
#define ZRDS_PMF_RESTART_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Restarts the service on this node: runs the type's STOP method, then its
 * START method, each through the shell under the time-limited runner as
 *   "<runner> -t <timeout> <RT_basedir>/<method> -R <resource> -T <type> -G <group>"
 * (every word quoted for the shell when it holds a character outside
 * letters, digits and "-_./,:=+@%"). A line of 1024 characters or more is
 * refused and nothing is run. START runs only after STOP exited 0.
 * Returns 0 when both exited 0, else -1.
 */
int zrds_svc_restart(const zrds_ptable_t *ptable);

/*
 * Asks the cluster to move the resource group away ("GIVEOVER"). Refused
 * without asking when Failover_mode is NONE. Returns 0 when the cluster
 * accepted (normally the caller is ended before that), else -1.
 */
int zrds_zrha_failover(const zrds_ptable_t *ptable);

/* Asks the cluster to restart the resource ("RESTART"). Returns 0 or -1. */
int zrds_zrha_restart(const zrds_ptable_t *ptable);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PMF_RESTART_H */
