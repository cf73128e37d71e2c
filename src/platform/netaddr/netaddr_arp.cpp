// ARP on this node's interface: whether another host answers for an
// address (a probe from 0.0.0.0, as a host does before it takes an
// address), and the gratuitous announcement once it is here.
#include "netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zr_clock.h"

namespace netaddr {

namespace {

// A packet socket for ARP on one interface, with the interface's index
// and hardware address; closed at the end of the scope.
struct ArpSocket {
    int fd = -1;
    int ifindex = 0;
    unsigned char mac[ETH_ALEN] = {};
    bool ether = true; // false: a link without ARP

    ~ArpSocket()
    {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    bool open(const std::string &ifname, std::string &why)
    {
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
        if (fd < 0) {
            why = std::string("cannot open a packet socket: ") + strerror(errno);
            return false;
        }
        struct ifreq ifr {};
        if (ifname.size() >= sizeof ifr.ifr_name) {
            why = "interface name " + ifname + " is too long";
            return false;
        }
        memcpy(ifr.ifr_name, ifname.c_str(), ifname.size() + 1);
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
            why = "cannot read the hardware address of " + ifname + ": " + strerror(errno);
            return false;
        }
        ether = ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER;
        memcpy(mac, ifr.ifr_hwaddr.sa_data, ETH_ALEN);
        ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        struct sockaddr_ll at {};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ARP);
        at.sll_ifindex = ifindex;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) {
            why = "cannot listen for ARP on " + ifname + ": " + strerror(errno);
            return false;
        }
        return true;
    }
};

struct ArpPacket {
    arphdr hdr;
    unsigned char sha[ETH_ALEN];
    unsigned char spa[4];
    unsigned char tha[ETH_ALEN];
    unsigned char tpa[4];
} __attribute__((packed));

bool send_arp(const ArpSocket &s, unsigned short op, uint32_t sender, uint32_t target, const unsigned char *tha,
              std::string &why)
{
    ArpPacket p {};
    p.hdr.ar_hrd = htons(ARPHRD_ETHER);
    p.hdr.ar_pro = htons(ETH_P_IP);
    p.hdr.ar_hln = ETH_ALEN;
    p.hdr.ar_pln = 4;
    p.hdr.ar_op = htons(op);
    memcpy(p.sha, s.mac, ETH_ALEN);
    memcpy(p.spa, &sender, 4);
    memcpy(p.tpa, &target, 4);
    if (tha != nullptr)
        memcpy(p.tha, tha, ETH_ALEN);
    struct sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = s.ifindex;
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    if (sendto(s.fd, &p, sizeof p, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) {
        why = std::string("cannot send ARP: ") + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool held_elsewhere(in_addr addr, const std::string &ifname, std::string &holder, std::string &why)
{
    holder.clear();
    ArpSocket s;
    if (!s.open(ifname, why))
        return false;
    if (!s.ether)
        return false;
    int64_t deadline = zr::mono_ms() + kProbeMs;
    int sent = 0;
    // Bounded by the deadline: every wait is at most what is left of it.
    for (;;) {
        int64_t now = zr::mono_ms();
        if (now >= deadline)
            return false;
        // Two probes, the second half way, in case the first is lost.
        if (sent < 2 && now >= deadline - kProbeMs + sent * (kProbeMs / 2)) {
            if (!send_arp(s, ARPOP_REQUEST, 0, addr.s_addr, nullptr, why))
                return false;
            ++sent;
        }
        int64_t next = sent < 2 ? deadline - kProbeMs / 2 : deadline;
        struct pollfd p = {s.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(next - now > 0 ? next - now : 0)) <= 0)
            continue;
        ArpPacket in {};
        ssize_t n = recv(s.fd, &in, sizeof in, 0);
        if (n < static_cast<ssize_t>(sizeof in) || ntohs(in.hdr.ar_pro) != ETH_P_IP)
            continue;
        // Whoever speaks for the address from another hardware address holds it.
        if (memcmp(in.spa, &addr.s_addr, 4) == 0 && memcmp(in.sha, s.mac, ETH_ALEN) != 0) {
            char mac[18];
            snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", in.sha[0], in.sha[1], in.sha[2], in.sha[3],
                     in.sha[4], in.sha[5]);
            holder = mac;
            return true;
        }
    }
}

bool announce(in_addr addr, const std::string &ifname, std::string &why)
{
    ArpSocket s;
    if (!s.open(ifname, why))
        return false;
    if (!s.ether)
        return true; // no ARP on this kind of link: nothing to announce
    // A request and a reply, both with the address as sender and target.
    return send_arp(s, ARPOP_REQUEST, addr.s_addr, addr.s_addr, nullptr, why) &&
           send_arp(s, ARPOP_REPLY, addr.s_addr, addr.s_addr, s.mac, why);
}

} // namespace netaddr
