// zrgmd_runtime.h - what a node's zrgmd tells the cluster about the servers
// its pmfd keeps: for each resource, the pid, start time and restarts of
// each server instance (its tags "GROUP,RESOURCE,N.svc"), as the per-node
// value "Pmf_runtime" of the resource, for zrctl status on any node.
//
// The value is one entry per instance, "INSTANCE:PID:STARTED:RESTARTS"
// joined by ';' (STARTED in seconds since the epoch; RESTARTS those pmfd
// counted in the tag's retry window); "" when pmfd keeps none.
#ifndef ZRGMD_RUNTIME_H
#define ZRGMD_RUNTIME_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pmf_client.h"
#include "zr_store.h"

namespace rgm {

struct ServerRun {
    int instance = 0;
    int pid = 0;
    int64_t started = 0;
    int restarts = 0;
};

std::vector<ServerRun> parse_runtime(const std::string &value);
std::string format_runtime(const std::vector<ServerRun> &runs);

// The Pmf_runtime value of every resource that has server tags in the list.
std::map<std::string, std::string> runtime_by_resource(const std::vector<pmf::TagInfo> &tags);

// Keeps the node's Pmf_runtime values in step with its pmfd: writes only
// what changed since the last call (the first call compares with the store).
class RuntimePublisher {
public:
    RuntimePublisher(zr::Store &store, std::string node) : store_(store), node_(std::move(node)) {}
    // Asks pmfd and writes the changes (none while pmfd cannot be asked).
    void publish();

private:
    int load();
    zr::Store &store_;
    std::string node_;
    bool loaded_ = false;
    std::map<std::string, std::string> shown_; // resource -> value in the store
};

} // namespace rgm

#endif // ZRGMD_RUNTIME_H
