// lhost_start: the START method. Plumbs every address of HostnameList on
// the interface of this node whose network holds it (an address already
// there is kept; a loopback address needs nothing; one that another host
// answers for is not taken), then announces each with gratuitous ARP. When
// one cannot be plumbed, those this run added are removed again and START
// fails.
// Exit status: 0 every address is up here, 1 failed (logged), 2 usage.
#include "netaddr.h"

namespace {

int start(const netaddr::Invocation &inv) { return netaddr::plumb(inv, "LogicalHostname online."); }

} // namespace

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kLogicalHostname, "lhost_start", start);
}
