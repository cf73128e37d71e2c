// sharedaddr_release ADDRESS...: what a node that fences itself runs (or
// has pmfd run when its dead-man switch expires), without the cluster
// store: each IPv4 address removed from the interface that holds it, as
// lhost_release does, and then every load balancing table inet
// zrcluster_* of this node.
// Exit status: 0 none of the addresses and tables is left here, 1 one
// could not be removed (logged), 2 usage (not IPv4 addresses).
#include <syslog.h>

#include <cstdio>

#include "lb_nft.h"
#include "netaddr.h"

namespace {

int drop_tables()
{
    std::string why;
    if (sharedaddr::nft_drop_all(why))
        return netaddr::kExitOk;
    syslog(LOG_ERR, "fencing: cannot remove the load balancing tables: %s", why.c_str());
    fprintf(stderr, "sharedaddr_release: %s\n", why.c_str());
    return netaddr::kExitFailed;
}

} // namespace

int main(int argc, char **argv)
{
    return netaddr::release_main(argc, argv, netaddr::kSharedAddress, "sharedaddr_release", drop_tables);
}
