// lhost_release ADDRESS...: removes each IPv4 address from the interface of
// this node that holds it, without the cluster store: what a node that
// fences itself runs (or has pmfd run when its dead-man switch expires), at
// a time when the store may not answer. A loopback address stays; an
// address that is not here is no failure.
// Exit status: 0 none of the addresses is left here, 1 one could not be
// removed (logged), 2 usage (not IPv4 addresses).
#include "netaddr.h"

int main(int argc, char **argv)
{
    return netaddr::release_main(argc, argv, netaddr::kLogicalHostname, "lhost_release", nullptr);
}
