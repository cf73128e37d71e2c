// What the shared address's programs share; see sharedaddr.h.
#include "sharedaddr.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include "zr_api.h"
#include "zr_clock.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace sharedaddr {

// START registers the balancer under this tag and queries it by the same one, so both must come
// from here. Group g1 and resource web give "g1,web,0.lb".
std::string lb_tag(const netaddr::Invocation &inv) { return inv.group + "," + inv.resource + ",0.lb"; }

// Failures are cached like answers, and a failed repeat replaces an earlier good address. A name
// asked at 1000 ms is served from the cache until 30999 and looked up again at 31000. When false
// is returned, out has been overwritten with a zero address.
bool CachedResolver::operator()(const std::string &name, in_addr &out)
{
    int64_t now = zr::mono_ms();
    auto it = cache_.find(name);
    if (it == cache_.end() || now - it->second.at >= kResolveMs) {
        Entry e;
        e.at = now;
        struct addrinfo hints {};
        // IPv4 only, which is what makes the cast of ai_addr to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
            e.ok = true;
            e.addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        }
        if (res != nullptr)
            freeaddrinfo(res);
        it = cache_.insert_or_assign(name, e).first;
    }
    out = it->second.addr;
    return it->second.ok;
}

bool rules(const netaddr::Invocation &inv, std::unique_ptr<zr::Store> &s, CachedResolver &resolve,
             Snapshot &snap, std::string &text, std::string &why)
{
    // The caller keeps s between calls, so the balancer's frequent polls reuse one open store.
    if (s == nullptr) {
        if (int rc = zr::open_store(false, s, why); rc != 0) {
            s.reset();
            why = "cannot open the cluster store: " + why;
            return false;
        }
    }
    // Wrapped by reference: a std::function made from resolve itself would hold a copy, and what
    // it cached would be lost after this call.
    NodeResolver r = [&](const std::string &name, in_addr &out) { return resolve(name, out); };
    if (int rc = read_snapshot(*s, inv.resource, zr::wall_ms(), r, snap); rc != 0) {
        // The store's own error text is taken before the reset below destroys the store.
        why = std::string("cannot read the cluster store: ") + zrha_strerror(rc) +
              (s->last_error().empty() ? "" : " (" + s->last_error() + ")");
        if (rc == ZRHA_ERR_CLUSTER)
            s.reset(); // opened again at the next try
        return false;
    }
    if (!snap.direct) {
        text = ruleset(table_name(inv.resource), snap.shared, snap.services);
        return true;
    }
    // Direct return rules name the interface of each address, so an address without a usable one
    // becomes a fault and the rest are still balanced.
    std::vector<SharedOn> on;
    for (in_addr a : snap.shared) {
        netaddr::Placement p = netaddr::place(a);
        if (p.present && plain_device(p.ifname))
            on.push_back({a, p.ifname});
        else
            snap.faults.push_back("shared address " + netaddr::text(a) + " is on no interface of this node (" +
                                  (p.present ? "\"" + p.ifname + "\" cannot be named in the rules" : "not plumbed") +
                                  "): it is not balanced");
    }
    std::string here;
    zr::local_node(here);
    text = direct_ruleset(table_name(inv.resource), on, snap.services, here);
    return true;
}

// Stops at the first interface that fails; those switched on before it stay on.
bool enable_forwarding(const netaddr::Invocation &inv, std::string &why)
{
    std::vector<in_addr> addrs;
    if (!netaddr::addresses(inv, addrs, why))
        return false;
    for (in_addr a : addrs) {
        if (netaddr::is_loopback(a))
            continue;
        netaddr::Placement p = netaddr::place(a);
        // No interface is known for this address, so there is nothing to switch; this does not
        // count as a failure.
        if (p.ifname.empty())
            continue;
        std::string path = "/proc/sys/net/ipv4/conf/" + p.ifname + "/forwarding";
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // Both bytes must be taken; a failed open, a refused write and a short one all end in the
        // same error.
        bool ok = fd >= 0 && write(fd, "1\n", 2) == 2;
        if (fd >= 0)
            close(fd);
        if (!ok) {
            why = "cannot turn on forwarding on " + p.ifname + " (" + path + ")";
            return false;
        }
    }
    return true;
}

} // namespace sharedaddr
