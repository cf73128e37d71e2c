/* zrds_pmf_restart.h - service restart through STOP and START, restart and failover requests */
#ifndef ZRDS_PMF_RESTART_H
#define ZRDS_PMF_RESTART_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PMF_RESTART_H */
