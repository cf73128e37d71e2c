// zrds_util_probevals.cpp - the consistency of the probe timing properties.
#include "zrds_util_probevals.h"

#include <cstdint>

int zrds_validate_probe_values(const zrds_ptable_t *ptable)
{
    const zrds_sysdef_prop_t *sp = ptable->r_info->sysdef;
    // In 64 bits: a product of two 32-bit values that overflowed would
    // wrap around and let absurd values pass.
    int64_t product = static_cast<int64_t>(sp->thorough_probe_interval) * sp->retry_count;
    return product > sp->retry_interval ? 1 : 0;
}
