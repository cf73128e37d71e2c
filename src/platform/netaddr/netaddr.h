// netaddr.h - what the network address types (the logical hostname
// ORNX.lhost, the shared address ORNX.sharedaddr) share: the method command
// line and log, the resource's HostnameList addresses plumbed on this
// node's interface (START), unplumbed (STOP), checked (VALIDATE), this
// node's fitness to hold them (MONITOR_CHECK), and their removal without the
// cluster store by a node that fences itself.
//
// An address goes on the interface whose own IPv4 network holds it, with
// that network's prefix length; a node with no such interface cannot host
// it. An address another host answers for is not taken (two holders would
// split the clients between them). After plumbing, the node announces the
// address with gratuitous ARP, so that clients and switches that knew it at
// another node's hardware address send to this one at once.
#ifndef NETADDR_H
#define NETADDR_H

#include <netinet/in.h>

#include <string>
#include <vector>

namespace netaddr {

// Exit statuses of the method programs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the method failed; the reason is logged
constexpr int kExitUsage = 2;  // the command line is not a method command line

// The method command line: -R resource -T type -G group, with -c, -u or -g
// and any number of -r name=value, -x name=value and -g name=value.
struct Invocation {
    std::string resource, type, group;
    bool creating = false; // -c
    bool updating = false; // -u
    std::vector<std::pair<std::string, std::string>> sys, ext, grp; // -r, -x, -g
};

// Parses argv; on a bad line, why says what is wrong and the result is false.
bool parse_args(int argc, char **argv, Invocation &inv, std::string &why);

// A string array extension property of the resource: a proposed -x
// PROP=a,b wins over the value in the cluster. false with why when it
// cannot be read.
bool ext_list(const Invocation &inv, const std::string &prop, std::vector<std::string> &out, std::string &why);

// The host names of the resource (HostnameList, as ext_list reads it).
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

// A system program (ip, nft): the first of /usr/sbin, /sbin, /usr/bin and
// /bin that holds it; "" when none does.
std::string system_program(const std::string &name);

// "ip addr add|del A/P dev IF": true when ip exited 0.
bool ip_addr(const char *verb, in_addr addr, int prefix, const std::string &ifname, std::string &why);

// How long a probe waits for another host to answer for an address.
constexpr int kProbeMs = 100;

// Whether another host answers ARP for the address on the interface within
// kProbeMs; holder is its hardware address. false also when the probe
// cannot be made (why says so; a link without ARP has no holder).
bool held_elsewhere(in_addr addr, const std::string &ifname, std::string &holder, std::string &why);

// How long START waits for an address that another host answers for to
// be let go: a node whose lease was revoked behind its back fences itself
// (removing its addresses) a moment after the others may take its groups.
constexpr int kReleaseWaitMs = 5000;

// Sends gratuitous ARP for the address from the interface.
bool announce(in_addr addr, const std::string &ifname, std::string &why);

// Dotted-decimal text.
std::string text(in_addr addr);

// Opens the system log for a program of a type (ident: the type's name,
// "ORNX.lhost") and logs through it.
void open_log(const char *ident);
void log_err(const Invocation &inv, const std::string &msg);
void log_info(const Invocation &inv, const std::string &msg);

// A network address type, as its programs name it.
struct AddrType {
    const char *ident; // the log's ident: the type's name
    const char *what;  // in --help: "the logical hostname type ORNX.lhost"
};
inline constexpr AddrType kLogicalHostname {"ORNX.lhost", "the logical hostname type ORNX.lhost"};
inline constexpr AddrType kSharedAddress {"ORNX.sharedaddr", "the shared address type ORNX.sharedaddr"};

// The body of a method program: parses the line, runs the method, returns
// the exit status. role begins its --help's description.
int method_main(int argc, char **argv, const AddrType &type, const char *method, int (*run)(const Invocation &),
                const char *role = "A method");

// The methods' work on the addresses of HostnameList, each an exit status.
// plumb: every address up on this node's interface whose network holds it
// (one another host answers for is not taken; on a failure those this run
// added are removed again), announced by gratuitous ARP, and the resource's
// status OK with online_msg.
int plumb(const Invocation &inv, const char *online_msg);
// unplumb: every address that is here removed (one not here is no failure).
int unplumb(const Invocation &inv);
// can_host: every address resolves and lies on the network of an interface.
int can_host(const Invocation &inv);
// validate: at least one host name, each a unicast IPv4 address.
int validate(const Invocation &inv);

// The resolved addresses of the resource (HostnameList), loopback ones
// included; false with why.
bool addresses(const Invocation &inv, std::vector<in_addr> &out, std::string &why);

// A release program: argv[1..] IPv4 addresses, each removed from the
// interface of this node that holds it; extra (may be null) runs after
// them, for what else the type's node must give up, and its status counts.
// Exit 0 none is left, 1 one could not be removed, 2 usage.
int release_main(int argc, char **argv, const AddrType &type, const char *prog, int (*extra)());

} // namespace netaddr

#endif // NETADDR_H
