// This node's interfaces: where an address goes, plumbing it with ip, and
// announcing it with gratuitous ARP.
#include "lhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <linux/if_packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace lhost {

namespace {

// Closes a descriptor when it goes out of scope, keeping errno.
struct ScopedFd {
    int fd;
    explicit ScopedFd(int f) : fd(f) {}
    ~ScopedFd()
    {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
};

// The ip command: the first of the usual places that exists.
const char *ip_path()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// One gratuitous ARP packet: sender and target protocol address both the
// announced one, as a request (op 1) or a reply (op 2).
struct ArpPacket {
    arphdr hdr;
    unsigned char sha[ETH_ALEN];
    unsigned char spa[4];
    unsigned char tha[ETH_ALEN];
    unsigned char tpa[4];
} __attribute__((packed));

} // namespace

Placement place(in_addr addr)
{
    Placement best;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return best;
    uint32_t a = ntohl(addr.s_addr);
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        uint32_t own = ntohl(reinterpret_cast<struct sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<struct sockaddr_in *>(it->ifa_netmask)->sin_addr.s_addr);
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
        dprintf(2, "cannot run %s: %s", ip, strerror(errno));
        _exit(127);
    }
    close(err[1]);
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

bool announce(in_addr addr, const std::string &ifname, std::string &why)
{
    ScopedFd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (fd.fd < 0) {
        why = std::string("cannot open a packet socket: ") + strerror(errno);
        return false;
    }
    struct ifreq ifr {};
    if (ifname.size() >= sizeof ifr.ifr_name) {
        why = "interface name " + ifname + " is too long";
        return false;
    }
    memcpy(ifr.ifr_name, ifname.c_str(), ifname.size() + 1);
    if (ioctl(fd.fd, SIOCGIFHWADDR, &ifr) != 0) {
        why = "cannot read the hardware address of " + ifname + ": " + strerror(errno);
        return false;
    }
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return true; // no ARP on this kind of link: nothing to announce
    struct sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    for (unsigned short op : {ARPOP_REQUEST, ARPOP_REPLY}) {
        ArpPacket p {};
        p.hdr.ar_hrd = htons(ARPHRD_ETHER);
        p.hdr.ar_pro = htons(ETH_P_IP);
        p.hdr.ar_hln = ETH_ALEN;
        p.hdr.ar_pln = 4;
        p.hdr.ar_op = htons(op);
        memcpy(p.sha, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
        memcpy(p.spa, &addr.s_addr, 4);
        memcpy(p.tpa, &addr.s_addr, 4);
        if (op == ARPOP_REPLY)
            memcpy(p.tha, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
        if (sendto(fd.fd, &p, sizeof p, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) {
            why = "cannot announce " + text(addr) + " on " + ifname + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace lhost
