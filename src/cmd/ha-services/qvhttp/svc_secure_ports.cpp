// svc_secure_ports.cpp - which instances are secure, from their configuration files.
#include "cvn_http.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

// Builds one flag per Port_list entry by passing config/ostrel.conf under the Confdir_list entry
// of the same index to zrds_qv_is_secure. On 0 the caller owns the array and must free it; on -1
// it is already freed and *secure is untouched.
int get_secure_ports(zrds_ptable_t *ptable, int32_t **secure)
{
    const zrds_r_info_t *r = ptable != nullptr ? ptable->r_info : nullptr;
    const zrha_str_array_t *ports =
        r != nullptr && r->sysdef != nullptr ? r->sysdef->port_list : nullptr;
    const zrha_str_array_t *confdirs =
        r != nullptr && r->extprop != nullptr ? r->extprop->confdir_list : nullptr;
    size_t n = ports != nullptr ? ports->count : 0;

    // At least one element, so that an empty answer is a real allocation.
    int32_t *flags = static_cast<int32_t *>(calloc(n > 0 ? n : 1, sizeof(int32_t)));
    if (flags == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    size_t instances = confdirs != nullptr ? confdirs->count : 0;
    // Checked before the loop, which indexes confdirs by port. With both lists absent 0 equals 0,
    // so the loop never dereferences the null confdirs.
    if (instances != n) {
        zrds_syslog(LOG_ERR, "Elements in Confdir_list and Port_list must be 1-1 mapping.");
        free(flags);
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        char path[ZRDS_PATH_BUF];
        int len = snprintf(path, sizeof path, "%s/config/ostrel.conf", confdirs->values[i]);
        // snprintf returns the length it wanted, so a result equal to the buffer size already
        // means a cut path.
        if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
            zrds_internal_error("String handling error creating path to ostrel.conf. The path may be too long");
            free(flags);
            return -1;
        }
        if (zrds_qv_is_secure(path, &flags[i]) != 0) {
            zrds_syslog(LOG_ERR, "Unable to parse configuration file.");
            free(flags);
            return -1;
        }
    }
    *secure = flags;
    return 0;
}
