// lhost_stop: the STOP method. Removes every address of HostnameList that
// is on an interface of this node (a loopback address stays); an address
// that is not here is no failure (a STOP after a failed or partial START).
// Exit status: 0 none of the addresses is left here, 1 failed (logged), 2 usage.
#include <vector>

#include "lhost.h"

namespace {

int stop(const lhost::Invocation &inv)
{
    std::vector<std::string> names;
    std::string why;
    if (!lhost::hostnames(inv, names, why)) {
        lhost::log_err(inv, why);
        return lhost::kExitFailed;
    }
    int status = lhost::kExitOk;
    for (const auto &n : names) {
        in_addr a {};
        if (!lhost::resolve(n, a, why)) {
            lhost::log_err(inv, why + "; not looked for on this node");
            continue;
        }
        if (lhost::is_loopback(a))
            continue; // never plumbed, never removed
        lhost::Placement p = lhost::place(a);
        if (!p.present)
            continue;
        if (!lhost::ip_addr("del", a, p.prefix, p.ifname, why)) {
            lhost::log_err(inv, why);
            status = lhost::kExitFailed;
            continue;
        }
        lhost::log_info(inv, lhost::text(a) + " is down on " + p.ifname);
    }
    return status;
}

} // namespace

int main(int argc, char **argv) { return lhost::method_main(argc, argv, "lhost_stop", stop); }
