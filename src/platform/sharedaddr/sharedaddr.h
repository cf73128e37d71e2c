// sharedaddr.h - the shared address type ORNX.sharedaddr: a network
// address resource (HostnameList) online on one node, moving like a
// logical hostname (netaddr.h), whose node spreads the connections to the
// ports of the scalable resources that use it over the nodes where they
// are online (lb_rules.h, lb_store.h). While the address is online here,
// its load balancer sharedaddr_lb runs under pmfd (tag
// "GROUP,RESOURCE,0.lb") and keeps the table inet zrcluster_<resource>
// current with the store.
#ifndef SHAREDADDR_H
#define SHAREDADDR_H

#include <memory>
#include <string>

#include "lb_store.h"
#include "netaddr.h"
#include "zr_store.h"

namespace sharedaddr {

// The load balancer's pmfd tag.
std::string lb_tag(const netaddr::Invocation &inv);

// Resolves a node's (or host's) name to IPv4, each name at most every
// kResolveMs (a name that does not resolve is asked again after that too).
class CachedResolver {
public:
    static constexpr int64_t kResolveMs = 30 * 1000;
    bool operator()(const std::string &name, in_addr &out);

private:
    struct Entry {
        bool ok = false;
        in_addr addr {};
        int64_t at = 0;
    };
    std::map<std::string, Entry> cache_;
};

// Reads the snapshot for the resource (opening the store into s when it is
// not open) and makes its rules: text, the transaction for nft_apply.
// false with why when the store cannot be read (s is dropped when it
// cannot be reached, to be opened again).
bool rules(const netaddr::Invocation &inv, std::unique_ptr<zr::Store> &s, CachedResolver &resolve,
             Snapshot &snap, std::string &text, std::string &why);

// Turns on forwarding (net.ipv4.conf.IF.forwarding) on the interfaces that
// hold the resource's addresses, so that the connections DNATed here go on
// to the other nodes. false with why when one cannot be.
bool enable_forwarding(const netaddr::Invocation &inv, std::string &why);

} // namespace sharedaddr

#endif // SHAREDADDR_H
