/* zrds_net_secure.h - whether an instance's configuration enables secure mode */
#ifndef ZRDS_NET_SECURE_H
#define ZRDS_NET_SECURE_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_NET_SECURE_H */
