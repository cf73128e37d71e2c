// lhost_start: the START method. Plumbs every address of HostnameList on
// the interface of this node whose network holds it (an address already
// there is kept; a loopback address needs nothing; one that another host
// answers for is not taken), then announces each with gratuitous ARP. When
// one cannot be plumbed, those this run added are removed again and START
// fails.
// Exit status: 0 every address is up here, 1 failed (logged), 2 usage.
#include <unistd.h>

#include <climits>
#include <vector>

#include "lhost.h"
#include "zrha.h"

namespace {

std::string node_name()
{
    char buf[HOST_NAME_MAX + 1] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

struct Added {
    in_addr addr;
    lhost::Placement where;
};

void roll_back(const lhost::Invocation &inv, const std::vector<Added> &added)
{
    for (const auto &a : added) {
        std::string why;
        if (!lhost::ip_addr("del", a.addr, a.where.prefix, a.where.ifname, why))
            lhost::log_err(inv, why);
    }
}

int start(const lhost::Invocation &inv)
{
    std::vector<std::string> names;
    std::vector<in_addr> addrs;
    std::string why;
    if (!lhost::hostnames(inv, names, why) || !lhost::resolve_all(names, addrs, why)) {
        lhost::log_err(inv, why);
        return lhost::kExitFailed;
    }
    std::vector<Added> added;
    std::vector<Added> up;
    for (const auto &a : addrs) {
        if (lhost::is_loopback(a)) {
            lhost::log_info(inv, lhost::text(a) + " is the loopback address of node " + node_name());
            continue;
        }
        lhost::Placement p = lhost::place(a);
        if (p.ifname.empty()) {
            lhost::log_err(inv, "no interface of node " + node_name() + " is on the network of " + lhost::text(a));
            roll_back(inv, added);
            return lhost::kExitFailed;
        }
        if (!p.present) {
            std::string holder;
            why.clear();
            if (lhost::held_elsewhere(a, p.ifname, holder, why)) {
                lhost::log_err(inv, lhost::text(a) + " is in use on the network of " + p.ifname + " (at " + holder +
                                        "): not taken on node " + node_name());
                roll_back(inv, added);
                return lhost::kExitFailed;
            }
            if (!why.empty())
                lhost::log_err(inv, why + "; " + lhost::text(a) + " is taken unchecked");
            if (!lhost::ip_addr("add", a, p.prefix, p.ifname, why)) {
                lhost::log_err(inv, why);
                roll_back(inv, added);
                return lhost::kExitFailed;
            }
            added.push_back({a, p});
        }
        up.push_back({a, p});
    }
    for (const auto &a : up) {
        if (!lhost::announce(a.addr, a.where.ifname, why))
            lhost::log_err(inv, why); // the address is up all the same
        lhost::log_info(inv, lhost::text(a.addr) + "/" + std::to_string(a.where.prefix) + " is up on " +
                                 a.where.ifname + " of node " + node_name());
    }
    zrha_resource_setstatus(inv.resource.c_str(), inv.group.c_str(), ZRHA_RSTATUS_OK, "LogicalHostname online.");
    return lhost::kExitOk;
}

} // namespace

int main(int argc, char **argv) { return lhost::method_main(argc, argv, "lhost_start", start); }
