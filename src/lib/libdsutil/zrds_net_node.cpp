// zrds_net_node.cpp - node names to node ids, and a resource group's
// current primary node.
#include "zrds_net_addr.h"

#include <syslog.h>

#include <cstdio>

#include "zrds_own.h"

using zrds::ClusterHandle;
using zrds::GroupHandle;

namespace {

constexpr const char *NODEID_TAG = "NodeId_Nodename";

// One search of the group's primary: 0 done (*primary set), -1 failed,
// ZRDS_READ_AGAIN the configuration changed (start over with a fresh handle).
int search_primary(const char *rg_name, int *primary)
{
    // Local to one search, so that each retry by zrds_get_rg_primary_node opens a handle of its
    // own and does not read on through one that reported a changed configuration.
    GroupHandle rg;
    int rc = zrha_resourcegroup_open(rg_name, rg.place());
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to open the resource group handle: %s.", zrds_error_string(rc));
        return -1;
    }
    const char *fmt = "Failed to retrieve the resource group property %s: %s.";
    int value = 0;
    rc = zrha_resourcegroup_get(rg.get(), "Maximum_primaries", &value);
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, fmt, "Maximum_primaries", zrds_error_string(rc));
        return -1;
    }
    // The search can report one node only, so a group that may be online on several is refused: a
    // value of 2 fails here, while 1 passes. Desired_primaries below has to meet the same limit.
    if (value > 1) {
        zrds_syslog(LOG_ERR, "Maximum Primaries is %d. It should be 1.", value);
        return -1;
    }
    rc = zrha_resourcegroup_get(rg.get(), "Desired_primaries", &value);
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, fmt, "Desired_primaries", zrds_error_string(rc));
        return -1;
    }
    if (value > 1) {
        zrds_syslog(LOG_ERR, "Desired Primaries is %d. It should be 1.", value);
        return -1;
    }
    zrha_str_array_t *nodes = nullptr;
    rc = zrha_resourcegroup_get(rg.get(), "Nodelist", &nodes);
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, fmt, "Nodelist", zrds_error_string(rc));
        return -1;
    }
    // Only a missing array is a failure. An array with a count of 0 skips the loop and ends as a
    // success with *primary at -1, the same result as a group that is online nowhere.
    if (nodes == nullptr) {
        zrds_syslog(LOG_ERR, "Resource group nodelist is empty.");
        return -1;
    }
    *primary = -1;
    for (uint32_t i = 0; i < nodes->count; i++) {
        const char *node = nodes->values[i];
        int state = 0;
        rc = zrha_resourcegroup_get(rg.get(), "RG_state_Node", node, &state);
        if (rc == ZRHA_ERR_SEQID)
            return ZRDS_READ_AGAIN;
        // A listed node outside the cluster is skipped and does not fail the search, so the
        // primary is still found among the remaining nodes while some are down.
        if (rc == ZRHA_ERR_MEMBER) {
            zrds_syslog_debug(9, "node <%s> is not in the cluster\n", node);
            continue;
        }
        if (rc != 0) {
            zrds_syslog(LOG_ERR, fmt, "RG_state_Node", zrds_error_string(rc));
            return -1;
        }
        if (state != ZRHA_RGSTATE_ONLINE)
            continue;
        // Being online on several nodes is logged but does not end the search. With nodes of ids
        // 1, 2 and 3, where the first and the last are online, the message appears once and
        // *primary ends as 3.
        if (*primary != -1)
            zrds_syslog(LOG_ERR, "Resource group is online on more than one node.");
        // Each online node overwrites the primary, a failed lookup with -1.
        if (zrds_get_nodeid(node, primary) != 0 || *primary == -1)
            zrds_syslog(LOG_ERR, "Failed to retrieve nodeid.");
        else
            zrds_syslog_debug(9, "RG <%s> is online on nodeid <%d>\n", rg_name, *primary);
    }
    if (*primary == -1)
        zrds_syslog_debug(1, "RG <%s> is not online on any of its primaries\n", rg_name);
    return 0;
}

} // namespace

// The result is set to -1 before the name is checked or the cluster is opened, so every later
// failure leaves -1 there. The cluster handle is opened for this one lookup and is not shared with
// the caller.
int zrds_get_nodeid(const char *nodename, int *nodeid)
{
    if (nodeid == nullptr) {
        zrds_internal_error("Cannot convert the nodename to nodeid; No space allocated for the node id");
        return -1;
    }
    *nodeid = -1;
    if (nodename == nullptr) {
        zrds_internal_error("Cannot convert nodename to nodeid; Nodename is null");
        return -1;
    }
    ClusterHandle cl;
    int rc = zrha_cluster_open(cl.place());
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the cluster handle : %s.", zrds_error_string(rc));
        return -1;
    }
    int id = -1;
    rc = zrha_cluster_get(cl.get(), NODEID_TAG, nodename, &id);
    // A changed configuration is not retried here, unlike in the group search: the call still
    // returns 0, with whatever id the read delivered, or the initial -1 if it delivered none. That
    // is why search_primary tests the id as well as the return code.
    if (rc == ZRHA_ERR_SEQID) {
        zrds_syslog(LOG_INFO, "Ignoring the ZRHA_ERR_SEQID while retrieving %s", NODEID_TAG);
    } else if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the property %s for %s: %s.", NODEID_TAG, nodename,
                    zrds_error_string(rc));
        return -1;
    }
    *nodeid = id;
    return 0;
}

// Does the same lookup as zrds_get_nodeid but hands the id back as the return value, so there is
// no separate status to test. A null nodename is not refused up front; it goes to the cluster
// call, and only the log message substitutes an empty string.
int zrds_nodename_to_nodeid(const char *nodename)
{
    ClusterHandle cl;
    int rc = zrha_cluster_open(cl.place());
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to initialize the cluster handle: %s.", zrds_error_string(rc));
        return 1;
    }
    int id = -1;
    rc = zrha_cluster_get(cl.get(), NODEID_TAG, nodename, &id);
    if (rc == ZRHA_ERR_SEQID) {
        zrds_syslog(LOG_INFO, "Ignoring the ZRHA_ERR_SEQID while retrieving %s", NODEID_TAG);
    } else if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the node id for node %s : %s.", nodename != nullptr ? nodename : "",
                    zrds_error_string(rc));
        return 1;
    }
    return id;
}

int zrds_get_rg_primary_node(const char *rg_name, int *nodeid)
{
    if (nodeid == nullptr) {
        zrds_internal_error("Failed to retrieve the primary node;No space allocated for the node id");
        return -1;
    }
    *nodeid = -1;
    if (rg_name == nullptr) {
        zrds_internal_error("Can't get primary node; Resource group name is NULL");
        return -1;
    }
    // The search writes to a local because it can store an id and then fail on a later node.
    // Copying it out only after success keeps *nodeid at -1 on every failure.
    int primary = -1;
    int rc;
    // A changed configuration starts the whole search over, without limit.
    while ((rc = search_primary(rg_name, &primary)) == ZRDS_READ_AGAIN)
        zrds_syslog(LOG_INFO, "Retrying to retrieve the resource group information.");
    if (rc != 0)
        return -1;
    *nodeid = primary;
    return 0;
}
