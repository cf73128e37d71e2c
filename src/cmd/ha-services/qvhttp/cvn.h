/* cvn.h - the web server's service module. */
#ifndef CVN_H
#define CVN_H

#include "zrds.h"

#include "cvn_checks.h"  /* the probe's optional checks */
#include "cvn_http.h"    /* the HTTP probe, secure flags */
#include "cvn_notice.h"  /* the fault monitor's reading of a notice */
#include "cvn_service.h" /* validation, start, readiness wait, stop, the fault monitor */

#endif /* CVN_H */
