// lhost_release ADDRESS...: removes each IPv4 address from the interface of
// this node that holds it, without the cluster store: what a node that
// fences itself runs (or has pmfd run when its dead-man switch expires), at
// a time when the store may not answer. A loopback address stays; an
// address that is not here is no failure.
// Exit status: 0 none of the addresses is left here, 1 one could not be
// removed (logged), 2 usage (not IPv4 addresses).
#include <arpa/inet.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lhost.h"

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(argc < 2 ? stderr : stdout, "usage: lhost_release ADDRESS...\n");
        return argc < 2 ? lhost::kExitUsage : lhost::kExitOk;
    }
    std::vector<in_addr> addrs;
    for (int i = 1; i < argc; ++i) {
        in_addr a {};
        if (inet_pton(AF_INET, argv[i], &a) != 1) {
            fprintf(stderr, "lhost_release: not an IPv4 address: %s\n", argv[i]);
            return lhost::kExitUsage;
        }
        addrs.push_back(a);
    }
    lhost::open_log("lhost_release");
    int status = lhost::kExitOk;
    for (in_addr a : addrs) {
        if (lhost::is_loopback(a))
            continue;
        lhost::Placement p = lhost::place(a);
        if (!p.present)
            continue;
        std::string why;
        if (!lhost::ip_addr("del", a, p.prefix, p.ifname, why)) {
            syslog(LOG_ERR, "fencing: cannot remove %s from %s: %s", lhost::text(a).c_str(), p.ifname.c_str(),
                   why.c_str());
            fprintf(stderr, "lhost_release: %s\n", why.c_str());
            status = lhost::kExitFailed;
            continue;
        }
        syslog(LOG_NOTICE, "fencing: %s is down on %s", lhost::text(a).c_str(), p.ifname.c_str());
    }
    return status;
}
