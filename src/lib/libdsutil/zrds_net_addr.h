/* zrds_net_addr.h - network address resources of a resource, node ids, a group's primary */
#ifndef ZRDS_NET_ADDR_H
#define ZRDS_NET_ADDR_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_NET_ADDR_H */
