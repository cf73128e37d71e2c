/* zrds_util_probevals.h - the check of the probe-related property values */
#ifndef ZRDS_UTIL_PROBEVALS_H
#define ZRDS_UTIL_PROBEVALS_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_PROBEVALS_H */
