/* zrds_fm_decide.h - the decisions after a probe cycle or a process death */
#ifndef ZRDS_FM_DECIDE_H
#define ZRDS_FM_DECIDE_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_DECIDE_H */
