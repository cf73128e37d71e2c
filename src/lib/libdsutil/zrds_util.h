/* zrds_util.h - logging and status reporting, storage check, probe values. */
#ifndef ZRDS_UTIL_H
#define ZRDS_UTIL_H

#include "zrds_util_log.h"
#include "zrds_util_mtkp.h"
#include "zrds_util_probevals.h"
#include "zrds_util_quote.h"

#endif /* ZRDS_UTIL_H */
