/* zrds_util_log.h - the system log with its tag and debug level, status messages */
#ifndef ZRDS_UTIL_LOG_H
#define ZRDS_UTIL_LOG_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_UTIL_LOG_H */
