// zrds_net_addr.cpp - the network address resources that a resource uses,
// with their IPv4 addresses and the node their group is online on.
#include "zrds_net_addr.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zr_api.h"
#include "zrds_own.h"

using zrds::GroupHandle;
using zrds::ResourceHandle;
using zrds::TypeHandle;

namespace {

// One pass over the type's flags: 0 (kind set), -1 failed, ZRDS_READ_AGAIN
// a read met a changed configuration (reopen the type).
int type_flags(const char *type_name, int *kind)
{
    // Each pass opens the type by name again, so calling the function once more is all a caller
    // needs to do after ZRDS_READ_AGAIN.
    TypeHandle rt;
    int rc = zrha_resourcetype_open(type_name, rt.place());
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource type handle: %s.", zrds_error_string(rc));
        return -1;
    }
    // The two arrays run in parallel, and the first flag that is 1 wins: a type with both set is
    // reported as a logical hostname, and the second flag is not read.
    const char *flags[] = {"Is_Logical_hostname", "Is_Shared_address"};
    const int kinds[] = {ZRDS_NET_LOGICAL_HOSTNAME, ZRDS_NET_SHARED_ADDRESS};
    for (int i = 0; i < 2; i++) {
        int value = 0;
        rc = zrha_resourcetype_get(rt.get(), flags[i], &value);
        if (rc == ZRHA_ERR_SEQID)
            return ZRDS_READ_AGAIN;
        if (rc != 0) {
            zrds_syslog(LOG_ERR, "Failed to retrieve the resource type property %s: %s.", flags[i],
                        zrds_error_string(rc));
            return -1;
        }
        if (value == 1) { // only 1 counts as TRUE
            *kind = kinds[i];
            return 0;
        }
    }
    *kind = ZRDS_NET_NOT_NETWORK;
    return 0;
}

// Appends `res` (its arrays move into the list) under a copy of `name`.
int append(zrds_net_resource_list_t *list, zrds_net_resource_t *res, const char *name)
{
    // Both allocations are tried before either is checked, so the failure branch has to deal with
    // one having succeeded.
    char *copy = strdup(name);
    auto *grown = static_cast<zrds_net_resource_t *>(
        realloc(list->entries, (list->num_entries + 1) * sizeof(zrds_net_resource_t)));
    if (copy == nullptr || grown == nullptr) {
        free(copy);
        // A successful realloc has already released the old block, so the list must take the new
        // pointer even when the name could not be copied. num_entries stays as it was, which
        // leaves the extra slot unused.
        if (grown != nullptr)
            list->entries = grown;
        return -1;
    }
    list->entries = grown;
    res->name = copy;
    // The struct copy hands the ips array to the list; res is then cleared so that the array has a
    // single owner. On failure res keeps it, and examine frees it.
    grown[list->num_entries++] = *res;
    *res = zrds_net_resource_t{nullptr, -1, 0, nullptr};
    return 0;
}

// Done and Skip both move on to the next name, ReadAgain repeats the same name, and Fail discards
// the whole list.
enum class Step { Done, Skip, ReadAgain, Fail };

// One resource of the list: examined, skipped, to be started over, or the
// whole discovery fails.
Step examine(const char *name, zrds_net_resource_list_t *list)
{
    ResourceHandle rs;
    int rc = zrha_resource_open(name, nullptr, rs.place());
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.", zrds_error_string(rc));
        // A resource that cannot be opened or classified is left out, and the rest of the list is
        // still examined.
        return Step::Skip;
    }
    int kind = ZRDS_NET_TYPE_UNSET;
    rc = zrds_get_net_resource_type(rs.get(), &kind);
    if (rc == ZRDS_READ_AGAIN)
        return Step::ReadAgain;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to check whether the resource is a network address resource.");
        return Step::Skip;
    }
    if (kind != ZRDS_NET_LOGICAL_HOSTNAME && kind != ZRDS_NET_SHARED_ADDRESS) {
        zrds_syslog_debug(9, "Resource <%s> is not a network resource\n", name);
        return Step::Done;
    }
    zrds_syslog_debug(9, "Resource <%s> is a network resource\n", name);
    zrds_net_resource_t res{nullptr, -1, 0, nullptr};
    rc = zrds_get_ipaddrs_from_r(rs.get(), &res);
    if (rc == ZRDS_READ_AGAIN)
        return Step::ReadAgain;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to get host names from the resource.");
        // Here the resource is known to carry addresses, so leaving it out would give the caller
        // an incomplete list that looks whole; the discovery fails instead.
        return Step::Fail;
    }
    // This is the last step that can fail and the only one that changes the list, so a ReadAgain
    // from above never leaves a duplicate entry behind.
    if (append(list, &res, name) != 0) {
        free(res.ips);
        zrds_syslog(LOG_ERR, "Out of memory.");
        return Step::Fail;
    }
    return Step::Done;
}

} // namespace

int zrds_get_ipaddrs_to_use(const zrds_ptable_t *table, zrds_net_resource_list_t **list)
{
    if (list == nullptr)
        return -1;
    *list = nullptr;
    if (table == nullptr)
        return -1;
    // Chooses the names to search. A non-empty Network_resources_used takes precedence; without it
    // a scalable resource is an error, while any other falls back to the resources of its own
    // group.
    const zrds_sysdef_prop_t *sysdef = table->r_info != nullptr ? table->r_info->sysdef : nullptr;
    const zrha_str_array_t *used = sysdef != nullptr ? sysdef->network_resources_used : nullptr;
    const zrha_str_array_t *names = nullptr;
    if (used != nullptr && used->count > 0) {
        names = used;
    } else if (sysdef != nullptr && sysdef->scalable) {
        zrds_internal_error("No SharedAddress resources were specified for property Network_resources_used for a "
                       "scalable resource.");
        return -1;
    } else {
        // Names may end up null here, which zrds_get_ipaddrs_from_rlist answers with success and a
        // NULL list.
        names = table->rg_info != nullptr ? table->rg_info->resource_list : nullptr;
    }
    int rc = 0;
    {
        zr::SharedReads burst; // the network resources' reads in one transaction
        rc = zrds_get_ipaddrs_from_rlist(names, list);
    }
    zrds_syslog_debug(9, "Returning <%d> from get ip address to use\n", rc);
    return rc;
}

int zrds_get_ipaddrs_from_rg(const char *rg_name, zrds_net_resource_list_t **list)
{
    if (list == nullptr)
        return -1;
    *list = nullptr;
    if (rg_name == nullptr) {
        zrds_internal_error("Failed to retrieve host names: Null argument passed for resource group name");
        return -1;
    }
    // Declared outside the loop so that the group handle is still open when names is walked after
    // it.
    GroupHandle rg;
    zrha_str_array_t *names = nullptr;
    for (;;) {
        int rc = zrha_resourcegroup_open(rg_name, rg.place());
        if (rc != 0) {
            zrds_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.", zrds_error_string(rc));
            return -1;
        }
        rc = zrha_resourcegroup_get(rg.get(), "Resource_list", &names);
        if (rc == 0)
            break;
        // Only a changed configuration is worth another try; any other error ends the call with
        // *list still NULL.
        if (rc != ZRHA_ERR_SEQID) {
            zrds_syslog(LOG_ERR, "Failed to retrieve the resource group property %s: %s.", "Resource_list",
                        zrds_error_string(rc));
            return -1;
        }
        zrds_syslog(LOG_INFO, "Retrying to retrieve the resource group information.");
        // The handle belongs to the earlier configuration, so it is dropped and the next pass
        // opens the group again.
        rg.reset();
    }
    int rc = zrds_get_ipaddrs_from_rlist(names, list);
    zrds_syslog_debug(9, "Returning <%d> from get ip from rg <%s>\n", rc, rg_name);
    return rc;
}

int zrds_get_ipaddrs_from_rlist(const zrha_str_array_t *names, zrds_net_resource_list_t **list)
{
    zrds_syslog_debug(9, "Gathering network addresses from the resource list\n");
    if (list == nullptr)
        return -1;
    // No names gives 0 with a NULL list, whereas names without any network resource among them
    // give 0 with an allocated list of no entries. Callers must cope with both.
    if (names == nullptr || names->count == 0) {
        zrds_syslog_debug(1, "There were no resources found\n");
        *list = nullptr;
        return 0;
    }
    auto *out = static_cast<zrds_net_resource_list_t *>(calloc(1, sizeof(zrds_net_resource_list_t)));
    if (out == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    for (uint32_t i = 0; i < names->count; i++) {
        const char *name = names->values[i];
        Step step;
        // A changed configuration starts this resource over, without limit.
        while ((step = examine(name, out)) == Step::ReadAgain)
            zrds_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
        if (step == Step::Fail) {
            // Entries gathered from earlier names are released too, so the caller gets either the
            // complete result or none.
            zrds_free_net_resource_list(out);
            *list = nullptr;
            return -1;
        }
    }
    *list = out;
    return 0;
}

int zrds_get_net_resource_type(zrha_resource_t handle, int *kind)
{
    if (handle == nullptr) {
        zrds_internal_error("Failed to retrieve the resource type name: Network resource handle is null");
        return -1;
    }
    if (kind == nullptr) {
        zrds_internal_error("Failed to get the resource type name: No space allocated for the return buffer");
        return -1;
    }
    *kind = ZRDS_NET_TYPE_UNSET;
    char *type_name = nullptr;
    int rc = zrha_resource_get(handle, "Type", &type_name);
    // The stale handle is the caller's, so only the caller can reopen it; examine does so by
    // starting the resource over.
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to get the resource type name: %s.", zrds_error_string(rc));
        return -1;
    }
    if (type_name == nullptr) {
        zrds_syslog(LOG_ERR, "Resource type name is null.");
        return -1;
    }
    // Collected in a local, so *kind stays ZRDS_NET_TYPE_UNSET whenever the call does not return
    // 0.
    int found = ZRDS_NET_TYPE_UNSET;
    // A change seen while reading the type is retried here, because type_flags opens its own
    // handle and the resource handle is not involved.
    while ((rc = type_flags(type_name, &found)) == ZRDS_READ_AGAIN)
        zrds_syslog(LOG_INFO, "Retrying to retrieve the resource type information.");
    if (rc != 0)
        return -1;
    *kind = found;
    return 0;
}

int zrds_get_ipaddrs_from_r(zrha_resource_t handle, zrds_net_resource_t *res)
{
    if (res == nullptr) {
        zrds_internal_error("No memory allocated for the network resource");
        return -1;
    }
    *res = zrds_net_resource_t{nullptr, -1, 0, nullptr};
    if (handle == nullptr) {
        zrds_internal_error("Cannot retrieve hostnames: NULL resource handle ");
        return -1;
    }
    zrha_extprop_value_t *value = nullptr;
    int rc = zrha_resource_get(handle, "Extension", "HostnameList", &value);
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "HostnameList",
                    zrds_error_string(rc));
        return -1;
    }
    if (value == nullptr) {
        zrds_syslog(LOG_ERR, "NULL value returned for the resource property %s.", "HostnameList");
        return -1;
    }
    // A property of another type is treated like an empty host list: the call can still succeed,
    // with num_ip 0.
    const zrha_str_array_t *hosts = value->prop_type == ZRHA_PTYPE_STRINGARRAY ? value->val.val_strarray : nullptr;
    uint32_t count = hosts != nullptr ? hosts->count : 0;
    // At least one element is requested, because calloc of zero elements may return NULL and would
    // then pass for lack of memory.
    auto *ips = static_cast<uint32_t *>(calloc(count > 0 ? count : 1, sizeof(uint32_t)));
    if (ips == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    int num_ip = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t ip = 0;
        // A host that does not convert is logged and left out, and the addresses stay packed. If
        // the second of three fails, the first and third land in ips[0] and ips[1] and num_ip is
        // 2.
        if (zrds_dotted_decimal_to_hostip(hosts->values[i], &ip) != 0) {
            zrds_syslog(LOG_ERR, "Conversion of hostnames failed.");
            continue;
        }
        ips[num_ip++] = ip;
    }
    char *group = nullptr;
    rc = zrha_resource_get(handle, "Group", &group);
    int result = 0;
    // The node is looked up only once a group name has been read. Each branch sets result instead
    // of returning, so that the ips array is freed in one place below.
    if (rc == ZRHA_ERR_SEQID) {
        result = ZRDS_READ_AGAIN;
    } else if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", "Group", zrds_error_string(rc));
        result = -1;
    } else if (group == nullptr) {
        zrds_syslog(LOG_ERR, "Resource group name is null.");
        result = -1;
    } else if (zrds_get_rg_primary_node(group, &res->nodeid) != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the current primary node.");
        result = -1;
    }
    if (result != 0) {
        free(ips);
        *res = zrds_net_resource_t{nullptr, -1, 0, nullptr};
        return result;
    }
    // The array passes to the caller only now that nothing more can fail; after any other result
    // res holds no memory to free.
    res->num_ip = num_ip;
    res->ips = ips;
    return 0;
}
