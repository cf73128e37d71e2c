/* zrds_pmf_cmd.h - process monitor tags, status query, start, stop, signal */
#ifndef ZRDS_PMF_CMD_H
#define ZRDS_PMF_CMD_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PMF_CMD_H */
