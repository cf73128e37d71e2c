/* zrds_net_secure.h - whether an instance's configuration enables secure mode */
#ifndef ZRDS_NET_SECURE_H
#define ZRDS_NET_SECURE_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads the configuration file at path for its Security directive (the
 * first line whose first word is "Security" in any case): *secure is 1
 * unless the directive's value is "off" (any case) or there is none. *secure
 * is 0 on entry. 0 when the answer is known, -1 when the file cannot be
 * opened ("File %s is not readable: %s." is logged) or read.
 */
int zrds_qv_is_secure(const char *path, int32_t *secure);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_NET_SECURE_H */
