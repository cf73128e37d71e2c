// sharedaddr_monitor_check: the MONITOR_CHECK method, as a logical
// hostname's: this node can hold the shared address when every address of
// HostnameList lies on the network of one of its interfaces (or is a
// loopback address).
// Exit status: 0 it can, 1 it cannot (the reason logged), 2 usage.
#include "netaddr.h"

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kSharedAddress, "sharedaddr_monitor_check", netaddr::can_host);
}
