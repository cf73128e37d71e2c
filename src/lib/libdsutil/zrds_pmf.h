/* zrds_pmf.h - process monitor tags and commands, restart and failover requests. */
#ifndef ZRDS_PMF_H
#define ZRDS_PMF_H

#include "zrds_pmf_tag.h"
#include "zrds_pmf_cmd.h"
#include "zrds_pmf_restart.h"

#endif /* ZRDS_PMF_H */
