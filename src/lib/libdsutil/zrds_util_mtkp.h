/* zrds_util_mtkp.h - whether the storage a resource depends on is online and mounted here */
#ifndef ZRDS_UTIL_MTKP_H
#define ZRDS_UTIL_MTKP_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Failure result of zrds_mtkp_check. */
#define ZRDS_MTKP_ERR 18

/*
 * Looks at every storage resource (type "ORNX.Mountkeeper" with at least one
 * FilesystemMountPoints entry) in Resource_dependencies, then in
 * Resource_dependencies_weak, and sums up whether their file systems can be
 * expected here in *outcome (ZRDS_MTKP_NONE .. ZRDS_MTKP_ONLINE_LOCAL).
 * Mount points are looked up in the system's mount table. A read answering
 * ZRHA_ERR_SEQID starts the scan again after 1 second, without limit.
 * Returns 0 (outcome set) or ZRDS_MTKP_ERR (logged; outcome untouched).
 */
int zrds_mtkp_check(const zrds_ptable_t *ptable, int *outcome);

/*
 * The seam behind the mount table: the path that zrds_mtkp_check reads with
 * getmntent. NULL restores the system's table (/proc/self/mounts). Returns
 * the path it replaces.
 */
const char *zrds_mtkp_set_table(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_MTKP_H */
