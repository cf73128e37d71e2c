// lhost_validate: the VALIDATE method. The resource's host names (proposed
// with -x HostnameList=..., else as in the cluster) must be at least one,
// and every one must be a unicast IPv4 address or resolve to one.
// Exit status: 0 valid, 1 not valid (the reason logged and on standard
// error), 2 usage.
#include <vector>

#include "lhost.h"

namespace {

int validate(const lhost::Invocation &inv)
{
    std::vector<std::string> names;
    std::vector<in_addr> addrs;
    std::string why;
    if (!lhost::hostnames(inv, names, why)) {
        lhost::log_err(inv, why);
        return lhost::kExitFailed;
    }
    if (names.empty()) {
        lhost::log_err(inv, "HostnameList must name at least one host name or address");
        return lhost::kExitFailed;
    }
    if (!lhost::resolve_all(names, addrs, why)) {
        lhost::log_err(inv, why);
        return lhost::kExitFailed;
    }
    return lhost::kExitOk;
}

} // namespace

int main(int argc, char **argv) { return lhost::method_main(argc, argv, "lhost_validate", validate); }
