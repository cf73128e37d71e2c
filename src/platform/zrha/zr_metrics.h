// zr_metrics.h - what the platform counts for its metrics, kept in the
// cluster store as per-node values of each resource, so that any process of
// any node can show them (zrgmd serves them, zrctl metrics prints them):
//
//   "Metric_methods"   the methods zrgmd ran: per method, how many, how many
//                      failed, and a histogram of their durations;
//   "Metric_probes"    the probe sweeps its fault monitor reported: how many,
//                      how many failed, the last one's failure weight and
//                      time, and a histogram of their durations;
//   "Metric_restarts"  restarts of the resource here, by who restarted it:
//                      "monitor" (its fault monitor ran STOP and START),
//                      "pmfd" (its fault monitor let the process monitor
//                      start a dead instance again) and "rgm" (zrgmd carried
//                      out a RESTART request).
//
// Stored forms (decimal numbers, blank-separated; counts per bucket, not
// cumulative):
//   Metric_methods  "METHOD COUNT FAILED SUM B0 .. Bn" joined by ';'
//   Metric_probes   "COUNT FAILED SUM LAST_FAILURE LAST_SECONDS LAST_AT B0 .. Bn"
//   Metric_restarts "BY:COUNT" joined by ' '
// A value that does not parse counts as none: the next note starts it over.
#ifndef ZR_METRICS_H
#define ZR_METRICS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zr_store.h"

namespace zr {

// Upper bounds of the histograms' buckets, in seconds (the last bucket,
// +Inf, is COUNT less the others).
const std::vector<double> &method_buckets();
const std::vector<double> &probe_buckets();

struct Histogram {
    int64_t count = 0;
    double sum = 0;
    std::vector<int64_t> buckets; // one per bound, not cumulative

    void add(double seconds, const std::vector<double> &bounds);
};

struct MethodStats {
    int64_t failed = 0;
    Histogram seconds;
};

struct ProbeStats {
    int64_t failed = 0;        // sweeps with a failure weight above 0
    double last_failure = 0;   // the last sweep's sum of failure weights
    double last_seconds = 0;   // and its duration
    int64_t last_at = 0;       // and when it ended, seconds since the epoch
    Histogram seconds;
};

std::map<std::string, MethodStats> parse_methods(const std::string &value);
std::string format_methods(const std::map<std::string, MethodStats> &m);
bool parse_probes(const std::string &value, ProbeStats &out);
std::string format_probes(const ProbeStats &p);
std::map<std::string, int64_t> parse_restarts(const std::string &value);
std::string format_restarts(const std::map<std::string, int64_t> &r);

// --- in a write transaction ---
int note_method(Store &s, const std::string &resource, const std::string &node, const std::string &method,
                double seconds, bool ok);
int note_probe(Store &s, const std::string &resource, const std::string &node, double failure, double seconds,
               int64_t at);
int note_restart(Store &s, const std::string &resource, const std::string &node, const std::string &by);

} // namespace zr

#endif // ZR_METRICS_H
