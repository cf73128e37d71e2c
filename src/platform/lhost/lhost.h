// lhost.h - the logical hostname type's methods: the resource's HostnameList
// addresses plumbed on this node's interface (START), unplumbed (STOP),
// checked (VALIDATE), and this node's fitness to hold them (MONITOR_CHECK).
//
// An address goes on the interface whose own IPv4 network holds it, with
// that network's prefix length; a node with no such interface cannot host
// it. An address another host answers for is not taken (two holders would
// split the clients between them). After plumbing, the node announces the
// address with gratuitous ARP, so that clients and switches that knew it at
// another node's hardware address send to this one at once.
#ifndef LHOST_H
#define LHOST_H

#include <netinet/in.h>

#include <string>
#include <vector>

namespace lhost {

// Exit statuses of the method programs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the method failed; the reason is logged
constexpr int kExitUsage = 2;  // the command line is not a method command line

// The method command line: -R resource -T type -G group, with -c, -u or -g
// and any number of -r name=value and -x name=value.
struct Invocation {
    std::string resource, type, group;
    bool creating = false; // -c
    bool updating = false; // -u
    std::vector<std::pair<std::string, std::string>> sys, ext; // -r, -x
};

// Parses argv; on a bad line, why says what is wrong and the result is false.
bool parse_args(int argc, char **argv, Invocation &inv, std::string &why);

// The host names of the resource: a proposed -x HostnameList=a,b wins over
// the value in the cluster. false with why when they cannot be read.
bool hostnames(const Invocation &inv, std::vector<std::string> &out, std::string &why);

// One host name as a unicast IPv4 address (network byte order). false with
// why when it neither parses nor resolves, or is no unicast address.
bool resolve(const std::string &name, in_addr &out, std::string &why);

// A loopback address (127.0.0.0/8) is on every node already, on its
// loopback interface: it is never plumbed, announced or removed, and any
// node can host it (a one-node cluster serves on it).
bool is_loopback(in_addr addr);

// The addresses of all host names; false with why at the first one that fails.
bool resolve_all(const std::vector<std::string> &names, std::vector<in_addr> &out, std::string &why);

// Where an address can go on this node, or where it is.
struct Placement {
    std::string ifname; // "" when no interface of this node fits
    int prefix = 0;     // the network's prefix length
    bool present = false; // the address is on ifname already
};

// Looks through this node's interfaces (up, not loopback) for the address:
// the one holding it, else the first one whose network holds it.
Placement place(in_addr addr);

// "ip addr add|del A/P dev IF": true when ip exited 0.
bool ip_addr(const char *verb, in_addr addr, int prefix, const std::string &ifname, std::string &why);

// How long a probe waits for another host to answer for an address.
constexpr int kProbeMs = 100;

// Whether another host answers ARP for the address on the interface within
// kProbeMs; holder is its hardware address. false also when the probe
// cannot be made (why says so; a link without ARP has no holder).
bool held_elsewhere(in_addr addr, const std::string &ifname, std::string &holder, std::string &why);

// Sends gratuitous ARP for the address from the interface.
bool announce(in_addr addr, const std::string &ifname, std::string &why);

// Dotted-decimal text.
std::string text(in_addr addr);

// Opens the system log for a method (ident "ORNX.lhost") and logs through it.
void open_log(const char *method);
void log_err(const Invocation &inv, const std::string &msg);
void log_info(const Invocation &inv, const std::string &msg);

// The body of a method program: parses the line, runs the method, returns
// the exit status.
int method_main(int argc, char **argv, const char *method, int (*run)(const Invocation &));

} // namespace lhost

#endif // LHOST_H
