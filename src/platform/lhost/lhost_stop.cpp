// lhost_stop: the STOP method. Removes every address of HostnameList that
// is on an interface of this node (a loopback address stays); an address
// that is not here is no failure (a STOP after a failed or partial START).
// Exit status: 0 none of the addresses is left here, 1 failed (logged), 2 usage.
#include "netaddr.h"

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kLogicalHostname, "lhost_stop", netaddr::unplumb);
}
