// What the load balancer of a shared address reads of the store: the
// scalable resources that use it, their ports, and the nodes that serve
// them as the manager and the fault monitors record it (group and resource
// state, status, presence), weighted and with their forwarding addresses.
// Runs as any user, on a private root's store (and on etcd, see
// tests/CMakeLists.txt).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lb_store.h"
#include "zr_clock.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"
#include "zrtest_root.h"

namespace {

class LbStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<zrtest::PrivateRoot>(
            std::vector<std::pair<std::string, int>>{{"node1", 1}, {"node2", 2}, {"node3", 3}});
        root_->register_type("ORNX.sharedaddr");
        root_->register_type("ORNX.cvn");
        ASSERT_EQ(zr::open_store(false, s_), 0);
        now_ = zr::wall_ms();
        ASSERT_EQ(write([&] {
                      for (const char *n : {"node1", "node2", "node3"})
                          if (int rc = zr::rgm_beat(*s_, n, getpid(), now_); rc != 0)
                              return rc;
                      return 0;
                  }),
                  0);
        group("sa-rg", "node1,node2");
        resource("sa", "sa-rg", "ORNX.sharedaddr",
                 {{1, "HostnameList", "10.9.0.100"},
                  {1, "Node_addresses", "node1=10.9.0.1,node2=10.9.0.2,node3=10.9.0.3"}});
        group("web-rg", "node1,node2,node3");
        resource("web", "web-rg", "ORNX.cvn",
                 {{0, "Scalable", "1"}, {0, "Network_resources_used", "sa"}, {0, "Port_list", "8080/tcp,8443/tcp"}});
    }

    int write(const std::function<int()> &fn) { return s_->write(fn); }

    void group(const std::string &name, const std::string &nodelist)
    {
        ASSERT_EQ(write([&] {
                      zr::Object g;
                      g.kind = zr::Kind::Group;
                      g.name = name;
                      if (int rc = s_->create_object(g); rc != 0)
                          return rc;
                      return s_->set_value(zr::Kind::Group, name, zr::Scope::System, "Nodelist", "", nodelist);
                  }),
                  0);
    }

    struct Value {
        int ext;
        std::string prop, value;
    };
    void resource(const std::string &name, const std::string &grp, const std::string &type,
                  const std::vector<Value> &values)
    {
        ASSERT_EQ(write([&] {
                      zr::Object r;
                      r.kind = zr::Kind::Resource;
                      r.name = name;
                      r.group = grp;
                      r.type = type;
                      if (int rc = s_->create_object(r); rc != 0)
                          return rc;
                      return set(name, values);
                  }),
                  0);
    }
    int set(const std::string &name, const std::vector<Value> &values)
    {
        for (const auto &v : values)
            if (int rc = s_->set_value(zr::Kind::Resource, name, v.ext ? zr::Scope::Extension : zr::Scope::System,
                                       v.prop, "", v.value);
                rc != 0)
                return rc;
        return 0;
    }

    // The group and resource online on node, as the manager records it.
    void online(const std::string &grp, const std::string &res, const std::string &node, int rstate = 0,
                int status = ZRHA_RSTATUS_OK)
    {
        ASSERT_EQ(write([&] {
                      if (int rc = zr::rgm_set_state(*s_, zr::Kind::Group, grp, node, ZRHA_RGSTATE_ONLINE); rc != 0)
                          return rc;
                      if (int rc = zr::rgm_set_state(*s_, zr::Kind::Resource, res, node, rstate); rc != 0)
                          return rc;
                      return s_->set_value(zr::Kind::Resource, res, zr::Scope::System, "Status", node,
                                           std::to_string(status));
                  }),
                  0);
    }

    // "tcp/8080: node1 (1), ..." as the load balancer would log it; faults
    // are what it would warn of.
    std::string destinations(std::vector<std::string> *faults = nullptr, int64_t at = 0)
    {
        sharedaddr::Snapshot snap;
        auto resolve = [](const std::string &name, in_addr &out) {
            return name == "node9" && inet_pton(AF_INET, "10.9.0.9", &out) == 1;
        };
        EXPECT_EQ(sharedaddr::read_snapshot(*s_, "sa", at != 0 ? at : now_, resolve, snap), 0);
        if (faults != nullptr)
            *faults = snap.faults;
        EXPECT_EQ(snap.shared.size(), 1u);
        return sharedaddr::describe(snap.services);
    }

    std::unique_ptr<zrtest::PrivateRoot> root_;
    std::unique_ptr<zr::Store> s_;
    int64_t now_ = 0;
};

TEST_F(LbStore, TheNodesWhereTheResourceServesAreTheDestinations)
{
    EXPECT_EQ(destinations(), "tcp/8080: none; tcp/8443: none");
    online("web-rg", "web", "node1");
    online("web-rg", "web", "node3");
    EXPECT_EQ(destinations(), "tcp/8080: node1 (1), node3 (1); tcp/8443: node1 (1), node3 (1)");
    online("web-rg", "web", "node2", ZRHA_RSTATE_ONLINE_NOT_MONITORED, ZRHA_RSTATUS_DEGRADED);
    EXPECT_EQ(destinations(), "tcp/8080: node1 (1), node2 (1), node3 (1); tcp/8443: node1 (1), node2 (1), node3 (1)");
}

TEST_F(LbStore, ANodeLeavesWhenItsInstanceOrItsNodeStopsServing)
{
    struct Case {
        const char *name;
        std::function<int()> change; // on node2
    };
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
        {"group faulted", state(zr::Kind::Group, "web-rg", ZRHA_RGSTATE_ONLINE_FAULTED)},
        {"resource stopping", state(zr::Kind::Resource, "web", ZRHA_RSTATE_STOPPING)},
        {"resource start failed", state(zr::Kind::Resource, "web", ZRHA_RSTATE_START_FAILED)},
        {"status faulted", status(ZRHA_RSTATUS_FAULTED)},
        {"status offline", status(ZRHA_RSTATUS_OFFLINE)},
        {"weight 0", [this] { return set("web", {{0, "Load_balancing_weights", "0@node2"}}); }},
        {"presence ended", [this] { return zr::rgm_beat(*s_, "node2", getpid(), now_ - 60 * 1000); }},
    };
    for (const auto &c : cases) {
        online("web-rg", "web", "node1");
        online("web-rg", "web", "node2");
        ASSERT_EQ(write([this] {
                      if (int rc = set("web", {{0, "Load_balancing_weights", ""}}); rc != 0)
                          return rc;
                      return zr::rgm_beat(*s_, "node2", getpid(), now_);
                  }),
                  0);
        ASSERT_EQ(destinations(), "tcp/8080: node1 (1), node2 (1); tcp/8443: node1 (1), node2 (1)") << c.name;
        ASSERT_EQ(write(c.change), 0) << c.name;
        EXPECT_EQ(destinations(), "tcp/8080: node1 (1); tcp/8443: node1 (1)") << c.name;
    }
}

TEST_F(LbStore, WeightsPolicyAndAddressesComeFromTheResources)
{
    for (const char *n : {"node1", "node2", "node3"})
        online("web-rg", "web", n);
    ASSERT_EQ(write([this] {
                  return set("web", {{0, "Load_balancing_weights", "3@node1,2@2"},
                                     {0, "Load_balancing_policy", "1"},
                                     {0, "Port_list", "80/tcp"}});
              }),
              0);
    EXPECT_EQ(destinations(), "tcp/80: node1 (3), node2 (2), node3 (1), sticky");

    // A second scalable resource on the address, and one that does not use it.
    group("dns-rg", "node3,node9");
    resource("dns", "dns-rg", "ORNX.cvn",
             {{0, "Scalable", "1"}, {0, "Network_resources_used", "other,sa"}, {0, "Port_list", "53/udp,80/tcp"}});
    resource("lone", "dns-rg", "ORNX.cvn",
             {{0, "Scalable", "1"}, {0, "Network_resources_used", "other"}, {0, "Port_list", "99/tcp"}});
    resource("fo", "dns-rg", "ORNX.cvn", {{0, "Network_resources_used", "sa"}, {0, "Port_list", "98/tcp"}});
    ASSERT_EQ(write([this] { return s_->add_node("node9", 9); }), 0);
    ASSERT_EQ(write([this] { return zr::rgm_beat(*s_, "node9", getpid(), now_); }), 0);
    for (const char *r : {"dns", "lone", "fo"}) {
        online("dns-rg", r, "node3");
        online("dns-rg", r, "node9");
    }
    std::vector<std::string> faults;
    // node9 is not in Node_addresses: its name resolves.
    EXPECT_EQ(destinations(&faults), "tcp/80: node1 (3), node2 (2), node3 (1), sticky; udp/53: node3 (1), node9 (1)");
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
    ASSERT_EQ(write([&] { return set("sa", {{1, "Node_addresses", "node1=10.9.0.1"}}); }), 0);
    std::vector<std::string> faults;
    EXPECT_EQ(destinations(&faults), "tcp/8080: node1 (1); tcp/8443: node1 (1); tcp/9090: node1 (1)");
    EXPECT_EQ(faults, std::vector<std::string>{"node node2 has no forwarding address: it is not in Node_addresses "
                                               "and its name does not resolve to an IPv4 address"});
}

} // namespace
