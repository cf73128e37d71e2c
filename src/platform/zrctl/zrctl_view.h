// zrctl_view.h - the cluster as zrctl status shows it: nodes, groups,
// resources and their state per node, read in one transaction, and the
// judgement whether everything that should be online is online and healthy.
//
// Besides the properties, two per-node values of a resource feed it:
//   "Pmf_runtime" (written by the node's zrgmd from its pmfd, zrgmd_runtime.h);
//   "Pmfd_pid" of the cluster, per node (written by the node's zrgmd,
//     zrgmd_pmfwatch.h; on this node read from pmfd's lock instead);
//   "Last_failure" (written when the resource's status becomes FAULTED or
//     DEGRADED, or a method of it fails): "SECONDS MESSAGE".
#ifndef ZRCTL_VIEW_H
#define ZRCTL_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "zr_store.h"
#include "zrgmd_runtime.h"

namespace zrctl {

using ServerView = rgm::ServerRun;

struct ResourceNodeView {
    std::string node;
    std::string state;   // Resource_state ("ONLINE", ...)
    std::string status;  // Status ("OK", "FAULTED", ...)
    std::string message; // Status_msg
    std::vector<ServerView> servers;
    int64_t failure_time = 0; // 0: none recorded
    std::string failure_message;
};

struct ResourceView {
    std::string name, type, group;
    bool enabled = true, monitored = true;
    std::vector<ResourceNodeView> nodes; // the group's Nodelist order
    std::vector<std::string> problems;
};

struct GroupView {
    std::string name;
    std::vector<std::string> nodelist;
    std::vector<std::pair<std::string, std::string>> states; // node, RG_state
    std::vector<ResourceView> resources;
    std::vector<std::string> problems;
    // A scalable group with several primaries (zr_rgm.h: rgm_primaries): it
    // should be ONLINE on `desired` nodes; `primaries` are those it is
    // ONLINE on, in Nodelist order.
    bool several = false;
    int desired = 1, maximum = 1;
    std::vector<std::string> primaries;
    std::vector<std::string> start_failed; // nodes where its START failed: no spares (zr::rgm_start_failed)
    std::vector<std::string> gave_over; // nodes a fault monitor gave it over on: no refill spares (zr::rgm_gave_over)
};

struct NodeView {
    std::string name;
    int id = 0;
    bool up = false;
    int pid = 0; // zrgmd's, 0 when down
    std::string problem; // why its zrgmd takes no group ("" when it may): Watchdog_problem
    int pmfd_pid = -1; // its pmfd's: 0 when it does not run, -1 when not known (its zrgmd is down)
};

// How a node's pmfd is shown: "up (pid N)", "down" or "unknown".
std::string pmfd_text(const NodeView &n);

struct ClusterView {
    std::string name;
    int64_t time = 0; // when it was read, seconds since the epoch
    std::vector<NodeView> nodes;
    std::vector<GroupView> groups;
    bool healthy() const;
    std::vector<std::string> problems() const; // every node's, group's and resource's
};

// Reads the view (in its own read transaction). With `only` set, keeps the
// group of that name, or the group of the resource of that name with only
// that resource; ZRHA_ERR_RSRC when there is neither.
int read_view(zr::Store &s, const std::string &only, ClusterView &out);

} // namespace zrctl

#endif // ZRCTL_VIEW_H
