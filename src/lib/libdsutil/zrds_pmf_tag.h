/* zrds_pmf_tag.h - the process-monitor tag text and its parser */
#ifndef ZRDS_PMF_TAG_H
#define ZRDS_PMF_TAG_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PMF_TAG_H */
