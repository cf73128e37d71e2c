// lb_store_fixture.h - a private root whose store holds node1 .. node3
// (each present), the shared address sa (group sa-rg, 10.9.0.100, the
// nodes at 10.9.0.1 .. 3) and the scalable resource web (group web-rg,
// ports 8080 and 8443) that uses it; per-node states are the test's to
// set, as the manager and the fault monitors record them.
#ifndef LB_STORE_FIXTURE_H
#define LB_STORE_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lb_store.h"
#include "zr_clock.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"
#include "zrtest_root.h"

namespace lbtest {

// Builds a small cluster in a store of its own and reads it back as the load balancer does.
// SetUp() opens the store, marks the nodes present and creates the groups and resources through
// group() and resource(); a test then records states with online() and looks at the outcome with
// destinations() or snapshot(). The beats and the snapshots use the same now_, so a slow test does
// not change which nodes count as present.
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
        // node3 is left out of this list but is in that of web-rg below, so web can be online on a
        // node that is not in the shared address's own group.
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
        // Chooses the scope set() writes to: 0 is a system property, anything else an extension
        // property.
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
    // Opens no write of its own: resource() calls it inside write(), and a test that changes a
    // property later has to do the same. It stops at the first value the store refuses and returns
    // that code.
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
                      // Status is kept per node, so the node goes where set() passes an empty
                      // string. Calling online() for node1 and then for node3 therefore leaves the
                      // resource online on both.
                      return s_->set_value(zr::Kind::Resource, res, zr::Scope::System, "Status", node,
                                           std::to_string(status));
                  }),
                  0);
    }

    // "tcp/8080: node1 (1), ..." as the load balancer would log it; faults
    // are what it would warn of.
    std::string destinations(std::vector<std::string> *faults = nullptr)
    {
        sharedaddr::Snapshot snap = snapshot();
        // The caller's list is replaced, not added to, so it holds the faults of this one reading.
        if (faults != nullptr)
            *faults = snap.faults;
        EXPECT_EQ(snap.shared.size(), 1u);
        return sharedaddr::describe(snap.services);
    }
    // What the load balancer on this machine reads.
    sharedaddr::Snapshot snapshot()
    {
        sharedaddr::Snapshot snap;
        // The resolver knows node9 alone. The addresses of node1 to node3 can thus come only from
        // Node_addresses, and a name missing there stays without one unless it is node9.
        auto resolve = [](const std::string &name, in_addr &out) {
            return name == "node9" && inet_pton(AF_INET, "10.9.0.9", &out) == 1;
        };
        EXPECT_EQ(sharedaddr::read_snapshot(*s_, "sa", now_, resolve, snap), 0);
        return snap;
    }

    // Declared ahead of s_, so that the store is destroyed before the root it was opened in.
    std::unique_ptr<zrtest::PrivateRoot> root_;
    std::unique_ptr<zr::Store> s_;
    int64_t now_ = 0;
};

} // namespace lbtest

#endif // LB_STORE_FIXTURE_H
