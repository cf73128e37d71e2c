/* zrds_util_mtkp.h - whether the storage a resource depends on is online and mounted here */
#ifndef ZRDS_UTIL_MTKP_H
#define ZRDS_UTIL_MTKP_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_MTKP_H */
