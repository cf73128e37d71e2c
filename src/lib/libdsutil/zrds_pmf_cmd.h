/* zrds_pmf_cmd.h - process monitor tags, status query, start, stop, signal */
#ifndef ZRDS_PMF_CMD_H
#define ZRDS_PMF_CMD_H

#include <stddef.h>

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Every operation takes the tag type (ZRDS_PMF_TYPE_*), the property table
 * and the instance number first, drives the process monitor through
 * "/usr/cluster/bin/pmfadm" (under the root prefix) run by the shell, and
 * logs its own failures. Words taken from cluster names and properties (the
 * tag, RT_basedir, the resource, type and group names) are quoted for the
 * shell when they hold a character outside the safe set of
 * zrds_shell_quote; a caller's command is inserted unchanged. A command line
 * of ZRDS_PMF_CMD_BUF characters or more is refused with "Resource group
 * name or resource name is too long." and nothing is run.
 */

/* Writes the tag (group,resource,instance and the type's suffix) into buf
 * of `size` bytes. Returns 0, or -1 (NULL table or buffer, bad type, too long). */
int zrds_pmf_get_tag_name(int type, const zrds_ptable_t *ptable, int instance, size_t size, char *buf);

/* pmfadm's exit status when pmfd is not running or cannot be reached. */
#define ZRDS_PMFADM_UNREACHABLE 3

/* ZRDS_PMF_RUNNING (pmfadm -q exited 0), ZRDS_PMF_NOT_RUNNING (any other
 * exit status but ZRDS_PMFADM_UNREACHABLE), ZRDS_PMF_STATUS_ERROR (the
 * query could not be formed, or pmfd could not be reached: logged), or -1
 * when the shell failed to run. */
int zrds_pmf_get_tag_status(int type, const zrds_ptable_t *ptable, int instance);

/* The instance numbers of the type's tags that pmfd holds for the resource
 * (group,resource,N<suffix>), whether or not its properties still name
 * them, in the order pmfd lists them; at most `max` are written. Returns
 * how many there are, or -1 when pmfd could not be asked (logged). */
int zrds_pmf_registered_instances(int type, const zrds_ptable_t *ptable, int *instances, int max);

/* Registers and starts `cmd` (a complete shell command line; NULL only for
 * ZRDS_PMF_TYPE_MON, which then starts RT_basedir/<svc>_probe). Returns
 * pmfadm's exit status, or -1 when nothing was run or the shell failed. */
int zrds_pmf_start(int type, const zrds_ptable_t *ptable, int instance, const char *cmd);

/* Stops the tag's processes with `signal` (-1: only end the monitoring),
 * waiting 80 percent of `timeout` seconds, then 15 percent with SIGKILL.
 * Returns 0 when the tag is gone, else -1; with signal -1 pmfadm's exit
 * status. The processes are first woken with SIGCONT. */
int zrds_pmf_stop(int type, const zrds_ptable_t *ptable, int instance, int signal, int timeout);

/* Sends `signal` to the tag's processes, pmfadm waiting up to `wait`
 * seconds. Returns pmfadm's exit status, or -1. */
int zrds_pmf_signal(int type, const zrds_ptable_t *ptable, int instance, int signal, int wait);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PMF_CMD_H */
