/* zrds_pmf_tag.h - the process-monitor tag text and its parser */
#ifndef ZRDS_PMF_TAG_H
#define ZRDS_PMF_TAG_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Tag text: group name, ZRDS_PMF_TAG_SEP, resource name, ZRDS_PMF_TAG_SEP,
 * the instance number and the kind's suffix (".svc", ".mon" or empty), for
 * example rg1,rs1,2.svc. Formatted with ZRDS_PMF_TAG_FORMAT and the
 * arguments (group, ZRDS_PMF_TAG_SEP, resource, ZRDS_PMF_TAG_SEP, instance,
 * suffix). Names must not hold the separator.
 */
#define ZRDS_PMF_TAG_FORMAT "%s%c%s%c%d%s"
#define ZRDS_PMF_TAG_SEP ','

/*
 * Splits a tag into its resource group name and resource name. Both outputs
 * are set to NULL first; on success they point into a copy of the tag that
 * lives until the process ends. Empty fields are skipped. Returns 0, or -1
 * after logging an internal error (NULL tag, no group or no resource name).
 */
int zrds_pmf_parse_tag(const char *tag, char **rgname, char **rname);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PMF_TAG_H */
