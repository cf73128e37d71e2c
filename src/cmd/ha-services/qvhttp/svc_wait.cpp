// svc_wait.cpp - the readiness wait of START and its two time limits.
#include "cvn_service.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "cvn_http.h"

namespace {

// One sweep: resource, address, instance. False at the first probe that is
// not exactly 0.0; the rest of the sweep is skipped.
bool sweep(zrds_ptable_t *ptable, const zrds_net_resource_list_t *list, const int32_t *secure)
{
    const zrds_sysdef_prop_t *sp = ptable->r_info->sysdef;
    uint32_t ports = sp->port_list != nullptr ? sp->port_list->count : 0;
    for (int r = 0; r < list->num_entries; r++) {
        const zrds_net_resource_t &res = list->entries[r];
        for (int a = 0; a < res.num_ip; a++) {
            for (uint32_t k = 0; k < ports; k++) {
                float weight = svc_probe(res.ips[a], sp->port_entries[k].port, secure[k], ptable, 0);
                if (weight != 0.0f)
                    return false;
            }
        }
    }
    return true;
}

} // namespace

int svc_get_probe_timeout(const zrds_ptable_t *ptable) { return ptable->r_info->extprop->probe_timeout; }

int svc_get_rs_start_timeout(const zrds_ptable_t *ptable) { return ptable->r_info->sysdef->start_timeout; }

int svc_wait(zrds_ptable_t *ptable, const int32_t *secure)
{
    int t0 = zrds_fm_timesec();
    zrds_net_resource_list_t *list = nullptr;
    int rc = zrds_get_ipaddrs_to_use(ptable, &list);
    if (rc != 0 || list == nullptr || list->num_entries == 0) {
        zrds_syslog(LOG_ERR, "No network resources found for resource.");
        // Nothing can be probed: the method ends here.
        exit(rc != 0 ? rc : 1);
    }
    // 95 percent of the method's time-out, less one probe time-out, in
    // 32-bit arithmetic (product divided first).
    int32_t deadline = t0 + 95 * svc_get_rs_start_timeout(ptable) / 100 - svc_get_probe_timeout(ptable);
    int result = 1;
    for (;;) {
        zrds_syslog_debug(9, "Probing service, t = %d\n", t0);
        if (sweep(ptable, list, secure)) {
            result = 0;
            break;
        }
        sleep(1);
        uint32_t now = static_cast<uint32_t>(zrds_fm_timesec());
        if (!(now < static_cast<uint32_t>(deadline))) {
            zrds_syslog(LOG_ERR, "Service not started");
            break;
        }
    }
    zrds_free_net_resource_list(list);
    return result;
}
