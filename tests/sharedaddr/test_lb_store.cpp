// What the load balancer of a shared address reads of the store: the
// scalable resources that use it, their ports, and the nodes that serve
// them as the manager and the fault monitors record it (group and resource
// state, status, presence), weighted and with their forwarding addresses.
// Runs as any user, on a private root's store (and on etcd, see
// tests/CMakeLists.txt).
#include "lb_store_fixture.h"

namespace {

using lbtest::LbStore;

// destinations() renders one reading as a string with the ports, their nodes in order and each
// weight, so a single comparison pins all three.
TEST_F(LbStore, TheNodesWhereTheResourceServesAreTheDestinations)
{
    // Before anything is online both ports are still listed, with "none": a service does not
    // vanish because no node serves it.
    EXPECT_EQ(destinations(), "tcp/8080: none; tcp/8443: none");
    online("web-rg", "web", "node1");
    online("web-rg", "web", "node3");
    EXPECT_EQ(destinations(), "tcp/8080: node1 (1), node3 (1); tcp/8443: node1 (1), node3 (1)");
    // Neither an unmonitored online state nor a degraded status takes a node out. node2 came
    // online last yet stands between node1 and node3, so the list does not follow the order of
    // arrival.
    online("web-rg", "web", "node2", ZRHA_RSTATE_ONLINE_NOT_MONITORED, ZRHA_RSTATUS_DEGRADED);
    EXPECT_EQ(destinations(), "tcp/8080: node1 (1), node2 (1), node3 (1); tcp/8443: node1 (1), node2 (1), node3 (1)");
    // Another resource of the group faulted on node3: web still serves there.
    ASSERT_EQ(write([&] { return zr::rgm_set_state(*s_, zr::Kind::Group, "web-rg", "node3", ZRHA_RGSTATE_ONLINE_FAULTED); }),
              0);
    EXPECT_EQ(destinations(), "tcp/8080: node1 (1), node2 (1), node3 (1); tcp/8443: node1 (1), node2 (1), node3 (1)");
}

// Every node of the group with a forwarding address is a member, serving
// or not, and this node is marked when it is one.
TEST_F(LbStore, EveryNodeOfTheGroupIsAMemberAndThisNodeIsMarked)
{
    online("web-rg", "web", "node2");
    // Takes a fresh snapshot on each call, returns the members of its first service as
    // name=address, and hands that service's self index back through the parameter.
    auto members = [this](int &self) {
        std::vector<std::string> out;
        sharedaddr::Snapshot snap = snapshot();
        EXPECT_EQ(snap.services.size(), 2u);
        // -2 stands for no service at all, which keeps it apart from the -1 that the snapshot
        // gives when this node is not a member.
        self = snap.services.empty() ? -2 : snap.services[0].self;
        // One arm of the conditional is a temporary, so the result is a copy of the vector, and
        // the range-for keeps that copy alive for the whole loop.
        for (const auto &m : snap.services.empty() ? std::vector<sharedaddr::Destination>{} : snap.services[0].members) {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &m.addr, buf, sizeof buf);
            out.push_back(m.node + "=" + buf);
        }
        return out;
    };
    int self = 0;
    EXPECT_EQ(members(self), (std::vector<std::string>{"node1=10.9.0.1", "node2=10.9.0.2", "node3=10.9.0.3"}));
    EXPECT_EQ(self, -1); // this machine is none of them
    const std::string here = zrtest::hostname();
    // The three changes go into one write, and the first non-zero code ends it. This host is put
    // in the middle of Nodelist but last in Node_addresses, and node3 drops out of both.
    ASSERT_EQ(write([&] {
                  if (int rc = s_->add_node(here, 4); rc != 0)
                      return rc;
                  if (int rc = s_->set_value(zr::Kind::Group, "web-rg", zr::Scope::System, "Nodelist", "",
                                             "node1," + here + ",node2");
                      rc != 0)
                      return rc;
                  return set("sa", {{1, "Node_addresses", "node1=10.9.0.1,node2=10.9.0.2," + here + "=10.9.0.4"}});
              }),
              0);
    // The order is that of Nodelist, not of Node_addresses, so this host is at index 1, the value
    // self must have.
    EXPECT_EQ(members(self), (std::vector<std::string>{"node1=10.9.0.1", here + "=10.9.0.4", "node2=10.9.0.2"}));
    EXPECT_EQ(self, 1);
    // This host is a member but was never brought online, so it is no destination.
    EXPECT_EQ(destinations(), "tcp/8080: node2 (1); tcp/8443: node2 (1)");
}

// Each case breaks one condition on node2 while node1 goes on serving as the control.
TEST_F(LbStore, ANodeLeavesWhenItsInstanceOrItsNodeStopsServing)
{
    // The name is more than a label for failures: the loop compares it with "weight 0" to choose
    // the expected drained list, so the two texts must stay equal.
    struct Case {
        const char *name;
        std::function<int()> change; // on node2
    };
    // The returned closure outlives this call, so it captures kind, name and code by copy; a
    // reference to them would dangle by the time the case runs.
    auto state = [this](zr::Kind kind, const char *name, int code) {
        return [=, this] { return zr::rgm_set_state(*s_, kind, name, "node2", code); };
    };
    auto status = [this](int code) {
        return [=, this] {
            return s_->set_value(zr::Kind::Resource, "web", zr::Scope::System, "Status", "node2", std::to_string(code));
        };
    };
    const Case cases[] = {
        {"group going offline", state(zr::Kind::Group, "web-rg", ZRHA_RGSTATE_PENDING_OFFLINE)},
        {"group offline", state(zr::Kind::Group, "web-rg", ZRHA_RGSTATE_OFFLINE)},
        {"resource stopping", state(zr::Kind::Resource, "web", ZRHA_RSTATE_STOPPING)},
        {"resource start failed", state(zr::Kind::Resource, "web", ZRHA_RSTATE_START_FAILED)},
        {"status faulted", status(ZRHA_RSTATUS_FAULTED)},
        {"status offline", status(ZRHA_RSTATUS_OFFLINE)},
        {"weight 0", [this] { return set("web", {{0, "Load_balancing_weights", "0@node2"}}); }},
        {"presence ended", [this] { return zr::rgm_beat(*s_, "node2", getpid(), now_ - 60 * 1000); }},
    };
    // Every round first brings both nodes online, empties the weights and renews node2's beat,
    // undoing what the case before it changed.
    for (const auto &c : cases) {
        online("web-rg", "web", "node1");
        online("web-rg", "web", "node2");
        ASSERT_EQ(write([this] {
                      if (int rc = set("web", {{0, "Load_balancing_weights", ""}}); rc != 0)
                          return rc;
                      return zr::rgm_beat(*s_, "node2", getpid(), now_);
                  }),
                  0);
        // Checks the restored start, so that a leftover of an earlier case cannot pass for the
        // effect of this one.
        ASSERT_EQ(destinations(), "tcp/8080: node1 (1), node2 (1); tcp/8443: node1 (1), node2 (1)") << c.name;
        ASSERT_EQ(write(c.change), 0) << c.name;
        EXPECT_EQ(destinations(), "tcp/8080: node1 (1); tcp/8443: node1 (1)") << c.name;
        // Only a node that serves with weight 0 keeps its connections (drained).
        std::vector<std::string> drained;
        // Compared as std::string because name is a plain pointer, and == on two pointers would
        // compare addresses.
        if (std::string(c.name) == "weight 0")
            drained = {"node2"};
        // The loop binds to a data member of the returned snapshot, which keeps the whole
        // temporary alive until the loop ends.
        for (const auto &svc : snapshot().services)
            EXPECT_EQ(svc.drained, drained) << c.name << " " << svc.port;
    }
}

TEST_F(LbStore, WeightsPolicyAndAddressesComeFromTheResources)
{
    for (const char *n : {"node1", "node2", "node3"})
        online("web-rg", "web", n);
    // A weight entry may give the node by name or by number: "2@2" gives node2 weight 2, and
    // node3, with no entry, gets 1. The new Port_list replaces both earlier ports.
    ASSERT_EQ(write([this] {
                  return set("web", {{0, "Load_balancing_weights", "3@node1,2@2"},
                                     {0, "Load_balancing_policy", "1"},
                                     {0, "Port_list", "80/tcp"}});
              }),
              0);
    EXPECT_EQ(destinations(), "tcp/80: node1 (3), node2 (2), node3 (1), sticky");
    // Direct return: the type's default, FALSE, then the shared address's own value.
    EXPECT_FALSE(snapshot().direct);
    ASSERT_EQ(write([this] { return set("sa", {{1, "Direct_return", "1"}}); }), 0);
    EXPECT_TRUE(snapshot().direct);
    // An explicit 0 after the 1 shows that the value is read, not merely that the property is set.
    ASSERT_EQ(write([this] { return set("sa", {{1, "Direct_return", "0"}}); }), 0);
    EXPECT_FALSE(snapshot().direct);

    // A second scalable resource on the address, and one that does not use it.
    group("dns-rg", "node3,node9");
    // The address is only one of two entries in Network_resources_used, and 80/tcp collides on
    // purpose with the port web already has.
    resource("dns", "dns-rg", "ORNX.cvn",
             {{0, "Scalable", "1"}, {0, "Network_resources_used", "other,sa"}, {0, "Port_list", "53/udp,80/tcp"}});
    resource("lone", "dns-rg", "ORNX.cvn",
             {{0, "Scalable", "1"}, {0, "Network_resources_used", "other"}, {0, "Port_list", "99/tcp"}});
    resource("fo", "dns-rg", "ORNX.cvn", {{0, "Network_resources_used", "sa"}, {0, "Port_list", "98/tcp"}});
    ASSERT_EQ(write([this] { return s_->add_node("node9", 9); }), 0);
    ASSERT_EQ(write([this] { return zr::rgm_beat(*s_, "node9", getpid(), now_); }), 0);
    // All three are online on the same nodes, so only their properties can keep two of them out:
    // lone does not name sa, and fo is not marked Scalable.
    for (const char *r : {"dns", "lone", "fo"}) {
        online("dns-rg", r, "node3");
        online("dns-rg", r, "node9");
    }
    std::vector<std::string> faults;
    // node9 is not in Node_addresses: its name resolves.
    EXPECT_EQ(destinations(&faults), "tcp/80: node1 (3), node2 (2), node3 (1), sticky; udp/53: node3 (1), node9 (1)");
    // A collision costs dns only the duplicate port; its 53/udp is still balanced. lone and fo are
    // passed over without a fault.
    EXPECT_EQ(faults, std::vector<std::string>{"resource dns: port 80/tcp is balanced for another resource of the "
                                               "shared address already"});
}

TEST_F(LbStore, ABadValueLeavesItsResourceOutAndSaysWhy)
{
    for (const char *n : {"node1", "node2"})
        online("web-rg", "web", n);
    group("b-rg", "node1");
    resource("b", "b-rg", "ORNX.cvn",
             {{0, "Scalable", "1"}, {0, "Network_resources_used", "sa"}, {0, "Port_list", "9090/tcp"}});
    online("b-rg", "b", "node1");
    struct Case {
        std::vector<Value> values; // of b
        std::string seen;
        std::vector<std::string> faults;
    };
    const std::string web = "tcp/8080: node1 (1), node2 (1); tcp/8443: node1 (1), node2 (1)";
    // A bad weight or policy drops all of b, whereas a bad port element drops only itself:
    // "9090/sctp,9091/tcp" still yields tcp/9091. The services of web stay as they were in every
    // case.
    const Case cases[] = {
        {{{0, "Load_balancing_weights", "x@node1"}},
         web,
         {"resource b: Load_balancing_weights entry \"x@node1\" is not WEIGHT@NODE with a WEIGHT from 0 to 1000"}},
        {{{0, "Load_balancing_policy", "7"}},
         web,
         {"resource b: Load_balancing_policy \"7\" is neither spread nor sticky"}},
        {{{0, "Port_list", "9090/sctp,9091/tcp"}},
         web + "; tcp/9091: node1 (1)",
         {"resource b: Port_list element \"9090/sctp\" is not PORT/tcp or PORT/udp"}},
    };
    for (const auto &c : cases) {
        // Puts back all three properties that the cases touch, since each case sets just one of
        // them.
        ASSERT_EQ(write([&] {
                      return set("b", {{0, "Load_balancing_weights", ""},
                                       {0, "Load_balancing_policy", "0"},
                                       {0, "Port_list", "9090/tcp"}});
                  }),
                  0);
        ASSERT_EQ(destinations(), web + "; tcp/9090: node1 (1)");
        ASSERT_EQ(write([&] { return set("b", c.values); }), 0);
        std::vector<std::string> faults;
        EXPECT_EQ(destinations(&faults), c.seen);
        EXPECT_EQ(faults, c.faults);
    }
    // A node with no forwarding address is left out, with a word.
    ASSERT_EQ(write([&] { return set("b", {{0, "Port_list", "9090/tcp"}}); }), 0);
    // The address list is shared, so node2 goes from both ports of web too, though b never ran
    // there.
    ASSERT_EQ(write([&] { return set("sa", {{1, "Node_addresses", "node1=10.9.0.1"}}); }), 0);
    std::vector<std::string> faults;
    EXPECT_EQ(destinations(&faults), "tcp/8080: node1 (1); tcp/8443: node1 (1); tcp/9090: node1 (1)");
    // node2 is lost from two ports, yet the fault is reported once.
    EXPECT_EQ(faults, std::vector<std::string>{"node node2 has no forwarding address: it is not in Node_addresses "
                                               "and its name does not resolve to an IPv4 address"});
}

} // namespace
