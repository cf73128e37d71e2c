/* zrds_fm_history.h - the probe history and its evaluation */
#ifndef ZRDS_FM_HISTORY_H
#define ZRDS_FM_HISTORY_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_HISTORY_H */
