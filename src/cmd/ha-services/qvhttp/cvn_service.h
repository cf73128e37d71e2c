/* cvn_service.h - validation, start, readiness wait and stop of the instances and the fault monitor. */
#ifndef CVN_SERVICE_H
#define CVN_SERVICE_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* CVN_SERVICE_H */
