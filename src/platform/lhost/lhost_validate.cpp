// lhost_validate: the VALIDATE method. The resource's host names (proposed
// with -x HostnameList=..., else as in the cluster) must be at least one,
// and every one must be a unicast IPv4 address or resolve to one.
// Exit status: 0 valid, 1 not valid (the reason logged and on standard
// error), 2 usage.
#include "netaddr.h"

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kLogicalHostname, "lhost_validate", netaddr::validate);
}
