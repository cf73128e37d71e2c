/* zrds_fm_sock.h - the fault monitor's notification socket, both ends */
#ifndef ZRDS_FM_SOCK_H
#define ZRDS_FM_SOCK_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_FM_SOCK_H */
