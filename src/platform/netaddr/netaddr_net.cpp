// This node's interfaces: where an address goes, and plumbing it with ip.
#include "netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "zr_child.h"

namespace netaddr {

namespace {

// How long one ip command may take; it ends at once unless the kernel is stuck.
constexpr int kIpTimeoutMs = 10 * 1000;

} // namespace

// The fixed directories are tried in this order and PATH is not consulted, so the caller's
// environment does not decide which program runs.
std::string system_program(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

Placement place(in_addr addr)
{
    // Returned as it stands when the list cannot be read or no interface matches.
    Placement best;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return best;
    uint32_t a = ntohl(addr.s_addr);
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        // The family must be checked before the casts below, which read both sockaddrs as IPv4.
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        // An address held only by a loopback or downed interface therefore counts as not placed.
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        uint32_t own = ntohl(reinterpret_cast<struct sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<struct sockaddr_in *>(it->ifa_netmask)->sin_addr.s_addr);
        if (own == a) {
            // Holding the address itself beats sharing its subnet, so this replaces an earlier
            // subnet match and ends the search. The prefix is the number of one bits in the mask:
            // 0xffffff00 gives 24.
            best = {it->ifa_name, std::popcount(mask), true};
            break;
        }
        // The first interface on the same subnet is kept, but the loop goes on because a later one
        // may hold the address itself.
        if (best.ifname.empty() && mask != 0xffffffffu && (own & mask) == (a & mask))
            best = {it->ifa_name, std::popcount(mask), false};
    }
    freeifaddrs(list);
    return best;
}

bool ip_addr(const char *verb, in_addr addr, int prefix, const std::string &ifname, std::string &why)
{
    std::string ip = system_program("ip");
    if (ip.empty()) {
        why = "the ip command is not installed";
        return false;
    }
    std::string cidr = text(addr) + "/" + std::to_string(prefix);
    zr::ChildSpec job;
    // Arguments go to ip one by one: no shell sees the cluster's values.
    job.argv = {ip, "addr", verb, cidr, "dev", ifname};
    job.timeout_ms = kIpTimeoutMs;
    job.out = zr::Stream::Null;
    job.max_output = 4096;
    zr::ChildResult res = zr::run_child(job);
    // Only a normal exit with status 0 counts as success; why is left untouched then.
    if (res.end == zr::ChildEnd::Exited && res.code == 0)
        return true;
    std::string out = res.output;
    if (res.end == zr::ChildEnd::NotRun && res.exec_errno != 0)
        out = "cannot run " + ip + ": " + strerror(res.exec_errno);
    else if (res.end == zr::ChildEnd::TimedOut)
        out = "no answer within " + std::to_string(kIpTimeoutMs / 1000) + " s";
    // Trailing newlines and blanks would otherwise end up inside the caller's message.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    why = std::string("ip addr ") + verb + " " + cidr + " dev " + ifname + " failed" + (out.empty() ? "" : ": " + out);
    return false;
}

} // namespace netaddr
