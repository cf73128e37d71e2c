// lb_rules.h - the kernel's load balancing at a shared address, as pure
// code: what the cluster says (the scalable resources' ports, the nodes
// where each is online, their weights and policy) turned into one nftables
// transaction for the table of the shared address resource.
//
// On the node that holds the shared address, a connection to one of the
// ports at the address is DNATed to one node's forwarding address (the
// port unchanged) and SNATed to the shared address, so that the node's
// answer comes back through here and the client sees the shared address
// answer. The node is chosen among those where the port's resource is
// online, each as often as its weight: at random for each connection
// (spread: numgen), or by a hash of the client's address (sticky: jhash),
// so that one client keeps reaching the same node while the set stays.
// A port with no node to go to is refused at once (TCP reset, ICMP port
// unreachable), not left to time out.
#ifndef SHAREDADDR_LB_RULES_H
#define SHAREDADDR_LB_RULES_H

#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

namespace sharedaddr {

// Load_balancing_policy: the enum's index.
enum class Policy { Spread = 0, Sticky = 1 };

// The greatest weight of one node in Load_balancing_weights.
constexpr int kMaxWeight = 1000;

struct Destination {
    std::string node;
    in_addr addr {};
    int weight = 1; // at least 1: a node of weight 0 is no destination
};

// One port of a scalable resource at the shared address.
struct Service {
    int proto = IPPROTO_TCP; // IPPROTO_TCP or IPPROTO_UDP
    int port = 0;
    Policy policy = Policy::Spread;
    std::vector<Destination> dests; // in the group's Nodelist order; empty: refused
    // Every node of the group's Nodelist with a forwarding address, serving
    // or not, and which of them is this node (-1: none). A member's own
    // connections to the shared address go to its own instance, as if the
    // address were its own: so a primary's start and probe reach the
    // instance they check, also before any node serves.
    std::vector<Destination> members;
    int self = -1;
    // The nodes that serve but weigh 0 (drained): no new connection goes
    // there, the ones they have go on.
    std::vector<std::string> drained;
};

// A destination of the rules before that is none now (the node stopped
// serving, left, or moved to another address).
struct Lost {
    int proto = IPPROTO_TCP;
    int port = 0;
    std::string node;
    in_addr addr {};
};

// The destinations of before that now has not, but for the nodes drained
// now: their connections are tracked to a node that will not answer them,
// and are cut so that the clients hear a reset and connect again.
std::vector<Lost> lost_destinations(const std::vector<Service> &before, const std::vector<Service> &now);

// The arguments of `conntrack` (after the program) that delete the
// kernel's tracked connections to the lost destination at the shared address.
std::vector<std::string> conntrack_deletion(in_addr shared, const Lost &lost);

// The arguments of `conntrack` that list the kernel's tracked connections
// to the service's port at the shared address.
std::vector<std::string> conntrack_listing(in_addr shared, int proto, int port);

// The address each connection of a `conntrack -L` listing was sent to (its
// reply's source: the node it was DNATed to, or the shared address itself
// when it was not), once each, in the order first seen.
std::vector<in_addr> reply_sources(const std::string &listing);

// The destinations that connections to the service at the shared address
// are tracked to (reply_sources) but that are none of the service now, nor
// drained: what a load balancer that starts finds left from before it (its
// own earlier run, or the address's node before the address moved here).
// The node of each is the member at that address, else the address.
std::vector<Lost> stale_destinations(in_addr shared, const Service &now, const std::vector<in_addr> &tracked);

// The table of a shared address resource: "zrcluster_" and the resource's
// name, every byte but a letter or a digit written "_XX" (hex), so that two
// names never share a table and any name makes an nftables identifier.
std::string table_name(const std::string &resource);

// The seed of a sticky policy's hash: the same on every node for one
// table, so that a client keeps its node when the address moves.
uint32_t sticky_seed(const std::string &table);

// One nftables transaction (for `nft -f`) that replaces the table with the
// rules for the shared addresses and services (`inet` family; the table is
// made first, so that the delete that follows always finds it).
std::string ruleset(const std::string &table, const std::vector<in_addr> &shared,
                    const std::vector<Service> &services);
// One transaction that removes the table, whether it is there or not.
std::string removal(const std::string &table);

// Direct return (the shared address's Direct_return): on the address's
// node a packet to a service's port at the address is not NATed but sent
// on whole to the chosen node, only its link-layer header rewritten
// (nftables netdev family, ingress of the address's interface: `fwd ip
// to NODE device IF`, which resolves the node's hardware address as the
// kernel's neighbour table does); each primary holds the address on its
// loopback, silent for ARP, and answers the client straight from there.
// Nothing is tracked on the address's node, so the node of a connection
// is chosen by a hash of its addresses and ports (spread: client address
// and port; sticky: client address) into kSlots slots, each slot owned by
// one destination: the slots are dealt out by each destination's own
// order of them (from its node's name), turn by turn, as many a turn as
// its weight, so that the shares follow the weights and a destination
// that leaves or comes moves few slots of the others: the connections of
// the nodes that stay keep their node.
constexpr int kSlots = 1021;

// The owner of every slot, an index into dests (empty when dests is).
std::vector<int> slot_owners(const std::vector<Destination> &dests);

// A shared address and the interface of this node that holds it.
struct SharedOn {
    in_addr addr {};
    std::string device;
};

// Whether an interface's name can be written in the rules as it is
// (letters, digits and ._-@, 1 to 15 of them).
bool plain_device(const std::string &name);

// One transaction that replaces the table with direct return's rules:
// the netdev table of that name (one ingress chain per interface), and
// the inet one holding only the refusal of the ports with no destination
// (but to this node's own connections: they reach its instance, if any).
// here: this node's name (a destination here is taken in, not sent on).
std::string direct_ruleset(const std::string &table, const std::vector<SharedOn> &shared,
                           const std::vector<Service> &services, const std::string &here);
// One transaction that removes the netdev table, whether it is there or not.
std::string direct_removal(const std::string &table);

// Load_balancing_weights: entries "WEIGHT@NODE", NODE a node's name or id
// (nodes: name -> id), WEIGHT 0 to kMaxWeight. out: node name -> weight;
// a node not named weighs 1. false with why at the first bad entry.
bool parse_weights(const std::vector<std::string> &list, const std::map<std::string, int> &nodes,
                   std::map<std::string, int> &out, std::string &why);

// Node_addresses: entries "NODE=ADDRESS", ADDRESS a unicast IPv4 address.
// false with why at the first bad entry.
bool parse_node_addresses(const std::vector<std::string> &list, std::map<std::string, in_addr> &out,
                          std::string &why);

// A Port_list element (port/protocol or host/port/protocol) as a service's
// protocol and port; false when it is neither tcp nor udp, or no port.
bool parse_port(const std::string &element, int &proto, int &port);

} // namespace sharedaddr

#endif // SHAREDADDR_LB_RULES_H
