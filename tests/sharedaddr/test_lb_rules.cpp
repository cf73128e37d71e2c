// The load balancing rules of a shared address as the kernel gets them:
// table names, weights and policies into nftables text, the entries of
// Load_balancing_weights, Node_addresses and Port_list; and, as root, the
// text taken by nft in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lb_rules.h"
#include "zrtest_util.h"

namespace {

using sharedaddr::Destination;
using sharedaddr::Policy;
using sharedaddr::Service;

// Checks the text and the argument lists that the sharedaddr functions make out of plain values,
// without a store or a running load balancer. Small builders make destinations and services,
// ruleset() or direct_ruleset() turns them into nftables text, and chain() cuts single chains out
// of it for comparison. Other tests compare two sets of services, or a set with what conntrack
// lists, to see which connections would be cut. The last test needs root, since it loads the
// generated texts into a real kernel one after the other, each step starting from the tables the
// step before it left.
in_addr ip(const char *text)
{
    in_addr a {};
    inet_pton(AF_INET, text, &a);
    return a;
}

Destination dest(const char *node, const char *addr, int weight = 1)
{
    Destination d;
    d.node = node;
    d.addr = ip(addr);
    d.weight = weight;
    return d;
}

// Sets no protocol: the rules come out as tcp through the default in Service, and the UDP cases
// overwrite proto afterwards.
Service tcp(int port, Policy policy, std::vector<Destination> dests)
{
    Service s;
    s.port = port;
    s.policy = policy;
    s.dests = std::move(dests);
    return s;
}

// The rule lines of one chain of a ruleset.
std::vector<std::string> chain(const std::string &rules, const std::string &name)
{
    // Works on the exact layout of ruleset(): one tab before a chain and its closing brace, two
    // before a rule. A chain that is not there gives an empty list, just as one without rules
    // does.
    std::vector<std::string> out;
    size_t at = rules.find("\tchain " + name + " {\n");
    if (at == std::string::npos)
        return out;
    // The inner find ends the chain's opening line and the outer one the type line, so at lands on
    // the first rule or, in a chain without rules, on the closing brace.
    at = rules.find('\n', rules.find('\n', at) + 1) + 1; // past the chain's type line
    while (at < rules.size() && rules.compare(at, 2, "\t}") != 0) {
        size_t end = rules.find('\n', at);
        // Drops the two tabs in front and the newline, so the expected rules can be written
        // without layout.
        out.push_back(rules.substr(at + 2, end - at - 2));
        at = end + 1;
    }
    return out;
}

TEST(LbRules, TableNamesKeepLettersAndDigitsAndWriteTheRestInHex)
{
    // The underscore is written in hex too, although nft would take it in a name, because it marks
    // the start of an escape. Were it kept, the resources a_5Fb and a-b style names could meet in
    // one table name.
    const std::pair<const char *, const char *> cases[] = {
        {"sa", "zrcluster_sa"},
        {"Web1", "zrcluster_Web1"},
        {"web-sa", "zrcluster_web_2Dsa"},
        {"a_b", "zrcluster_a_5Fb"},
        {"a.b c;", "zrcluster_a_2Eb_20c_3B"},
        {"\"x\"", "zrcluster__22x_22"},
    };
    for (const auto &[name, table] : cases)
        EXPECT_EQ(sharedaddr::table_name(name), table) << name;
    // With its underscore escaped, a_5Fb becomes zrcluster_a_5F5Fb, while a_b becomes
    // zrcluster_a_5Fb. Two resources sharing a table would delete each other's rules.
    EXPECT_NE(sharedaddr::table_name("a_5Fb"), sharedaddr::table_name("a_b"));
}

TEST(LbRules, OneTransactionReplacesTheWholeTable)
{
    std::string rules = sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")},
                                            {tcp(8080, Policy::Spread, {dest("node1", "10.9.0.1"),
                                                                         dest("node2", "10.9.0.2")})});
    // The first line creates the table if it is missing, because the delete on the second would
    // otherwise fail and nft would refuse the whole file. The third then builds it afresh. nft
    // applies a file as one transaction, so there is no moment at which the table is gone. The
    // output chain repeats the prerouting rules because connections opened on this machine do not
    // pass prerouting.
    EXPECT_EQ(rules, "table inet zrcluster_sa\n"
                     "delete table inet zrcluster_sa\n"
                     "table inet zrcluster_sa {\n"
                     "\tchain prerouting {\n"
                     "\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
                     "\t\tip daddr 10.9.0.100 tcp dport 8080 dnat ip to numgen random mod 2 map { 0 : 10.9.0.1, "
                     "1 : 10.9.0.2 }\n"
                     "\t}\n"
                     "\tchain output {\n"
                     "\t\ttype nat hook output priority -100; policy accept;\n"
                     "\t\tip daddr 10.9.0.100 tcp dport 8080 dnat ip to numgen random mod 2 map { 0 : 10.9.0.1, "
                     "1 : 10.9.0.2 }\n"
                     "\t}\n"
                     "\tchain postrouting {\n"
                     "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
                     "\t\tct status dnat ct original ip daddr 10.9.0.100 snat ip to 10.9.0.100\n"
                     "\t}\n"
                     "\tchain input {\n"
                     "\t\ttype filter hook input priority filter; policy accept;\n"
                     "\t\tip daddr 10.9.0.100 tcp dport 8080 reject with tcp reset\n"
                     "\t}\n"
                     "}\n");
    // The same create-then-delete pair as above without the new table, so it works whether or not
    // the table exists.
    EXPECT_EQ(sharedaddr::removal("zrcluster_sa"), "table inet zrcluster_sa\ndelete table inet zrcluster_sa\n");
}

TEST(LbRules, WeightsAndPoliciesChooseTheNode)
{
    // Computed here from the table's name and not written out, so the sticky case checks that
    // ruleset() uses the seed of its own table and prints it as eight hex digits.
    const std::string seed = [] {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%08x", sharedaddr::sticky_seed("zrcluster_sa"));
        return std::string(buf);
    }();
    struct Case {
        const char *name;
        Service svc;
        std::vector<std::string> nat; // the prerouting rules
    };
    const std::string at = "ip daddr 10.9.0.100 tcp dport 80 ";
    // Every number its own element: "FROM : NODE, ..., TO : NODE".
    auto numbers = [](int from, int to, const std::string &node) {
        std::string out;
        for (int n = from; n <= to; ++n)
            out += (n > from ? ", " : "") + std::to_string(n) + " : " + node;
        return out;
    };
    // Each destination takes as many consecutive numbers as its weight, in list order, and the
    // modulus is the sum. Weights 3, 1 and 1000 give mod 1004: 0 to 2 for node1, 3 for node2, 4 to
    // 1003 for node3. A single destination needs no choice, so neither its weight of 5 nor the
    // sticky policy shows in the rule.
    const Case cases[] = {
        {"one node", tcp(80, Policy::Spread, {dest("node1", "10.9.0.1")}), {at + "dnat ip to 10.9.0.1"}},
        {"one node, sticky", tcp(80, Policy::Sticky, {dest("node2", "10.9.0.2", 5)}), {at + "dnat ip to 10.9.0.2"}},
        {"three equal",
         tcp(80, Policy::Spread, {dest("node1", "10.9.0.1"), dest("node2", "10.9.0.2"), dest("node3", "10.9.0.3")}),
         {at + "dnat ip to numgen random mod 3 map { 0 : 10.9.0.1, 1 : 10.9.0.2, 2 : 10.9.0.3 }"}},
        {"three weighted 1, 2, 3",
         tcp(80, Policy::Spread,
             {dest("node1", "10.9.0.1", 1), dest("node2", "10.9.0.2", 2), dest("node3", "10.9.0.3", 3)}),
         {at + "dnat ip to numgen random mod 6 map { 0 : 10.9.0.1, 1 : 10.9.0.2, 2 : 10.9.0.2, 3 : 10.9.0.3, "
                 "4 : 10.9.0.3, 5 : 10.9.0.3 }"}},
        {"three weighted, sticky",
         tcp(80, Policy::Sticky,
             {dest("node1", "10.9.0.1", 3), dest("node2", "10.9.0.2", 1), dest("node3", "10.9.0.3", 1000)}),
         {at + "dnat ip to jhash ip saddr mod 1004 seed " + seed + " map { " + numbers(0, 2, "10.9.0.1") + ", " +
          numbers(3, 3, "10.9.0.2") + ", " + numbers(4, 1003, "10.9.0.3") + " }"}},
        {"no node", tcp(80, Policy::Spread, {}), {}},
    };
    for (const auto &c : cases) {
        // The service without a node matters here: its two nat chains are empty, yet the input
        // chain still has the rule that refuses the port.
        std::string rules = sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {c.svc});
        EXPECT_EQ(chain(rules, "prerouting"), c.nat) << c.name;
        EXPECT_EQ(chain(rules, "output"), c.nat) << c.name;
        // Whatever is not sent on is refused at once, never left to time out.
        EXPECT_EQ(chain(rules, "input"), std::vector<std::string>{at + "reject with tcp reset"}) << c.name;
    }
}

// After a change, the connections tracked to a destination that is gone
// are cut: a node that stopped serving, left the rules or moved to another
// address; not one that stays, nor one drained (weight 0), whose
// connections go on.
TEST(LbRules, TheConnectionsOfALostDestinationAreCut)
{
    // Builds on tcp() and changes only the protocol, so a TCP and a UDP service on one port differ
    // in nothing else.
    auto udp = [](int port, std::vector<Destination> dests) {
        Service s = tcp(port, Policy::Spread, std::move(dests));
        s.proto = IPPROTO_UDP;
        return s;
    };
    // A drained node is given by name in drained and is left out of dests, which is how
    // lost_destinations() can tell it from a node that is simply gone.
    auto drained = [](Service s, std::vector<std::string> nodes) {
        s.drained = std::move(nodes);
        return s;
    };
    const Destination n1 = dest("node1", "10.9.0.1"), n2 = dest("node2", "10.9.0.2"), n3 = dest("node3", "10.9.0.3");
    struct Case {
        const char *name;
        std::vector<Service> before, now;
        std::vector<std::string> lost; // "proto/port node address"
    };
    const Case cases[] = {
        {"nothing before", {}, {tcp(80, Policy::Spread, {n1, n2})}, {}},
        {"the same nodes, other weights", {tcp(80, Policy::Spread, {n1, n2})},
         {tcp(80, Policy::Sticky, {dest("node1", "10.9.0.1", 3), n2})}, {}},
        {"a node more", {tcp(80, Policy::Spread, {n1})}, {tcp(80, Policy::Spread, {n1, n2})}, {}},
        {"a node gone", {tcp(80, Policy::Spread, {n1, n2, n3})}, {tcp(80, Policy::Spread, {n1, n3})},
         {"tcp/80 node2 10.9.0.2"}},
        {"every node gone", {tcp(80, Policy::Spread, {n1, n2})}, {tcp(80, Policy::Spread, {})},
         {"tcp/80 node1 10.9.0.1", "tcp/80 node2 10.9.0.2"}},
        {"a node drained", {tcp(80, Policy::Spread, {n1, n2})}, {drained(tcp(80, Policy::Spread, {n1}), {"node2"})},
         {}},
        {"a node at another address", {tcp(80, Policy::Spread, {n1, n2})},
         {tcp(80, Policy::Spread, {n1, dest("node2", "10.9.0.22")})}, {"tcp/80 node2 10.9.0.2"}},
        {"a port no longer balanced", {tcp(80, Policy::Spread, {n1}), tcp(81, Policy::Spread, {n1})},
         {tcp(80, Policy::Spread, {n1})}, {"tcp/81 node1 10.9.0.1"}},
        {"each port on its own", {tcp(80, Policy::Spread, {n1, n2}), udp(80, {n1, n2})},
         {tcp(80, Policy::Spread, {n2}), udp(80, {n1})}, {"tcp/80 node1 10.9.0.1", "udp/80 node2 10.9.0.2"}},
    };
    // The lists are compared in order as well: the losses have to come in the order of the
    // services and destinations in before.
    for (const auto &c : cases) {
        std::vector<std::string> got;
        for (const auto &l : sharedaddr::lost_destinations(c.before, c.now)) {
            char buf[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &l.addr, buf, sizeof buf);
            got.push_back(std::string(l.proto == IPPROTO_UDP ? "udp" : "tcp") + "/" + std::to_string(l.port) + " " +
                          l.node + " " + buf);
        }
        EXPECT_EQ(got, c.lost) << c.name;
    }
    // A forwarded connection keeps the shared address and port as its original destination, while
    // its replies come from the node. Naming both picks the connections to this one node and
    // spares those to the others on the same port.
    sharedaddr::Lost lost {IPPROTO_TCP, 8080, "node2", ip("10.9.0.2")};
    EXPECT_EQ(sharedaddr::conntrack_deletion(ip("10.9.0.100"), lost),
              (std::vector<std::string>{"-D", "-f", "ipv4", "-p", "tcp", "--orig-dst", "10.9.0.100", "--orig-port-dst",
                                        "8080", "--reply-src", "10.9.0.2"}));
}

// A load balancer that starts finds the connections tracked from before
// it: those to a node that is no destination now are cut, those to a
// destination, a drained node or the shared address itself (not
// forwarded) are kept.
TEST(LbRules, TheConnectionsLeftFromBeforeTheStartAreCutWhereTheirNodeIsNoDestination)
{
    // Each entry has two src fields: the first is the client, the second the sender of the
    // replies, which is the node the connection went to. The state of the entry does not matter,
    // so the one in TIME_WAIT counts like the established ones. The closing line of the tool has
    // no addresses and must add nothing.
    const char listing[] = "tcp      6 117 TIME_WAIT src=10.9.0.254 dst=10.9.0.100 sport=40000 "
                           "dport=80 src=10.9.0.3 dst=10.9.0.254 "
                           "sport=80 dport=40000 [ASSURED] mark=0 use=1\n"
                           "tcp      6 431999 ESTABLISHED src=10.9.0.254 dst=10.9.0.100 sport=40001 "
                           "dport=80 src=10.9.0.1 "
                           "dst=10.9.0.254 sport=80 dport=40001 [ASSURED] mark=0 use=1\n"
                           "tcp      6 431999 ESTABLISHED src=10.9.0.254 dst=10.9.0.100 sport=40002 "
                           "dport=80 src=10.9.0.3 "
                           "dst=10.9.0.254 sport=80 dport=40002 [ASSURED] mark=0 use=1\n"
                           "tcp      6 10 CLOSE src=10.9.0.254 dst=10.9.0.100 sport=40003 dport=80 "
                           "src=10.9.0.100 dst=10.9.0.254 "
                           "sport=80 dport=40003 mark=0 use=1\n"
                           "conntrack v1.4.7 (conntrack-tools): 4 flow entries have been shown.\n";
    std::vector<std::string> sources;
    for (in_addr a : sharedaddr::reply_sources(listing)) {
        char buf[INET_ADDRSTRLEN] = "";
        sources.push_back(inet_ntop(AF_INET, &a, buf, sizeof buf));
    }
    EXPECT_EQ(sources, (std::vector<std::string> {"10.9.0.3", "10.9.0.1", "10.9.0.100"}));
    EXPECT_TRUE(sharedaddr::reply_sources("conntrack v1.4.7 (conntrack-tools): 0 "
                                          "flow entries have been shown.\n")
                    .empty());

    const Destination n1 = dest("node1", "10.9.0.1"), n2 = dest("node2", "10.9.0.2"), n3 = dest("node3", "10.9.0.3");
    // All three nodes are members in every case, whatever the destinations are. A node that left
    // can then still be named, and a drained one, listed by name alone, still has an address to be
    // recognised by.
    auto service = [&](std::vector<Destination> dests, std::vector<std::string> drained) {
        Service s = tcp(80, Policy::Spread, std::move(dests));
        s.members = {n1, n2, n3};
        s.drained = std::move(drained);
        return s;
    };
    struct Case {
        const char *name;
        Service now;
        std::vector<const char *> tracked;
        std::vector<std::string> cut; // "node address"
    };
    const Case cases[] = {
        {"every one a destination", service({n1, n2, n3}, {}), {"10.9.0.1", "10.9.0.3"}, {}},
        {"a node that left", service({n1, n2}, {}), {"10.9.0.3", "10.9.0.1"}, {"node3 10.9.0.3"}},
        {"no destination left", service({}, {}), {"10.9.0.1", "10.9.0.2"}, {"node1 10.9.0.1", "node2 10.9.0.2"}},
        {"a drained node", service({n1}, {"node3"}), {"10.9.0.3"}, {}},
        {"the shared address itself", service({}, {}), {"10.9.0.100"}, {}},
        {"an address of no member", service({n1}, {}), {"10.9.0.7"}, {"10.9.0.7 10.9.0.7"}},
        {"nothing tracked", service({n1}, {}), {}, {}},
    };
    for (const auto &c : cases) {
        std::vector<in_addr> tracked;
        for (const char *t : c.tracked)
            tracked.push_back(ip(t));
        std::vector<std::string> got;
        // A stale entry also carries the protocol and port of the service, because the deletion of
        // its connections is built from them.
        for (const auto &l : sharedaddr::stale_destinations(ip("10.9.0.100"), c.now, tracked)) {
            char buf[INET_ADDRSTRLEN] = "";
            EXPECT_EQ(l.proto, IPPROTO_TCP) << c.name;
            EXPECT_EQ(l.port, 80) << c.name;
            got.push_back(l.node + " " + inet_ntop(AF_INET, &l.addr, buf, sizeof buf));
        }
        EXPECT_EQ(got, c.cut) << c.name;
    }
    // The same filter as the deletion, but without a reply source: the listing is what tells which
    // sources there are.
    EXPECT_EQ(sharedaddr::conntrack_listing(ip("10.9.0.100"), IPPROTO_UDP, 53),
              (std::vector<std::string> {"-L", "-f", "ipv4", "-p", "udp", "--orig-dst", "10.9.0.100", "--orig-port-dst",
                                         "53"}));
}

TEST(LbRules, EveryAddressAndPortHasItsRules)
{
    // Two addresses and two services of different protocols give four rules in a chain, enough to
    // show both the nesting and what depends on the protocol.
    Service udp = tcp(53, Policy::Spread, {dest("node1", "10.9.0.1")});
    udp.proto = IPPROTO_UDP;
    std::string rules = sharedaddr::ruleset(
        "zrcluster_sa", {ip("10.9.0.100"), ip("10.9.0.101")},
        {tcp(80, Policy::Spread, {dest("node1", "10.9.0.1"), dest("node2", "10.9.0.2")}), udp});
    const std::string map = "numgen random mod 2 map { 0 : 10.9.0.1, 1 : 10.9.0.2 }";
    EXPECT_EQ(chain(rules, "prerouting"), (std::vector<std::string>{
                                              "ip daddr 10.9.0.100 tcp dport 80 dnat ip to " + map,
                                              "ip daddr 10.9.0.100 udp dport 53 dnat ip to 10.9.0.1",
                                              "ip daddr 10.9.0.101 tcp dport 80 dnat ip to " + map,
                                              "ip daddr 10.9.0.101 udp dport 53 dnat ip to 10.9.0.1",
                                          }));
    // One rule for each address, not for each service. It matches on the original destination,
    // since by then the packet already carries the node's address.
    EXPECT_EQ(chain(rules, "postrouting"),
              (std::vector<std::string>{"ct status dnat ct original ip daddr 10.9.0.100 snat ip to 10.9.0.100",
                                        "ct status dnat ct original ip daddr 10.9.0.101 snat ip to 10.9.0.101"}));
    // A reset exists only in TCP, so the UDP port gets a plain reject, which answers with an ICMP
    // error.
    EXPECT_EQ(chain(rules, "input"), (std::vector<std::string>{
                                         "ip daddr 10.9.0.100 tcp dport 80 reject with tcp reset",
                                         "ip daddr 10.9.0.100 udp dport 53 reject",
                                         "ip daddr 10.9.0.101 tcp dport 80 reject with tcp reset",
                                         "ip daddr 10.9.0.101 udp dport 53 reject",
                                     }));
    // No scalable resource uses the address yet: the table is there, empty.
    std::string none = sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {});
    // Even the refusal in input is missing here, because it is written per service. The
    // postrouting rule depends on the address alone and stays.
    EXPECT_TRUE(chain(none, "prerouting").empty());
    EXPECT_TRUE(chain(none, "input").empty());
    EXPECT_EQ(chain(none, "postrouting").size(), 1u);
}

TEST(LbRules, WeightEntriesNameANodeByNameOrId)
{
    // The numbers are the node ids, the other way an entry may name a node: "2@3" gives weight 2
    // to node3.
    const std::map<std::string, int> nodes = {{"node1", 1}, {"node2", 2}, {"node3", 3}};
    struct Case {
        std::vector<std::string> list;
        bool ok;
        std::map<std::string, int> weights;
        std::string why;
    };
    // 0 and 1000 are both allowed, and 0 is kept as an entry, not dropped. When a node is named
    // twice the later entry wins, so "1@node1" followed by "4@node1" gives 4. The weight is judged
    // apart from the node: "1@" has a good weight and is refused for its node, while "node1", with
    // no weight at all, gets the message about the form.
    const Case cases[] = {
        {{}, true, {}, ""},
        {{"3@node1", "0@node2"}, true, {{"node1", 3}, {"node2", 0}}, ""},
        {{"2@3", "1000@node1"}, true, {{"node3", 2}, {"node1", 1000}}, ""},
        {{"1@node1", "4@node1"}, true, {{"node1", 4}}, ""},
        {{"1001@node1"}, false, {}, "Load_balancing_weights entry \"1001@node1\" is not WEIGHT@NODE with a WEIGHT "
                                    "from 0 to 1000"},
        {{"-1@node1"}, false, {}, "Load_balancing_weights entry \"-1@node1\" is not WEIGHT@NODE with a WEIGHT from 0 "
                                  "to 1000"},
        {{"node1"}, false, {}, "Load_balancing_weights entry \"node1\" is not WEIGHT@NODE with a WEIGHT from 0 to "
                               "1000"},
        {{"1@"}, false, {}, "Load_balancing_weights entry \"1@\" names no node of the cluster"},
        {{"1@node9"}, false, {}, "Load_balancing_weights entry \"1@node9\" names no node of the cluster"},
        {{"1@9"}, false, {}, "Load_balancing_weights entry \"1@9\" names no node of the cluster"},
    };
    for (const auto &c : cases) {
        std::map<std::string, int> out;
        std::string why;
        EXPECT_EQ(sharedaddr::parse_weights(c.list, nodes, out, why), c.ok) << why;
        EXPECT_EQ(why, c.why);
        // After a refusal only the message is checked; what the map then holds is left open.
        if (c.ok) {
            EXPECT_EQ(out, c.weights);
        }
    }
}

TEST(LbRules, NodeAddressesAndPortsAreReadAsWritten)
{
    std::map<std::string, in_addr> addrs;
    std::string why;
    ASSERT_TRUE(sharedaddr::parse_node_addresses({"node1=10.9.0.1", "node2=192.168.4.7"}, addrs, why)) << why;
    EXPECT_EQ(addrs.size(), 2u);
    // Both sides are in network byte order, as inet_pton() leaves them, so they compare without
    // conversion.
    EXPECT_EQ(addrs["node2"].s_addr, ip("192.168.4.7").s_addr);
    // Beside the entries with a missing half, this takes in an address of three parts, a multicast
    // address, the unspecified address and a host name. Names are not looked up here, and every
    // one of these gets the same message.
    for (const char *bad : {"node1", "=10.9.0.1", "node1=", "node1=10.9.0", "node1=224.0.0.1", "node1=0.0.0.0",
                            "node1=host.example"}) {
        why.clear();
        EXPECT_FALSE(sharedaddr::parse_node_addresses({bad}, addrs, why)) << bad;
        EXPECT_EQ(why, std::string("Node_addresses entry \"") + bad +
                           "\" is not NODE=ADDRESS with a unicast IPv4 ADDRESS");
    }
    struct Port {
        const char *element;
        bool ok;
        int proto, port;
    };
    // The protocol is read in either case, and a name may stand before the port, as in
    // "web/443/tcp". The port has to be a number from 1 to 65535, so 0, 65536 and the service name
    // http are refused, as is a port without a protocol.
    const Port ports[] = {
        {"8080/tcp", true, IPPROTO_TCP, 8080},   {"53/UDP", true, IPPROTO_UDP, 53},
        {"web/443/tcp", true, IPPROTO_TCP, 443}, {"80/sctp", false, 0, 0},
        {"0/tcp", false, 0, 0},                  {"65536/tcp", false, 0, 0},
        {"80", false, 0, 0},                     {"http/tcp", false, 0, 0},
    };
    for (const auto &p : ports) {
        int proto = 0, port = 0;
        EXPECT_EQ(sharedaddr::parse_port(p.element, proto, port), p.ok) << p.element;
        // For a refused element the two outputs are not looked at, so the zeros in the table are
        // only fillers.
        if (p.ok) {
            EXPECT_EQ(proto, p.proto) << p.element;
            EXPECT_EQ(port, p.port) << p.element;
        }
    }
}

// A member node's own connections go to its own instance before the
// spread: every member in prerouting, this node (when a member) in output;
// with no node serving too.
TEST(LbRules, AMembersOwnConnectionsGoToItsOwnInstance)
{
    const std::string at = "ip daddr 10.9.0.100 tcp dport 80 ";
    const std::string spread = at + "dnat ip to 10.9.0.1";
    struct Case {
        const char *name;
        std::vector<Destination> dests;
        // Index into the members set below, not a node id: 1 means node2, and -1 that this machine
        // is none of them.
        int self;
        std::vector<std::string> prerouting, output;
    } cases[] = {
        {"this node a member, one serving", {dest("node1", "10.9.0.1")}, 1,
         {"ip saddr 10.9.0.1 " + at + "dnat ip to 10.9.0.1", "ip saddr 10.9.0.2 " + at + "dnat ip to 10.9.0.2", spread},
         {at + "dnat ip to 10.9.0.2", "ip saddr 10.9.0.1 " + at + "dnat ip to 10.9.0.1",
          "ip saddr 10.9.0.2 " + at + "dnat ip to 10.9.0.2", spread}},
        {"this node no member, none serving", {}, -1,
         {"ip saddr 10.9.0.1 " + at + "dnat ip to 10.9.0.1", "ip saddr 10.9.0.2 " + at + "dnat ip to 10.9.0.2"},
         {"ip saddr 10.9.0.1 " + at + "dnat ip to 10.9.0.1", "ip saddr 10.9.0.2 " + at + "dnat ip to 10.9.0.2"}},
    };
    for (const auto &c : cases) {
        Service svc = tcp(80, Policy::Spread, c.dests);
        svc.members = {dest("node1", "10.9.0.1"), dest("node2", "10.9.0.2")};
        svc.self = c.self;
        std::string rules = sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {svc});
        EXPECT_EQ(chain(rules, "prerouting"), c.prerouting) << c.name;
        EXPECT_EQ(chain(rules, "output"), c.output) << c.name;
        // The members' own rules change nothing in input, where the refusal stands with and
        // without a serving node.
        EXPECT_EQ(chain(rules, "input"), std::vector<std::string>{at + "reject with tcp reset"}) << c.name;
    }
}

// As root: nft takes every kind of ruleset in a network namespace of the
// test's own, replaces the table whole when given it again, and the removal
// leaves no table, whether there was one or not.
// Direct return's slots: shared as the weights say, and a destination
// that leaves or comes moves few of the slots of the ones that stay.
TEST(LbRules, DirectReturnsSlotsFollowTheWeightsAndMoveLittleWhenTheSetChanges)
{
    using sharedaddr::kSlots;
    const Destination n1 = dest("node1", "10.9.0.1"), n2 = dest("node2", "10.9.0.2"), n3 = dest("node3", "10.9.0.3");
    // Returns how many slots each destination got, in the order of dests. slot_owners() gives for
    // every slot an index into that list.
    auto counts = [](const std::vector<Destination> &dests) {
        std::vector<int> n(dests.size(), 0);
        std::vector<int> owner = sharedaddr::slot_owners(dests);
        EXPECT_EQ(owner.size(), static_cast<size_t>(kSlots));
        for (int o : owner) {
            EXPECT_GE(o, 0);
            EXPECT_LT(o, static_cast<int>(dests.size()));
            // The two expectations above do not stop the test, so an index out of range still has
            // to be kept away from the vector.
            if (o >= 0 && o < static_cast<int>(dests.size()))
                ++n[static_cast<size_t>(o)];
        }
        return n;
    };
    // No destination gives an empty list and not slots without an owner, so a caller has to handle
    // that case before looking up a slot.
    EXPECT_TRUE(sharedaddr::slot_owners({}).empty());
    EXPECT_EQ(counts({n2}), (std::vector<int>{kSlots}));
    // Equal weights: within one slot of each other.
    std::vector<int> three = counts({n1, n2, n3});
    for (int c : three) {
        // With 1021 slots a third is 340 with one left over, so the counts have to be 340, 340 and
        // 341 in some order.
        EXPECT_GE(c, kSlots / 3);
        EXPECT_LE(c, kSlots / 3 + 1);
    }
    // Weights 1, 2, 3: a sixth, a third and a half, within a few slots.
    std::vector<int> weighted = counts({dest("node1", "10.9.0.1", 1), dest("node2", "10.9.0.2", 2),
                                        dest("node3", "10.9.0.3", 3)});
    // Whole-number division gives 170, 340 and 510. The margin of 6 on either side lets node1 have
    // from 164 to 176 slots.
    const int expected[] = {kSlots / 6, kSlots / 3, kSlots / 2};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(weighted[i], expected[i] - 6) << i;
        EXPECT_LE(weighted[i], expected[i] + 6) << i;
    }
    // The same set gives the same slots (every node computes the same).
    EXPECT_EQ(sharedaddr::slot_owners({n1, n2, n3}), sharedaddr::slot_owners({n1, n2, n3}));

    // node2 leaves, then a fourth comes: the slots of the nodes that stay
    // nearly all keep their owner.
    struct Change {
        const char *name;
        std::vector<Destination> before, after;
    };
    const Destination n4 = dest("node4", "10.9.0.4");
    // In the first and the last change the nodes behind the one that left move down one place in
    // the list, which must not move their slots.
    const Change changes[] = {
        {"node2 leaves", {n1, n2, n3}, {n1, n3}},
        {"node4 comes", {n1, n2, n3}, {n1, n2, n3, n4}},
        {"node1 leaves of four", {n1, n2, n3, n4}, {n2, n3, n4}},
    };
    for (const auto &c : changes) {
        std::vector<int> before = sharedaddr::slot_owners(c.before), after = sharedaddr::slot_owners(c.after);
        int kept = 0, staying = 0;
        for (int slot = 0; slot < kSlots; ++slot) {
            // Owners are compared by name because an index means different nodes in the two lists:
            // when node2 leaves, node3 goes from index 2 to index 1.
            const std::string &was = c.before[static_cast<size_t>(before[static_cast<size_t>(slot)])].node;
            const std::string &now = c.after[static_cast<size_t>(after[static_cast<size_t>(slot)])].node;
            auto named = [](const std::string &node) {
                // The predicate holds a reference to the name. That is sound because was and now
                // refer to strings inside c, which live longer than the calls below.
                return [&node](const Destination &d) { return d.node == node; };
            };
            bool stays = std::any_of(c.after.begin(), c.after.end(), named(was));
            // A slot that goes to a node not there before is a needed move, so it counts as kept;
            // a slot passed between two nodes that were both there does not. Slots of a node that
            // left have to move and are not counted at all.
            bool new_node = std::none_of(c.before.begin(), c.before.end(), named(now));
            if (!stays)
                continue;
            ++staying;
            kept += was == now || new_node;
        }
        printf("%s: %d of the %d slots of the nodes that stay keep their node or go to the new one\n", c.name, kept,
               staying);
        // At least nine in ten, in whole numbers. If 681 slots belong to nodes that stay, 613 have
        // to be kept, so at most 68 may change hands without need.
        EXPECT_GE(kept * 100, staying * 90) << c.name;
    }
}

// Direct return's rules: the packets to a port at the address are sent on
// to the slot's node (fwd on the address's interface) or taken in here
// when the slot is this node's; a port with no destination is refused but
// to this node's own connections.
TEST(LbRules, DirectReturnSendsEachSlotToItsNodeAndTakesThisNodesIn)
{
    // The rules are made for node1, so node1 gets no forwarding chain and its slots end in accept.
    // The UDP service has only node2 and port 81 has nobody, which covers the rules without a map
    // and the refusal.
    const Destination n1 = dest("node1", "10.9.0.1"), n2 = dest("node2", "10.9.0.2"), n3 = dest("node3", "10.9.0.3");
    Service udp = tcp(53, Policy::Sticky, {n2});
    udp.proto = IPPROTO_UDP;
    std::string rules =
        sharedaddr::direct_ruleset("zrcluster_sa", {{ip("10.9.0.100"), "eth0"}},
                                   {tcp(80, Policy::Spread, {n1, n2, n3}), udp, tcp(81, Policy::Spread, {})}, "node1");
    // Tables of both families are deleted first, so a change from forwarding by nat to direct
    // return leaves no nat rule behind. The forwarding chains stand before the chain whose rules
    // jump to them.
    const std::string head = "table inet zrcluster_sa\ndelete table inet zrcluster_sa\n"
                             "table netdev zrcluster_sa\ndelete table netdev zrcluster_sa\n"
                             "table netdev zrcluster_sa {\n"
                             "\tchain to_10_9_0_2_0 {\n\t\tfwd ip to 10.9.0.2 device \"eth0\"\n\t}\n"
                             "\tchain to_10_9_0_3_0 {\n\t\tfwd ip to 10.9.0.3 device \"eth0\"\n\t}\n"
                             "\tchain in_0 {\n"
                             "\t\ttype filter hook ingress device \"eth0\" priority filter; policy accept;\n";
    // Has to stop the test on a mismatch, since the length of head is used to cut the rule out
    // below.
    ASSERT_EQ(rules.substr(0, head.size()), head) << rules;
    // Port 81 has no rule at ingress, so its packets go up the stack and meet the refusal in
    // input. The test on lo there is what lets this node's own connections through.
    const std::string tail = "\t\tip daddr 10.9.0.100 udp dport 53 goto to_10_9_0_2_0\n"
                             "\t}\n"
                             "}\n"
                             "table inet zrcluster_sa {\n"
                             "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n"
                             "\t\tiifname != \"lo\" ip daddr 10.9.0.100 tcp dport 81 reject with tcp reset\n"
                             "\t}\n"
                             "}\n";
    // The sizes are unsigned; without this check a text that is too short would make the
    // subtraction wrap around.
    ASSERT_GE(rules.size(), head.size() + tail.size());
    EXPECT_EQ(rules.substr(rules.size() - tail.size()), tail) << rules;
    // The spread rule: the hash of the client's address and port, each slot's verdict that of its owner.
    std::string rule = rules.substr(head.size(), rules.size() - head.size() - tail.size());
    char seed[16];
    snprintf(seed, sizeof seed, "0x%08x", sharedaddr::sticky_seed("zrcluster_sa"));
    const std::string lead = "\t\tip daddr 10.9.0.100 tcp dport 80 jhash ip saddr . tcp sport mod 1021 seed " +
                             std::string(seed) + " vmap { ";
    // Again a hard stop: the map is found by cutting off exactly this lead and the three
    // characters of the closing brace.
    ASSERT_EQ(rule.substr(0, lead.size()), lead) << rule;
    ASSERT_EQ(rule.substr(rule.size() - 3), " }\n");
    std::vector<int> owner = sharedaddr::slot_owners({n1, n2, n3});
    // Indexed by position in the destinations given above: 0 is node1, this node, and the others
    // go to their forwarding chain.
    const std::string verdicts[] = {"accept", "goto to_10_9_0_2_0", "goto to_10_9_0_3_0"};
    std::string map = rule.substr(lead.size(), rule.size() - lead.size() - 3);
    int next = 0;
    // Takes one entry up to the next comma and space. The last entry has none after it, and at is
    // then set to the end, which finishes the loop.
    for (size_t at = 0; at < map.size();) {
        size_t end = map.find(", ", at);
        std::string entry = map.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? map.size() : end + 2;
        int from = 0, to = 0;
        char verdict[64] = "";
        // One slot an element, no ranges: a map with ranges is an
        // interval set, whose lookups miss while the kernel swaps rules.
        ASSERT_EQ(sscanf(entry.c_str(), "%d-%d : %63[^\n]", &from, &to, verdict), 1) << entry;
        // An entry such as "5 : accept" gives 1 with the range format above, which stops at the
        // missing dash, and 2 with this one. A range such as "5-7 : accept" would have given 3
        // above.
        ASSERT_EQ(sscanf(entry.c_str(), "%d : %63[^\n]", &from, verdict), 2) << entry;
        to = from;
        // Every entry has to carry on where the last one ended, so no slot is missing or there
        // twice. With the check after the loop that the count reached kSlots, the map is known to
        // cover every result of the hash.
        ASSERT_EQ(from, next) << entry;
        for (int slot = from; slot <= to; ++slot)
            ASSERT_EQ(verdict, verdicts[owner[static_cast<size_t>(slot)]]) << "slot " << slot;
        next = to + 1;
    }
    EXPECT_EQ(next, sharedaddr::kSlots);

    // Sticky hashes the client's address alone; one destination needs no map.
    Service sticky = tcp(80, Policy::Sticky, {n2, n3});
    EXPECT_NE(sharedaddr::direct_ruleset("zrcluster_sa", {{ip("10.9.0.100"), "eth0"}}, {sticky}, "node1")
                  .find("tcp dport 80 jhash ip saddr mod 1021 seed "),
              std::string::npos);
    EXPECT_NE(sharedaddr::direct_ruleset("zrcluster_sa", {{ip("10.9.0.100"), "eth0"}}, {tcp(80, Policy::Spread, {n1})},
                                         "node1")
                  .find("\t\tip daddr 10.9.0.100 tcp dport 80 accept\n"),
              std::string::npos);
    // Removes the netdev table only. The inet table is replaced by the ruleset that follows or
    // precedes it when nat takes over again.
    EXPECT_EQ(sharedaddr::direct_removal("zrcluster_sa"),
              "table netdev zrcluster_sa\ndelete table netdev zrcluster_sa\n");
    for (const char *name : {"eth0", "br-lan.10", "veth@1", "wlp3s0"})
        EXPECT_TRUE(sharedaddr::plain_device(name)) << name;
    // The name is written between quotes in the rules, where a quote of its own would end it
    // early. "sixteen_letters_" has 16 characters, one more than Linux allows for an interface
    // name.
    for (const char *name : {"", "eth 0", "a\"b", "sixteen_letters_", "tab\tx"})
        EXPECT_FALSE(sharedaddr::plain_device(name)) << name;
}

TEST(LbRules, TheKernelTakesTheRules)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own";
    if (access("/usr/sbin/nft", X_OK) != 0)
        GTEST_SKIP() << "nft is not installed";
    std::string dir = "/tmp/zrtest_lbrules." + std::to_string(getpid());
    // The directory carries the process id, so runs at the same time do not write into each
    // other's files.
    zrtest::make_dirs(dir);
    Service udp = tcp(53, Policy::Sticky, {dest("node1", "10.9.0.1", 2), dest("node2", "10.9.0.2", 1)});
    udp.proto = IPPROTO_UDP;
    // The order is part of the test. The first step removes a table that was never there, the next
    // ones replace a table already loaded, and step 5 removes an existing one. Step 6 then starts
    // direct return from nothing, and step 7 goes back to nat in a single file that also takes the
    // netdev table away.
    const std::vector<std::string> steps = {
        sharedaddr::removal("zrcluster_sa"),
        sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {}),
        sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100"), ip("10.9.0.101")},
                            {tcp(80, Policy::Spread,
                                 {dest("node1", "10.9.0.1", 1), dest("node2", "10.9.0.2", 2),
                                  dest("node3", "10.9.0.3", 3)}),
                             udp, tcp(81, Policy::Spread, {})}),
        [] {
            Service h = tcp(80, Policy::Spread, {});
            h.members = {dest("node1", "10.9.0.1"), dest("node2", "10.9.0.2")};
            // Index 0, so this node is node1. The service has members but no destination, the form
            // in which only the members' own rules are written.
            h.self = 0;
            return sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {h});
        }(),
        sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {tcp(80, Policy::Spread, {dest("n", "10.9.0.1")})}),
        sharedaddr::removal("zrcluster_sa"),
        // Direct return, on a dummy interface of the namespace, and back.
        sharedaddr::direct_ruleset("zrcluster_sa", {{ip("10.9.0.100"), "eth0"}, {ip("10.9.0.101"), "eth0"}},
                                   {tcp(80, Policy::Spread,
                                        {dest("node1", "10.9.0.1", 1), dest("node2", "10.9.0.2", 2),
                                         dest("node3", "10.9.0.3", 3)}),
                                    udp, tcp(81, Policy::Spread, {})},
                                   "node1"),
        sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {}) + sharedaddr::direct_removal("zrcluster_sa"),
    };
    // A netdev chain is bound to its device when it is loaded, so eth0 has to exist before step 6.
    // With set -e the first file that nft refuses ends the script with an error and later steps
    // cannot hide it.
    std::string script = "set -e\nip link add eth0 type veth peer name eth1\nip link set eth0 up\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string file = dir + "/step" + std::to_string(i) + ".nft";
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(steps[i].c_str(), f);
        fclose(f);
        script += "nft -f " + file + "\necho step " + std::to_string(i) + "; nft list tables\n";
        // Two addresses times the two ports with destinations, in both prerouting and output, make
        // the 8 rules expected below. Port 81 has no destination and adds none.
        if (i == 2)
            script += "nft list table inet zrcluster_sa | grep -c 'dnat ip to'\n";
        // Expects 2: one chain each for node2 and node3. Both addresses are on eth0 and share
        // these chains, and node1 is this node.
        if (i == 6)
            script += "nft list table netdev zrcluster_sa | grep -c 'fwd ip to'\n";
    }
    {
        // The braces end the life of this f before the script is run; the file is closed by then,
        // so the shell reads all of it.
        FILE *f = fopen((dir + "/steps.sh").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(script.c_str(), f);
        fclose(f);
    }
    // The error output goes into the same file, so that a refusal by nft is shown when the test
    // fails.
    std::string cmd = "unshare -n sh " + dir + "/steps.sh > " + dir + "/out 2>&1";
    int rc = system(cmd.c_str());
    std::string out = zrtest::read_file(dir + "/out");
    // Done before the assertions below, so a failure there leaves no directory behind.
    zrtest::remove_tree(dir);
    ASSERT_EQ(rc, 0) << out;
    // The tables are listed after every step. Only the table of the current mode may be there, and
    // after step 5 none at all; in direct return both families are present, as the refusals stay
    // in the inet table.
    EXPECT_EQ(out, "step 0\n"
                   "step 1\ntable inet zrcluster_sa\n"
                   "step 2\ntable inet zrcluster_sa\n8\n"
                   "step 3\ntable inet zrcluster_sa\n"
                   "step 4\ntable inet zrcluster_sa\n"
                   "step 5\n"
                   "step 6\ntable netdev zrcluster_sa\ntable inet zrcluster_sa\n2\n"
                   "step 7\ntable inet zrcluster_sa\n");
}

} // namespace
