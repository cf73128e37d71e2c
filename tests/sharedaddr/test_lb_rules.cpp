// The load balancing rules of a shared address as the kernel gets them:
// table names, weights and policies into nftables text, the entries of
// Load_balancing_weights, Node_addresses and Port_list; and, as root, the
// text taken by nft in a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lb_rules.h"
#include "zrtest_util.h"

namespace {

using sharedaddr::Destination;
using sharedaddr::Policy;
using sharedaddr::Service;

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
    std::vector<std::string> out;
    size_t at = rules.find("\tchain " + name + " {\n");
    if (at == std::string::npos)
        return out;
    at = rules.find('\n', rules.find('\n', at) + 1) + 1; // past the chain's type line
    while (at < rules.size() && rules.compare(at, 2, "\t}") != 0) {
        size_t end = rules.find('\n', at);
        out.push_back(rules.substr(at + 2, end - at - 2));
        at = end + 1;
    }
    return out;
}

TEST(LbRules, TableNamesKeepLettersAndDigitsAndWriteTheRestInHex)
{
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
    EXPECT_NE(sharedaddr::table_name("a_5Fb"), sharedaddr::table_name("a_b"));
}

TEST(LbRules, OneTransactionReplacesTheWholeTable)
{
    std::string rules = sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")},
                                            {tcp(8080, Policy::Spread, {dest("node1", "10.9.0.1"),
                                                                         dest("node2", "10.9.0.2")})});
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
    EXPECT_EQ(sharedaddr::removal("zrcluster_sa"), "table inet zrcluster_sa\ndelete table inet zrcluster_sa\n");
}

TEST(LbRules, WeightsAndPoliciesChooseTheNode)
{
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
    const Case cases[] = {
        {"one node", tcp(80, Policy::Spread, {dest("node1", "10.9.0.1")}), {at + "dnat ip to 10.9.0.1"}},
        {"one node, sticky", tcp(80, Policy::Sticky, {dest("node2", "10.9.0.2", 5)}), {at + "dnat ip to 10.9.0.2"}},
        {"three equal",
         tcp(80, Policy::Spread, {dest("node1", "10.9.0.1"), dest("node2", "10.9.0.2"), dest("node3", "10.9.0.3")}),
         {at + "dnat ip to numgen random mod 3 map { 0 : 10.9.0.1, 1 : 10.9.0.2, 2 : 10.9.0.3 }"}},
        {"three weighted 1, 2, 3",
         tcp(80, Policy::Spread,
             {dest("node1", "10.9.0.1", 1), dest("node2", "10.9.0.2", 2), dest("node3", "10.9.0.3", 3)}),
         {at + "dnat ip to numgen random mod 6 map { 0 : 10.9.0.1, 1-2 : 10.9.0.2, 3-5 : 10.9.0.3 }"}},
        {"three weighted, sticky",
         tcp(80, Policy::Sticky,
             {dest("node1", "10.9.0.1", 3), dest("node2", "10.9.0.2", 1), dest("node3", "10.9.0.3", 1000)}),
         {at + "dnat ip to jhash ip saddr mod 1004 seed " + seed +
          " map { 0-2 : 10.9.0.1, 3 : 10.9.0.2, 4-1003 : 10.9.0.3 }"}},
        {"no node", tcp(80, Policy::Spread, {}), {}},
    };
    for (const auto &c : cases) {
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
    auto udp = [](int port, std::vector<Destination> dests) {
        Service s = tcp(port, Policy::Spread, std::move(dests));
        s.proto = IPPROTO_UDP;
        return s;
    };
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
        for (const auto &l : sharedaddr::stale_destinations(ip("10.9.0.100"), c.now, tracked)) {
            char buf[INET_ADDRSTRLEN] = "";
            EXPECT_EQ(l.proto, IPPROTO_TCP) << c.name;
            EXPECT_EQ(l.port, 80) << c.name;
            got.push_back(l.node + " " + inet_ntop(AF_INET, &l.addr, buf, sizeof buf));
        }
        EXPECT_EQ(got, c.cut) << c.name;
    }
    EXPECT_EQ(sharedaddr::conntrack_listing(ip("10.9.0.100"), IPPROTO_UDP, 53),
              (std::vector<std::string> {"-L", "-f", "ipv4", "-p", "udp", "--orig-dst", "10.9.0.100", "--orig-port-dst",
                                         "53"}));
}

TEST(LbRules, EveryAddressAndPortHasItsRules)
{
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
    EXPECT_EQ(chain(rules, "postrouting"),
              (std::vector<std::string>{"ct status dnat ct original ip daddr 10.9.0.100 snat ip to 10.9.0.100",
                                        "ct status dnat ct original ip daddr 10.9.0.101 snat ip to 10.9.0.101"}));
    EXPECT_EQ(chain(rules, "input"), (std::vector<std::string>{
                                         "ip daddr 10.9.0.100 tcp dport 80 reject with tcp reset",
                                         "ip daddr 10.9.0.100 udp dport 53 reject",
                                         "ip daddr 10.9.0.101 tcp dport 80 reject with tcp reset",
                                         "ip daddr 10.9.0.101 udp dport 53 reject",
                                     }));
    // No scalable resource uses the address yet: the table is there, empty.
    std::string none = sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {});
    EXPECT_TRUE(chain(none, "prerouting").empty());
    EXPECT_TRUE(chain(none, "input").empty());
    EXPECT_EQ(chain(none, "postrouting").size(), 1u);
}

TEST(LbRules, WeightEntriesNameANodeByNameOrId)
{
    const std::map<std::string, int> nodes = {{"node1", 1}, {"node2", 2}, {"node3", 3}};
    struct Case {
        std::vector<std::string> list;
        bool ok;
        std::map<std::string, int> weights;
        std::string why;
    };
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
    EXPECT_EQ(addrs["node2"].s_addr, ip("192.168.4.7").s_addr);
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
    const Port ports[] = {
        {"8080/tcp", true, IPPROTO_TCP, 8080},   {"53/UDP", true, IPPROTO_UDP, 53},
        {"web/443/tcp", true, IPPROTO_TCP, 443}, {"80/sctp", false, 0, 0},
        {"0/tcp", false, 0, 0},                  {"65536/tcp", false, 0, 0},
        {"80", false, 0, 0},                     {"http/tcp", false, 0, 0},
    };
    for (const auto &p : ports) {
        int proto = 0, port = 0;
        EXPECT_EQ(sharedaddr::parse_port(p.element, proto, port), p.ok) << p.element;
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
        EXPECT_EQ(chain(rules, "input"), std::vector<std::string>{at + "reject with tcp reset"}) << c.name;
    }
}

// As root: nft takes every kind of ruleset in a network namespace of the
// test's own, replaces the table whole when given it again, and the removal
// leaves no table, whether there was one or not.
TEST(LbRules, TheKernelTakesTheRules)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own";
    if (access("/usr/sbin/nft", X_OK) != 0)
        GTEST_SKIP() << "nft is not installed";
    std::string dir = "/tmp/zrtest_lbrules." + std::to_string(getpid());
    zrtest::make_dirs(dir);
    Service udp = tcp(53, Policy::Sticky, {dest("node1", "10.9.0.1", 2), dest("node2", "10.9.0.2", 1)});
    udp.proto = IPPROTO_UDP;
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
            h.self = 0;
            return sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {h});
        }(),
        sharedaddr::ruleset("zrcluster_sa", {ip("10.9.0.100")}, {tcp(80, Policy::Spread, {dest("n", "10.9.0.1")})}),
        sharedaddr::removal("zrcluster_sa"),
    };
    std::string script = "set -e\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string file = dir + "/step" + std::to_string(i) + ".nft";
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(steps[i].c_str(), f);
        fclose(f);
        script += "nft -f " + file + "\necho step " + std::to_string(i) + "; nft list tables\n";
        if (i == 2)
            script += "nft list table inet zrcluster_sa | grep -c 'dnat ip to'\n";
    }
    {
        FILE *f = fopen((dir + "/steps.sh").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(script.c_str(), f);
        fclose(f);
    }
    std::string cmd = "unshare -n sh " + dir + "/steps.sh > " + dir + "/out 2>&1";
    int rc = system(cmd.c_str());
    std::string out = zrtest::read_file(dir + "/out");
    zrtest::remove_tree(dir);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "step 0\n"
                   "step 1\ntable inet zrcluster_sa\n"
                   "step 2\ntable inet zrcluster_sa\n8\n"
                   "step 3\ntable inet zrcluster_sa\n"
                   "step 4\ntable inet zrcluster_sa\n"
                   "step 5\n");
}

} // namespace
