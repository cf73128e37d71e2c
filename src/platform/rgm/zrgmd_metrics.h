// zrgmd_metrics.h - the cluster's metrics in the Prometheus text format
// (version 0.0.4), made from the cluster store alone, so that zrgmd serves
// and zrctl prints the same text. Per node and object:
//
//   zr_node_up{node}                              1 when its zrgmd is up
//   zr_node_presence_age_seconds{node}            since its last renewal (when the store keeps its time)
//   zr_group_state{group,node,state}              1 for the current state, 0 for the others
//   zr_resource_state{resource,group,node,state}  likewise
//   zr_resource_status{resource,group,node,status} likewise
//   zr_resource_restarts_total{resource,group,node,by}
//                                                  by "monitor" (its fault monitor ran STOP
//                                                  and START), "pmfd" (a dead instance started
//                                                  again), "rgm" (a RESTART request)
//   zr_method_duration_seconds{resource,group,node,method}  histogram of the methods zrgmd ran
//   zr_method_failures_total{resource,group,node,method}
//   zr_probe_duration_seconds{resource,group,node}          histogram of the probe sweeps
//   zr_probe_failures_total{resource,group,node}            sweeps with a failure
//   zr_probe_failure{resource,group,node}                   the last sweep's failure weight (0 to N)
//   zr_probe_last_timestamp_seconds{resource,group,node}
#ifndef ZRGMD_METRICS_H
#define ZRGMD_METRICS_H

#include <cstdint>
#include <string>

#include "zr_store.h"

namespace rgm {

// The whole text, read in one transaction at now_ms (the wall clock in
// milliseconds); a ZRHA_ERR_* code when the store cannot be read.
int metrics_text(zr::Store &s, int64_t now_ms, std::string &out);

} // namespace rgm

#endif // ZRGMD_METRICS_H
