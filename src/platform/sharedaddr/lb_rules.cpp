// The load balancing rules as nftables text; see lb_rules.h.
#include "lb_rules.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace sharedaddr {

namespace {

// Builds nftables transactions and conntrack argument lists as text, and parses the settings and
// listings they depend on; nothing here runs a program or keeps state. ruleset serves the NAT way,
// with dnat choosing the node, and direct_ruleset the direct return way, where direct_choice
// spreads clients over the slots that slot_owners deals out. Both begin with the removal of what
// they replace, so one transaction swaps the rules. lost_destinations compares two sets of
// services, stale_destinations compares a service with what reply_sources read from a listing, and
// the results of both can go to conntrack_deletion.
std::string text(in_addr a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Whatever is not UDP is written as tcp, so proto must be one of the two.
const char *proto_name(int proto) { return proto == IPPROTO_UDP ? "udp" : "tcp"; }

// A whole decimal number in [lo, hi].
bool number(const std::string &s, int lo, int hi, int &out)
{
    // At most 9 digits keeps std::stoi from overflowing an int; signs and blanks are refused,
    // leading zeros are not.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // out is written before the range check, so it may hold a rejected value when the result is
    // false.
    out = std::stoi(s);
    return out >= lo && out <= hi;
}

bool unicast(const std::string &s, in_addr &out)
{
    if (inet_pton(AF_INET, s.c_str(), &out) != 1)
        return false;
    uint32_t a = ntohl(out.s_addr);
    return a != 0 && a != 0xffffffffu && (a >> 28) != 0xe && (a >> 28) != 0xf;
}

// "dnat ip to ..." of one service: one node at once, else a map from the
// random number or the client's hash (0 .. total weight - 1) to the nodes,
// each over as many numbers as its weight, every number its own element
// (no ranges: see direct_choice).
std::string dnat(const std::string &table, const Service &s)
{
    // dests must not be empty: ruleset checks that before it calls. A single destination needs no
    // map, whatever its weight.
    if (s.dests.size() == 1)
        return "dnat ip to " + text(s.dests[0].addr);
    int total = 0;
    for (const auto &d : s.dests)
        total += d.weight;
    std::string out = "dnat ip to ";
    if (s.policy == Policy::Sticky) {
        char seed[16];
        snprintf(seed, sizeof seed, "0x%08x", sticky_seed(table));
        out += "jhash ip saddr mod " + std::to_string(total) + " seed " + seed;
    } else {
        out += "numgen random mod " + std::to_string(total);
    }
    out += " map { ";
    // n runs on across the destinations, so the keys cover 0 to total - 1 without a gap. Weights 2
    // and 1 for A and B give total 3 and `0 : A, 1 : A, 2 : B`, so A gets two connections in
    // three.
    int n = 0;
    for (const auto &d : s.dests)
        for (int k = 0; k < d.weight; ++k, ++n)
            out += (n > 0 ? ", " : "") + std::to_string(n) + " : " + text(d.addr);
    return out + " }";
}

} // namespace

// The underscore is escaped too, as `_5F`, which keeps the escapes unambiguous: `web-1` becomes
// `zrcluster_web_2D1` and `web_1` becomes `zrcluster_web_5F1`. The loop variable is unsigned so
// that a byte from 0x80 up prints as two hex digits rather than as a negative number.
std::string table_name(const std::string &resource)
{
    std::string out = "zrcluster_";
    for (unsigned char c : resource) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "_%02X", c);
            out += buf;
        }
    }
    return out;
}

uint32_t sticky_seed(const std::string &table)
{
    // The multiplication wraps modulo 2^32 by design, which is well defined for an unsigned type.
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : table)
        h = (h ^ c) * 16777619u;
    return h;
}

// Declaring a table that already exists changes nothing, and declaring a missing one creates it,
// so the delete after it does not fail the transaction in either case.
std::string removal(const std::string &table) { return "table inet " + table + "\ndelete table inet " + table + "\n"; }

// Rules are gathered per chain in four streams and put together at the end. The order within a
// chain matters, as the first dnat that matches decides: a member's rule to itself must stand
// before the spread, or its own connection could land on another node. nat is used in both the
// prerouting and the output chain, since connections made on this node do not pass prerouting.
std::string ruleset(const std::string &table, const std::vector<in_addr> &shared, const std::vector<Service> &services)
{
    std::ostringstream nat, own, snat, refuse;
    for (in_addr a : shared) {
        std::string at = "ip daddr " + text(a) + " ";
        for (const auto &s : services) {
            std::string match = at + proto_name(s.proto) + " dport " + std::to_string(s.port);
            // A member's own connections: to itself, before the spread.
            std::string mine;
            for (const auto &m : s.members)
                mine += "\t\tip saddr " + text(m.addr) + " " + match + " dnat ip to " + text(m.addr) + "\n";
            // In the output chain these rules come before nat, so a connection made on this node
            // goes to its own instance whatever source address it has. With self at -1 or out of
            // range no such rule is written.
            if (s.self >= 0 && static_cast<size_t>(s.self) < s.members.size())
                own << "\t\t" << match << " dnat ip to " << text(s.members[static_cast<size_t>(s.self)].addr) << "\n";
            nat << mine;
            // With no destination only the members' own rules remain; other connections keep the
            // shared address and meet the refusal below.
            if (!s.dests.empty())
                nat << "\t\t" << match << " " << dnat(table, s) << "\n";
            // Written for every service, also one with destinations: a packet that was DNATed no
            // longer carries the shared address when it reaches the input chain, so only those
            // that no dnat rule took are refused.
            refuse << "\t\t" << match << (s.proto == IPPROTO_UDP ? " reject" : " reject with tcp reset") << "\n";
        }
        // Matching on the original destination limits the SNAT to connections that came in for
        // this address and were redirected; other traffic through the node keeps its source.
        snat << "\t\tct status dnat ct original ip daddr " << text(a) << " snat ip to " << text(a) << "\n";
    }
    std::ostringstream out;
    out << removal(table) << "table inet " << table << " {\n"
        << "\tchain prerouting {\n\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
        << nat.str() << "\t}\n"
        << "\tchain output {\n\t\ttype nat hook output priority -100; policy accept;\n"
        << own.str() << nat.str() << "\t}\n"
        << "\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
        << snat.str() << "\t}\n"
        << "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n"
        << refuse.str() << "\t}\n"
        << "}\n";
    return out.str();
}

namespace {

// The starting value h is a parameter so that one name can give two differing hashes, as
// slot_owners needs.
uint32_t fnv(const std::string &text, uint32_t h = 2166136261u)
{
    for (unsigned char c : text)
        h = (h ^ c) * 16777619u;
    return h;
}

// "jhash ... mod kSlots seed S vmap { SLOT : VERDICT, ... }" of one
// service, or the one verdict of its one destination. Every slot is its
// own element, never a range: a map with ranges is an interval set, whose
// lookups miss now and then while the kernel swaps the rules (the packet
// then passes the rule untouched, to this node's own stack, which resets
// a connection it does not hold); a map of single elements is a hash,
// whose lookups do not.
std::string direct_choice(const std::string &table, const Service &s, const std::vector<std::string> &verdicts)
{
    // verdicts runs parallel to s.dests, and neither may be empty. An owner from slot_owners is an
    // index into both.
    if (s.dests.size() == 1)
        return verdicts[0];
    const char *proto = proto_name(s.proto);
    char seed[16];
    snprintf(seed, sizeof seed, "0x%08x", sticky_seed(table));
    std::string out = "jhash ip saddr";
    // The source port joins the key for spread, so one client's connections can go to different
    // nodes while the packets of one connection all hash to the same slot.
    if (s.policy != Policy::Sticky)
        out += std::string(" . ") + proto + " sport";
    out += " mod " + std::to_string(kSlots) + " seed " + seed + " vmap { ";
    std::vector<int> owner = slot_owners(s.dests);
    for (int slot = 0; slot < kSlots; ++slot)
        out += (slot > 0 ? ", " : "") + std::to_string(slot) + " : " + verdicts[static_cast<size_t>(owner[slot])];
    return out + " }";
}

std::string chain_word(in_addr a)
{
    std::string t = text(a);
    for (char &c : t)
        if (c == '.')
            c = '_';
    return t;
}

} // namespace

// Each destination walks the slots from its own offset in steps of its own skip, and takes the
// next free one when its turn comes. With weights 2 and 1, a full turn fills three slots: after
// 340 turns 1020 are filled, the first destination takes the last one, and the shares are 681 and
// 340.
std::vector<int> slot_owners(const std::vector<Destination> &dests)
{
    if (dests.empty())
        return {};
    struct Order {
        uint32_t offset, skip, next;
    };
    std::vector<Order> order;
    // offset is in 0 to 1020 and skip in 1 to 1020. A skip of 0 would stay on one slot for good,
    // hence the modulus of kSlots - 1 and the 1 added. The second starting value makes skip differ
    // from offset as a hash of the same name.
    for (const auto &d : dests)
        order.push_back({fnv(d.node) % kSlots, fnv(d.node, 0x9e3779b9u) % (kSlots - 1) + 1, 0});
    std::vector<int> owner(kSlots, -1);
    int filled = 0;
    // Every turn fills at least one slot; each destination's order passes
    // every slot once (kSlots is prime), so no search is longer than kSlots.
    for (int turn = 0; turn < kSlots && filled < kSlots; ++turn)
        for (size_t i = 0; i < dests.size() && filled < kSlots; ++i)
            for (int k = 0; k < std::max(1, dests[i].weight) && filled < kSlots; ++k) {
                // A reference, because next must survive from turn to turn: slots already passed
                // are owned and need no second look.
                Order &o = order[i];
                uint32_t slot = 0;
                for (int tries = 0; tries < kSlots; ++tries) {
                    // A free slot has not been passed yet, so next stays within kSlots and the
                    // product stays near a million, far from overflowing 32 bits.
                    slot = (o.offset + o.next * o.skip) % kSlots;
                    ++o.next;
                    if (owner[slot] < 0)
                        break;
                }
                owner[slot] = static_cast<int>(i);
                ++filled;
            }
    return owner;
}

// A Linux interface name has at most 15 bytes before its terminating NUL. direct_ruleset puts the
// name between quotes without checking or escaping it, so names should pass here first.
bool plain_device(const std::string &name)
{
    return !name.empty() && name.size() <= 15 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-@") ==
               std::string::npos;
}

std::string direct_removal(const std::string &table)
{
    return "table netdev " + table + "\ndelete table netdev " + table + "\n";
}

// Every interface appears once in devices, and its index there numbers both its ingress chain
// (`in_0`) and the forwarding chains that send out through it. ingress has one stream per device,
// in the same order. The members, self and drained fields of a service are not read here.
std::string direct_ruleset(const std::string &table, const std::vector<SharedOn> &shared,
                           const std::vector<Service> &services, const std::string &here)
{
    std::vector<std::string> devices;
    for (const auto &on : shared)
        if (std::find(devices.begin(), devices.end(), on.device) == devices.end())
            devices.push_back(on.device);
    std::ostringstream chains, refuse;
    std::vector<std::string> made;
    std::vector<std::ostringstream> ingress(devices.size());
    for (const auto &on : shared) {
        size_t dev = static_cast<size_t>(std::find(devices.begin(), devices.end(), on.device) - devices.begin());
        for (const auto &s : services) {
            std::string match = "ip daddr " + text(on.addr) + " " + proto_name(s.proto) + " dport " +
                                std::to_string(s.port);
            if (s.dests.empty()) {
                // This node's own connections reach its own instance, if any.
                refuse << "\t\tiifname != \"lo\" " << match
                       << (s.proto == IPPROTO_UDP ? " reject" : " reject with tcp reset") << "\n";
                // Without an ingress rule the packet goes on up the stack to the inet input chain,
                // where the refusal just written meets it.
                continue;
            }
            std::vector<std::string> verdicts;
            for (const auto &d : s.dests) {
                // Exactly one verdict is added per destination, in the order of dests, because
                // direct_choice looks them up by index.
                if (d.node == here) {
                    verdicts.push_back("accept");
                    continue;
                }
                std::string name = "to_" + chain_word(d.addr) + "_" + std::to_string(dev);
                verdicts.push_back("goto " + name);
                if (std::find(made.begin(), made.end(), name) != made.end())
                    continue;
                made.push_back(name);
                chains << "\tchain " << name << " {\n\t\tfwd ip to " << text(d.addr) << " device \"" << on.device
                       << "\"\n\t}\n";
            }
            ingress[dev] << "\t\t" << match << " " << direct_choice(table, s, verdicts) << "\n";
        }
    }
    std::ostringstream out;
    // Both tables are removed and made again in the one transaction. The forwarding chains come
    // before the ingress chains whose rules go to them.
    out << removal(table) << direct_removal(table) << "table netdev " << table << " {\n" << chains.str();
    for (size_t i = 0; i < devices.size(); ++i)
        out << "\tchain in_" << i << " {\n\t\ttype filter hook ingress device \"" << devices[i]
            << "\" priority filter; policy accept;\n"
            << ingress[i].str() << "\t}\n";
    out << "}\n"
        << "table inet " << table << " {\n"
        << "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n"
        << refuse.str() << "\t}\n"
        << "}\n";
    return out.str();
}

std::vector<Lost> lost_destinations(const std::vector<Service> &before, const std::vector<Service> &now)
{
    std::vector<Lost> out;
    for (const auto &b : before) {
        const Service *n = nullptr;
        for (const auto &s : now)
            if (s.proto == b.proto && s.port == b.port)
                n = &s;
        for (const auto &d : b.dests) {
            bool kept = false;
            for (size_t i = 0; n != nullptr && i < n->dests.size() && !kept; ++i)
                kept = n->dests[i].addr.s_addr == d.addr.s_addr;
            for (size_t i = 0; n != nullptr && i < n->drained.size() && !kept; ++i)
                kept = n->drained[i] == d.node;
            if (!kept)
                out.push_back(Lost {b.proto, b.port, d.node, d.addr});
        }
    }
    return out;
}

std::vector<std::string> conntrack_deletion(in_addr shared, const Lost &lost)
{
    // The reply's source is the node a connection was DNATed to, so this filter spares connections
    // to the same port that other nodes serve.
    return {"-D", "-f", "ipv4", "-p", proto_name(lost.proto), "--orig-dst", text(shared), "--orig-port-dst",
            std::to_string(lost.port), "--reply-src", text(lost.addr)};
}

std::vector<std::string> conntrack_listing(in_addr shared, int proto, int port)
{
    return {"-L", "-f", "ipv4", "-p", proto_name(proto), "--orig-dst", text(shared), "--orig-port-dst",
            std::to_string(port)};
}

std::vector<in_addr> reply_sources(const std::string &listing)
{
    std::vector<in_addr> out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // "tcp 6 117 ESTABLISHED src=C dst=SA sport=.. dport=.. src=NODE dst=C ...": the second src=.
        size_t first = line.find(" src=");
        // The search starts one byte past the first match so as not to find it again; without a
        // first match second is npos too, and the line is skipped.
        size_t second = first == std::string::npos ? first : line.find(" src=", first + 1);
        if (second == std::string::npos)
            continue;
        // 5 is the length of ` src=`. When no blank follows, the address runs to the end of the
        // line.
        size_t from = second + 5, end = line.find(' ', from);
        in_addr a {};
        if (inet_pton(AF_INET, line.substr(from, end == std::string::npos ? end : end - from).c_str(), &a) != 1)
            continue;
        bool seen = false;
        for (in_addr o : out)
            seen = seen || o.s_addr == a.s_addr;
        if (!seen)
            out.push_back(a);
    }
    return out;
}

std::vector<Lost> stale_destinations(in_addr shared, const Service &now, const std::vector<in_addr> &tracked)
{
    std::vector<Lost> out;
    for (in_addr a : tracked) {
        // A reply from the shared address itself means the connection was not redirected, so it is
        // no leftover of a former destination.
        bool kept = a.s_addr == shared.s_addr;
        for (const auto &d : now.dests)
            kept = kept || d.addr.s_addr == a.s_addr;
        std::string node = text(a);
        for (const auto &m : now.members) {
            if (m.addr.s_addr != a.s_addr)
                continue;
            node = m.node;
            for (const auto &n : now.drained)
                kept = kept || n == m.node;
        }
        if (!kept)
            out.push_back(Lost {now.proto, now.port, node, a});
    }
    return out;
}

// Entries are taken in order and a later one for the same node replaces the earlier. On false, out
// still holds the entries before the bad one.
bool parse_weights(const std::vector<std::string> &list, const std::map<std::string, int> &nodes,
                   std::map<std::string, int> &out, std::string &why)
{
    out.clear();
    for (const auto &e : list) {
        size_t at = e.find('@');
        int w = 0;
        if (at == std::string::npos || !number(e.substr(0, at), 0, kMaxWeight, w)) {
            why = "Load_balancing_weights entry \"" + e + "\" is not WEIGHT@NODE with a WEIGHT from 0 to " +
                  std::to_string(kMaxWeight);
            return false;
        }
        std::string node = e.substr(at + 1);
        // Names go before ids: a node named `2` is found ahead of the node whose id is 2. Ids are
        // compared as text, so `3@02` does not name id 2.
        if (nodes.count(node) == 0) {
            auto it = nodes.begin();
            for (; it != nodes.end(); ++it)
                if (std::to_string(it->second) == node)
                    break;
            if (it == nodes.end()) {
                why = "Load_balancing_weights entry \"" + e + "\" names no node of the cluster";
                return false;
            }
            node = it->first;
        }
        out[node] = w;
    }
    return true;
}

bool parse_node_addresses(const std::vector<std::string> &list, std::map<std::string, in_addr> &out,
                          std::string &why)
{
    out.clear();
    for (const auto &e : list) {
        size_t eq = e.find('=');
        in_addr a {};
        // The node's name must not be empty, but it is not looked up here; a repeated node takes
        // its last address.
        if (eq == std::string::npos || eq == 0 || !unicast(e.substr(eq + 1), a)) {
            why = "Node_addresses entry \"" + e + "\" is not NODE=ADDRESS with a unicast IPv4 ADDRESS";
            return false;
        }
        out[e.substr(0, eq)] = a;
    }
    return true;
}

// Reading from the right lets the host part be anything: `web/80/tcp` gives the protocol `tcp`,
// then the head `web/80`, of which `80` is left. The protocol's case does not matter. proto may
// already be set when a bad port makes the result false.
bool parse_port(const std::string &element, int &proto, int &port)
{
    size_t slash = element.rfind('/');
    if (slash == std::string::npos)
        return false;
    std::string p = element.substr(slash + 1);
    std::string head = element.substr(0, slash);
    size_t before = head.rfind('/');
    if (before != std::string::npos)
        head = head.substr(before + 1);
    if (strcasecmp(p.c_str(), "tcp") == 0)
        proto = IPPROTO_TCP;
    else if (strcasecmp(p.c_str(), "udp") == 0)
        proto = IPPROTO_UDP;
    else
        return false;
    return number(head, 1, 65535, port);
}

} // namespace sharedaddr
