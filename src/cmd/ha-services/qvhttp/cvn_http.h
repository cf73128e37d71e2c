/* cvn_http.h - the HTTP probe of one instance, and the instances' secure flags. */
#ifndef CVN_HTTP_H
#define CVN_HTTP_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* CVN_HTTP_H */
