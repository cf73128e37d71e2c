// This node's interfaces: where an address goes, and plumbing it with ip.
#include "lhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace lhost {

namespace {

// The ip command: the first of the usual places that exists.
const char *ip_path()
{
    // X_OK asks for execute permission, so a file that is there but cannot be run is passed over
    // for the next path.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

} // namespace

// A failed getifaddrs gives the same empty result as no matching interface, so a caller cannot
// tell the two apart.
Placement place(in_addr addr)
{
    Placement best;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return best;
    uint32_t a = ntohl(addr.s_addr);
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        // An entry may come without an address or netmask, so the null tests must precede the
        // family test.
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        uint32_t own = ntohl(reinterpret_cast<struct sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<struct sockaddr_in *>(it->ifa_netmask)->sin_addr.s_addr);
        // The exact holder replaces a network match found earlier and ends the search.
        if (own == a) {
            best = {it->ifa_name, std::popcount(mask), true};
            break;
        }
        if (best.ifname.empty() && mask != 0xffffffffu && (own & mask) == (a & mask))
            best = {it->ifa_name, std::popcount(mask), false};
    }
    freeifaddrs(list);
    return best;
}

bool ip_addr(const char *verb, in_addr addr, int prefix, const std::string &ifname, std::string &why)
{
    const char *ip = ip_path();
    if (ip == nullptr) {
        why = "the ip command is not installed";
        return false;
    }
    std::string cidr = text(addr) + "/" + std::to_string(prefix);
    int err[2];
    // O_CLOEXEC closes both pipe ends at exec; the copy dup2 puts on descriptor 2 lacks the flag
    // and stays open for ip's errors.
    if (pipe2(err, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + strerror(errno);
        close(err[0]);
        close(err[1]);
        return false;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err[1], 2);
        // Arguments go to ip one by one: no shell sees the cluster's values.
        execl(ip, ip, "addr", verb, cidr.c_str(), "dev", ifname.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. The text goes down the pipe, so the parent reports it
        // like an error of ip; _exit leaves the parent's copied stdio buffers unflushed.
        dprintf(2, "cannot run %s: %s", ip, strerror(errno));
        _exit(127);
    }
    // Without this close the parent would hold a write end itself and read would never see the end
    // of the pipe.
    close(err[1]);
    // Text past the limit is still read and dropped, so a talkative child cannot block on a full
    // pipe.
    std::string out;
    char buf[512];
    ssize_t n;
    // Bounded by ip's end: the pipe closes when it exits.
    while ((n = read(err[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out.size() < 4096)
            out.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    why = std::string("ip addr ") + verb + " " + cidr + " dev " + ifname + " failed" + (out.empty() ? "" : ": " + out);
    return false;
}

} // namespace lhost
