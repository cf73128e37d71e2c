// lb_store.h - what the load balancing of one shared address resource
// reads of the cluster store: its addresses, and for every scalable
// resource that uses it (Scalable TRUE, Network_resources_used naming it)
// the ports of Port_list and the nodes that serve them now.
//
// A node serves a resource's ports when it is in the group's Nodelist and
// the group is ONLINE (or ONLINE_FAULTED) there, the resource is ONLINE (or
// ONLINE_NOT_MONITORED) there, its status there is neither FAULTED nor
// OFFLINE (a fault monitor that gives an instance up takes the node out),
// the node's presence has not lapsed, and its weight is not 0.
#ifndef SHAREDADDR_LB_STORE_H
#define SHAREDADDR_LB_STORE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lb_rules.h"
#include "zr_store.h"

namespace sharedaddr {

struct Snapshot {
    std::vector<in_addr> shared;     // the resource's HostnameList
    std::vector<Service> services;   // one per port, in resource and Port_list order
    std::vector<std::string> faults; // what could not be used, and why (for the log)
    bool direct = false;             // Direct_return: the answers go straight from the nodes
};

// The forwarding address of a node that Node_addresses does not list
// (false: none).
using NodeResolver = std::function<bool(const std::string &node, in_addr &out)>;

// Reads the snapshot for the shared address resource self at now_ms (wall
// clock), in one read transaction. A ZRHA_ERR_* code; a bad value of one
// scalable resource leaves that resource out (faults says why) and is no
// failure.
int read_snapshot(zr::Store &s, const std::string &self, int64_t now_ms, const NodeResolver &resolve,
                  Snapshot &out);

// A one-line account of the services, for the log: "tcp/8080: node1 (1),
// node2 (3); udp/53: none".
std::string describe(const std::vector<Service> &services);

} // namespace sharedaddr

#endif // SHAREDADDR_LB_STORE_H
