// zrds_net_shared.cpp - a scalable resource's ports at its shared
// addresses: the node of a shared address sends the connections to one
// port to the nodes of one resource only, so two scalable resources that
// use the same shared address may not list the same port and protocol;
// and the shared addresses with direct return, which each primary takes
// on its loopback interface.
#include "zrds_net_addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zr_api.h"
#include "zr_child.h"
#include "zr_paths.h"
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

// One pass over every resource of the cluster but `self`: fn(other,
// group) for each, until one returns other than 0.
template <typename Fn> int each_other(const char *self, Fn fn)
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
                if ((rc = fn(other.c_str(), group.c_str())) != 0)
                    return rc;
    }
    return 0;
}

int scan(const zrds_sysdef_prop_t *sp, const std::vector<std::string> &shared, const char *self)
{
    return each_other(self, [&](const char *other, const char *group) { return check_other(sp, shared, other, group); });
}

} // namespace

int zrds_check_shared_ports(const zrds_ptable_t *table)
{
    const zrds_sysdef_prop_t *sp = table != nullptr && table->r_info != nullptr ? table->r_info->sysdef : nullptr;
    if (sp == nullptr || sp->scalable != 1 || sp->port_list == nullptr || sp->port_entries == nullptr)
        return 0;
    zr::SharedReads burst; // the other resources' reads in one transaction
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

namespace {

// The ARP settings of a node that holds addresses on its loopback which
// other hosts hold on the network: it answers ARP only for the addresses
// of the interface asked on, and names an address of the interface it
// asks from, so that it never claims a shared address on the network.
const char *const kArpSettings[][2] = {
    {"/proc/sys/net/ipv4/conf/all/arp_ignore", "1\n"},
    {"/proc/sys/net/ipv4/conf/all/arp_announce", "2\n"},
};

bool write_setting(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, value, strlen(value));
    bool ok = close(fd) == 0 && n == static_cast<ssize_t>(strlen(value));
    return ok;
}

// Whether a loopback interface holds the address (network byte order).
bool on_loopback(uint32_t ip)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *it = list; it != nullptr && !found; it = it->ifa_next)
        found = it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET &&
                (it->ifa_flags & IFF_LOOPBACK) != 0 &&
                reinterpret_cast<struct sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr == ip;
    freeifaddrs(list);
    return found;
}

// Runs "ip addr VERB A/32 dev lo": "" when done, else why not.
std::string ip_on_loopback(const char *verb, const char *text)
{
    const char *ip_cmd = nullptr;
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (ip_cmd == nullptr && access(path, X_OK) == 0)
            ip_cmd = path;
    if (ip_cmd == nullptr)
        return "the ip command is not installed";
    zr::ChildSpec job;
    job.argv = {ip_cmd, "addr", verb, std::string(text) + "/32", "dev", "lo"};
    job.timeout_ms = 10000;
    zr::ChildResult res = zr::run_child(job);
    if (res.end == zr::ChildEnd::Exited && res.code == 0)
        return "";
    while (!res.output.empty() && res.output.back() == '\n')
        res.output.pop_back();
    return res.output.empty() ? std::string("ip addr ") + verb + " failed" : res.output;
}

std::string dotted(uint32_t ip)
{
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a {};
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Puts the address on the loopback interface "lo", the ARP settings first.
int take_on_loopback(const char *shared, uint32_t ip)
{
    std::string text = dotted(ip);
    if (on_loopback(ip))
        return 0;
    for (const auto &setting : kArpSettings)
        if (!write_setting(setting[0], setting[1])) {
            zrds_syslog(LOG_ERR, "Failed to take shared address %s of %s on the loopback interface: cannot write %s.",
                        text.c_str(), shared, setting[0]);
            return -1;
        }
    std::string why = ip_on_loopback("add", text.c_str());
    if (!why.empty() && !on_loopback(ip)) {
        zrds_syslog(LOG_ERR, "Failed to take shared address %s of %s on the loopback interface: %s.", text.c_str(),
                    shared, why.c_str());
        return -1;
    }
    zrds_syslog(LOG_INFO, "Shared address %s of %s is on the loopback interface for its direct return.",
                text.c_str(), shared);
    return 0;
}

// Takes the address off the loopback interface, when it is there; but
// leaves it for `kept_for`, another scalable resource of this node that
// uses it, when one is named.
int drop_from_loopback(const char *shared, uint32_t ip, const std::string &kept_for)
{
    std::string text = dotted(ip);
    if (!on_loopback(ip))
        return 0;
    if (!kept_for.empty()) {
        zrds_syslog(LOG_INFO, "Shared address %s of %s stays on the loopback interface for scalable resource %s.",
                    text.c_str(), shared, kept_for.c_str());
        return 0;
    }
    std::string why = ip_on_loopback("del", text.c_str());
    if (!why.empty() && on_loopback(ip)) {
        zrds_syslog(LOG_ERR, "Failed to take shared address %s of %s off the loopback interface: %s.", text.c_str(),
                    shared, why.c_str());
        return -1;
    }
    zrds_syslog(LOG_INFO, "Shared address %s of %s is off the loopback interface.", text.c_str(), shared);
    return 0;
}

// take: the shared address resource's addresses on the loopback
// interface when its Direct_return is TRUE; else off it, whatever its
// Direct_return now, unless kept_for names another resource that uses
// them here. 0, ZRDS_READ_AGAIN, or -1 (logged).
int on_loopback_one(const char *name, bool take, const std::string &kept_for)
{
    ResourceHandle rs;
    int rc = zrha_resource_open(name, nullptr, rs.place());
    if (rc == ZRHA_ERR_SEQID)
        return ZRDS_READ_AGAIN;
    if (rc != 0)
        return outcome(rc, "resource", "Direct_return");
    if (take) {
        zrha_extprop_value_t *value = nullptr;
        rc = zrha_resource_get(rs.get(), "Extension", "Direct_return", &value);
        if (rc == ZRHA_ERR_PROP)
            return 0; // a shared address type without direct return
        if ((rc = outcome(rc, "resource", "Direct_return")) != 0)
            return rc;
        if (value == nullptr || value->prop_type != ZRHA_PTYPE_BOOLEAN || value->val.val_boolean != 1)
            return 0;
    }
    zrds_net_resource_t res {};
    if ((rc = zrds_get_ipaddrs_from_r(rs.get(), &res)) != 0)
        return rc;
    int result = 0;
    for (int i = 0; i < res.num_ip; i++)
        if ((take ? take_on_loopback(name, res.ips[i]) : drop_from_loopback(name, res.ips[i], kept_for)) != 0)
            result = -1;
    free(res.ips);
    return result;
}

} // namespace

namespace {

// Whether the other resource is a scalable one that uses the shared
// address and may serve on this node now (its state here neither OFFLINE,
// STOPPING nor START_FAILED): then it needs the address on the loopback.
// 0 (holder set to it when it does), ZRDS_READ_AGAIN, or -1 (logged).
int holds_here(const char *other, const char *group, const std::string &shared, std::string &holder)
{
    ResourceHandle rs;
    int rc = zrha_resource_open(other, group, rs.place());
    if (rc == ZRHA_ERR_RSRC)
        return 0; // removed meanwhile
    if (rc != 0)
        return outcome(rc, "resource", "Resource_state");
    int scalable = 0, state = ZRHA_RSTATE_OFFLINE;
    zrha_str_array_t *used = nullptr;
    if ((rc = read_prop(rs.get(), "Scalable", &scalable)) != 0 || scalable != 1 ||
        (rc = read_prop(rs.get(), "Network_resources_used", &used)) != 0)
        return rc == 1 ? 0 : rc;
    bool uses = false;
    for (const std::string &address : strings(used))
        uses = uses || address == shared;
    if (!uses)
        return 0;
    if ((rc = outcome(zrha_resource_get(rs.get(), "Resource_state", &state), "resource", "Resource_state")) != 0)
        return rc;
    if (state != ZRHA_RSTATE_OFFLINE && state != ZRHA_RSTATE_STOPPING && state != ZRHA_RSTATE_START_FAILED)
        holder = other;
    return 0;
}

// The first other scalable resource (but self) that holds the shared
// address on this node (holds_here), "" when none does.
int held_by_other(const std::string &shared, const char *self, std::string &holder)
{
    holder.clear();
    int rc = ZRDS_READ_AGAIN;
    for (int attempt = 0; attempt < kReadAttempts && rc == ZRDS_READ_AGAIN; attempt++) {
        holder.clear();
        rc = each_other(self, [&](const char *other, const char *group) {
            int e = holds_here(other, group, shared, holder);
            return e == 0 && !holder.empty() ? 1 : e; // 1: found, the pass ends
        });
    }
    if (rc == ZRDS_READ_AGAIN)
        zrds_internal_error("The configuration kept changing while the users of a shared address were read");
    return rc == 1 ? 0 : rc;
}

// Held while a START or STOP of this node changes the shared addresses on
// its loopback, so that a STOP that finds no other resource using an
// address and takes it off, and a START that finds it there and leaves it,
// do not cross. Without its file the change goes unguarded.
class LoopbackLock {
public:
    LoopbackLock() : fd_(open((zr::run_dir() + "/loopback-addresses.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        for (int i = 0; fd_ >= 0 && i < 100 && flock(fd_, LOCK_EX) != 0 && errno == EINTR; i++) {
        }
    }
    ~LoopbackLock()
    {
        if (fd_ >= 0)
            close(fd_); // ends the lock
    }
    LoopbackLock(const LoopbackLock &) = delete;
    LoopbackLock &operator=(const LoopbackLock &) = delete;

private:
    int fd_;
};

int on_loopback_all(const zrds_ptable_t *table, bool take)
{
    const zrds_sysdef_prop_t *sp = table != nullptr && table->r_info != nullptr ? table->r_info->sysdef : nullptr;
    if (sp == nullptr || sp->scalable != 1)
        return 0;
    zr::SharedReads burst; // the other resources' reads in one transaction
    std::vector<std::string> shared;
    if (shared_addresses(sp->network_resources_used, shared) != 0) {
        zrds_syslog(LOG_ERR, "Failed to check whether the resource is a network address resource.");
        return -1;
    }
    LoopbackLock lock;
    int result = 0;
    const char *self = table->r_name != nullptr ? table->r_name : "";
    for (const std::string &name : shared) {
        // Another scalable resource that serves here through the same
        // address keeps it on the loopback; a read that fails keeps it too.
        std::string kept_for;
        if (!take && held_by_other(name, self, kept_for) != 0) {
            zrds_syslog(LOG_ERR, "Failed to read whether another resource uses shared address %s: it stays.",
                        name.c_str());
            result = -1;
            continue;
        }
        int rc = ZRDS_READ_AGAIN;
        for (int attempt = 0; attempt < kReadAttempts && rc == ZRDS_READ_AGAIN; attempt++)
            rc = on_loopback_one(name.c_str(), take, kept_for);
        if (rc == ZRDS_READ_AGAIN)
            zrds_internal_error("The configuration of a shared address kept changing while it was read");
        if (rc != 0)
            result = -1;
    }
    return result;
}

} // namespace

int zrds_accept_shared_addresses(const zrds_ptable_t *table) { return on_loopback_all(table, true); }

int zrds_release_shared_addresses(const zrds_ptable_t *table) { return on_loopback_all(table, false); }
