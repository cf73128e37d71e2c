/* zrds_props.h - the property table: release, dump, retrieval, overrides, ports, initialization, extension lookup */
#ifndef ZRDS_PROPS_H
#define ZRDS_PROPS_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_PROPS_H */
