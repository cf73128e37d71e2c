// lhost_monitor_check: the MONITOR_CHECK method. This node can host the
// resource when every address of HostnameList resolves and lies on the
// network of one of its interfaces (up, not loopback), or is a loopback
// address.
// Exit status: 0 it can, 1 it cannot (the reason logged), 2 usage.
#include <vector>

#include "lhost.h"

namespace {

int check(const lhost::Invocation &inv)
{
    std::vector<std::string> names;
    std::vector<in_addr> addrs;
    std::string why;
    if (!lhost::hostnames(inv, names, why) || !lhost::resolve_all(names, addrs, why)) {
        lhost::log_err(inv, why);
        return lhost::kExitFailed;
    }
    for (const auto &a : addrs)
        if (!lhost::is_loopback(a) && lhost::place(a).ifname.empty()) {
            lhost::log_err(inv, "no interface of this node is on the network of " + lhost::text(a));
            return lhost::kExitFailed;
        }
    return lhost::kExitOk;
}

} // namespace

int main(int argc, char **argv) { return lhost::method_main(argc, argv, "lhost_monitor_check", check); }
