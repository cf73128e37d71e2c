// sharedaddr_validate: the VALIDATE method. HostnameList as a logical
// hostname's VALIDATE checks it (at least one name, each a unicast IPv4
// address or resolving to one), and Node_addresses (proposed with -x, else
// as in the cluster) made of NODE=ADDRESS entries.
// Exit status: 0 valid, 1 not valid (the reason logged and on standard
// error), 2 usage.
#include "lb_rules.h"
#include "netaddr.h"

namespace {

int validate(const netaddr::Invocation &inv)
{
    if (int rc = netaddr::validate(inv); rc != netaddr::kExitOk)
        return rc;
    std::vector<std::string> list;
    std::map<std::string, in_addr> addrs;
    std::string why;
    if (!netaddr::ext_list(inv, "Node_addresses", list, why) || !sharedaddr::parse_node_addresses(list, addrs, why)) {
        netaddr::log_err(inv, why);
        return netaddr::kExitFailed;
    }
    return netaddr::kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kSharedAddress, "sharedaddr_validate", validate);
}
