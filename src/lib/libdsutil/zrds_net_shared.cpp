// zrds_net_shared.cpp - a scalable resource's ports at its shared
// addresses: the node of a shared address sends the connections to one
// port to the nodes of one resource only, so two scalable resources that
// use the same shared address may not list the same port and protocol.
#include "zrds_net_addr.h"

#include <strings.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zrds_own.h"

using zrds::ClusterHandle;
using zrds::GroupHandle;
using zrds::ResourceHandle;

namespace {

// Passes over the cluster before a configuration that keeps changing is a failure.
constexpr int kReadAttempts = 10;

std::vector<std::string> strings(const zrha_str_array_t *a)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; a != nullptr && i < a->count; i++)
        if (a->values[i] != nullptr)
            out.emplace_back(a->values[i]);
    return out;
}

// A Port_list element ("port/protocol" or "host/port/protocol") as a
// protocol number and a port; false when it is neither.
bool port_of(const std::string &element, int &proto, int &port)
{
    size_t slash = element.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    std::string name = element.substr(slash + 1);
    size_t before = element.rfind('/', slash - 1);
    std::string number = element.substr(before == std::string::npos ? 0 : before + 1,
                                        slash - (before == std::string::npos ? 0 : before + 1));
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    proto = 0;
    for (const zrds_name_code_t *n = zrds_proto_names; n->name != nullptr; n++)
        if (strcasecmp(n->name, name.c_str()) == 0)
            proto = n->code;
    port = atoi(number.c_str());
    return proto != 0;
}

// The shared address resources among the names.
int shared_addresses(const zrha_str_array_t *names, std::vector<std::string> &out)
{
    for (const std::string &name : strings(names)) {
        int kind = ZRDS_NET_TYPE_UNSET;
        for (int attempt = 0;; attempt++) {
            ResourceHandle rs;
            if (zrha_resource_open(name.c_str(), nullptr, rs.place()) != 0)
                break; // no such resource: the address discovery has said so
            int rc = zrds_get_net_resource_type(rs.get(), &kind);
            if (rc == 0)
                break;
            if (rc != ZRDS_READ_AGAIN || attempt + 1 >= kReadAttempts)
                return -1;
        }
        if (kind == ZRDS_NET_SHARED_ADDRESS)
            out.push_back(name);
    }
    return 0;
}

// What a read of the object's property came to: 0, ZRDS_READ_AGAIN (the
// configuration changed), or -1 (logged).
int outcome(int rc, const char *object, const char *prop)
{
    if (rc == 0)
        return 0;
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    zrds_syslog(LOG_ERR, "Failed to retrieve the %s property %s: %s.", object, prop, zrds_error_string(rc));
    return -1;
}

// Reads one property of the resource into *place: 0, 1 when the resource
// does not define it, ZRDS_READ_AGAIN, or -1 (logged).
template <typename T> int read_prop(zrha_resource_t rs, const char *prop, T *place)
{
    int rc = zrha_resource_get(rs, prop, place);
    return rc == ZRHA_ERR_PROP ? 1 : outcome(rc, "resource", prop);
}

// The other resource `other` of group `group`: 0 when it claims none of
// the ports at the shared addresses, -1 when it does (logged) or on failure.
int check_other(const zrds_sysdef_prop_t *sp, const std::vector<std::string> &shared, const char *other,
                const char *group)
{
    ResourceHandle rs;
    int rc = zrha_resource_open(other, group, rs.place());
    if (rc == ZRHA_ERR_RSRC)
        return 0; // removed meanwhile
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.", zrds_error_string(rc));
        return -1;
    }
    int scalable = 0;
    zrha_str_array_t *used = nullptr, *ports = nullptr;
    if ((rc = read_prop(rs.get(), "Scalable", &scalable)) != 0 || scalable != 1)
        return rc == 1 ? 0 : rc;
    if ((rc = read_prop(rs.get(), "Network_resources_used", &used)) != 0 ||
        (rc = read_prop(rs.get(), "Port_list", &ports)) != 0)
        return rc == 1 ? 0 : rc;
    for (const std::string &address : strings(used)) {
        bool mine = false;
        for (const std::string &s : shared)
            mine = mine || s == address;
        if (!mine)
            continue;
        for (const std::string &element : strings(ports)) {
            int proto = 0, port = 0;
            if (!port_of(element, proto, port))
                continue;
            for (uint32_t i = 0; i < sp->port_list->count; i++) {
                const zrds_port_entry_t &e = sp->port_entries[i];
                if (e.port != port || e.proto != proto)
                    continue;
                const char *text = sp->port_list->values[i] != nullptr ? sp->port_list->values[i] : "";
                zrds_syslog(LOG_ERR, "Port %s of Port_list is already used at shared address %s by scalable resource %s.",
                            text, address.c_str(), other);
                return -1;
            }
        }
    }
    return 0;
}

// One pass over every resource of the cluster but `self`.
int scan(const zrds_sysdef_prop_t *sp, const std::vector<std::string> &shared, const char *self)
{
    ClusterHandle cl;
    int rc = zrha_cluster_open(cl.place());
    zrha_str_array_t *groups = nullptr;
    if (rc == 0)
        rc = zrha_cluster_get(cl.get(), "Resourcegroupnames", &groups);
    if ((rc = outcome(rc, "cluster", "Resourcegroupnames")) != 0)
        return rc;
    for (const std::string &group : strings(groups)) {
        GroupHandle rg;
        zrha_str_array_t *members = nullptr;
        rc = zrha_resourcegroup_open(group.c_str(), rg.place());
        if (rc == ZRHA_ERR_RG)
            continue; // removed meanwhile
        if (rc == 0)
            rc = zrha_resourcegroup_get(rg.get(), "Resource_list", &members);
        if ((rc = outcome(rc, "resource group", "Resource_list")) != 0)
            return rc;
        for (const std::string &other : strings(members))
            if (other != self)
                if ((rc = check_other(sp, shared, other.c_str(), group.c_str())) != 0)
                    return rc;
    }
    return 0;
}

} // namespace

int zrds_check_shared_ports(const zrds_ptable_t *table)
{
    const zrds_sysdef_prop_t *sp = table != nullptr && table->r_info != nullptr ? table->r_info->sysdef : nullptr;
    if (sp == nullptr || sp->scalable != 1 || sp->port_list == nullptr || sp->port_entries == nullptr)
        return 0;
    std::vector<std::string> shared;
    if (shared_addresses(sp->network_resources_used, shared) != 0) {
        zrds_syslog(LOG_ERR, "Failed to check whether the resource is a network address resource.");
        return -1;
    }
    if (shared.empty())
        return 0;
    const char *self = table->r_name != nullptr ? table->r_name : "";
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        int rc = scan(sp, shared, self);
        if (rc != ZRDS_READ_AGAIN)
            return rc;
        zrds_syslog(LOG_INFO, "Retrying to retrieve the resource information.");
    }
    zrds_internal_error("The cluster's configuration kept changing while the ports of its shared addresses were read");
    return -1;
}
