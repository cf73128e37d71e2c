// lhost_monitor_check: the MONITOR_CHECK method. This node can host the
// resource when every address of HostnameList resolves and lies on the
// network of one of its interfaces (up, not loopback), or is a loopback
// address.
// Exit status: 0 it can, 1 it cannot (the reason logged), 2 usage.
#include "netaddr.h"

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kLogicalHostname, "lhost_monitor_check", netaddr::can_host);
}
