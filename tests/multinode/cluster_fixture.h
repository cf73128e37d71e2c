// cluster_fixture.h - a cluster of several nodes on this machine for one
// test: a private root whose store holds node1 .. nodeN, made into nodes
// in namespaces of their own by scripts/cluster.sh, and a client in this
// (the root) namespace. Needs root: SetUp() skips the test otherwise.
#ifndef E2E_CLUSTER_FIXTURE_H
#define E2E_CLUSTER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zrtest_root.h"

namespace e2e {

// What a client in the root namespace sees at an address and port.
enum class Reach {
    Answers, // a connection was accepted
    Refused, // the host holds the address but nothing listens
    Silent,  // nobody answered within the time-out
};
Reach reach(const std::string &addr, int port, int timeout_ms);

// One HTTP/1.0 GET of "/": the status line of the answer, "" when none came
// within the time-out.
std::string http_get(const std::string &addr, int port, int timeout_ms);

int64_t mono_ms();

// The addresses of an "ip -4 -o addr" listing, without their prefix length.
std::vector<std::string> inet_addrs(const std::string &listing);

class ClusterTest : public ::testing::Test {
protected:
    // Skips the test when not run as root.
    void SetUp() override;
    // Makes the cluster of node1 .. nodeN on the fixture's store; false (the
    // failure reported) when it cannot: ASSERT_TRUE(Start(2)).
    bool Start(int nodes);
    void TearDown() override;

    // zrctl in the root namespace, checked to succeed.
    zrtest::RunResult zrctl(const std::string &args) const;
    void must(const std::string &args) const;
    // A command inside a node, with ZR_ROOT set.
    zrtest::RunResult exec(const std::string &node, const std::vector<std::string> &argv, int timeout = 60) const;
    // SIGKILL of every process of the node.
    void kill_node(const std::string &node) const;
    // The store of the cluster Start() makes: "sqlite" (one file shared by
    // the nodes) or "etcd" (a member in each node).
    std::string store_ = "sqlite";
    // With etcd: the nodes' lease_ttl, in seconds (0: the default, 3).
    int lease_ttl_ = 0;
    // Makes Start() put the store in etcd; skips the test, saying why, when
    // the etcd store is not built or etcd is not installed (call from SetUp).
    void UseEtcd();
    // The addresses on the node's eth0 ("ip -4 -o addr" words).
    std::vector<std::string> addrs(const std::string &node) const;
    // The pid of the one process named NAME in the node, as the node sees
    // it (pgrep -x); asked again for up to WAIT_MS while there is none or
    // more than one (a daemon that forks a child), then "".
    std::string pid_of(const std::string &node, const std::string &name, int wait_ms = 0) const;
    // The node's zrgmd, waited for up to 10 s.
    std::string zrgmd_pid(const std::string &node) const { return pid_of(node, "zrgmd", 10000); }
    // Per-node values read through the HA API: "RG_state_Node" of a group,
    // "Resource_state_Node" and "Status_Node" of a resource; -1 when the
    // read fails.
    int rg_state(const std::string &group, const std::string &node) const;
    int r_state(const std::string &resource, const std::string &node) const;
    int r_status(const std::string &resource, const std::string &node) const;
    // Whether the group is ONLINE on node and on no other node of the cluster.
    bool online_only_on(const std::string &group, const std::string &node) const;
    const std::vector<std::string> &nodes() const { return nodes_; }

    // 10.213.X.<host>: an address of this cluster's network.
    std::string addr(int host) const { return "10.213." + net_ + "." + std::to_string(host); }
    std::string info(const std::string &key) const;
    const std::string &root() const { return root_->path(); }

    std::unique_ptr<zrtest::PrivateRoot> root_;

private:
    zrtest::RunResult script(const std::vector<std::string> &args, int timeout = 120) const;
    std::string net_;
    std::vector<std::string> nodes_;
    bool started_ = false;
};

} // namespace e2e

#endif // E2E_CLUSTER_FIXTURE_H
