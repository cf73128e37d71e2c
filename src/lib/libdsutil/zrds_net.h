/* zrds_net.h - network address resources, nodes, timed TCP client, secure mode. */
#ifndef ZRDS_NET_H
#define ZRDS_NET_H

#include "zrds_net_addr.h"
#include "zrds_net_tcp.h"
#include "zrds_net_secure.h"

#endif /* ZRDS_NET_H */
