/* zrds_net_tcp.h - the timed TCP client */
#ifndef ZRDS_NET_TCP_H
#define ZRDS_NET_TCP_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_NET_TCP_H */
