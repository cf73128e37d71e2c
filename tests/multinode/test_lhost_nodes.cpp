// A logical hostname in a cluster of several nodes: the address answers
// only on the node where its group is online, follows the group when it is
// switched or when its node dies, and the methods run on a node do what
// they say.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "cluster_fixture.h"
#include "zrha.h"

namespace {

using e2e::Reach;
using e2e::reach;

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class LogicalHostnameTest : public e2e::ClusterTest {
protected:
    // The group rg on every node, with the logical hostname lh holding two
    // addresses.
    void MakeGroup()
    {
        std::string list;
        for (const auto &n : nodes())
            list += (list.empty() ? "" : ",") + n;
        must("group create rg -p Nodelist=" + list);
        must("resource create lh -g rg -t ORNX.lhost -x HostnameList=" + addr(100) + "," + addr(101));
    }
    // Where the addresses are: on node, and on no other node.
    void ExpectAddressesOnlyOn(const std::string &node)
    {
        for (const auto &n : nodes()) {
            std::vector<std::string> a = addrs(n);
            EXPECT_EQ(has(a, addr(100)), n == node) << n;
            EXPECT_EQ(has(a, addr(101)), n == node) << n;
        }
    }
};

TEST_F(LogicalHostnameTest, AddressFollowsTheGroupFromNodeToNode)
{
    ASSERT_TRUE(Start(3));
    ASSERT_NO_FATAL_FAILURE(MakeGroup());
    EXPECT_EQ(reach(addr(100), 9, 300), Reach::Silent);

    must("online rg");
    ASSERT_TRUE(online_only_on("rg", "node1"));
    ExpectAddressesOnlyOn("node1");
    EXPECT_EQ(reach(addr(100), 9, 1000), Reach::Refused); // the host is there; nothing listens on port 9
    EXPECT_EQ(r_status("lh", "node1"), ZRHA_RSTATUS_OK);

    // The client knew the address at node1's hardware address: the
    // announcement from node2 makes its first try after the move reach node2.
    must("switch rg node2");
    ASSERT_TRUE(online_only_on("rg", "node2"));
    ExpectAddressesOnlyOn("node2");
    EXPECT_EQ(reach(addr(101), 9, 1000), Reach::Refused);
    EXPECT_EQ(reach(addr(100), 9, 1000), Reach::Refused);
    EXPECT_EQ(r_state("lh", "node1"), ZRHA_RSTATE_OFFLINE);
    EXPECT_EQ(r_status("lh", "node1"), ZRHA_RSTATUS_OFFLINE);
    EXPECT_EQ(r_state("lh", "node2"), ZRHA_RSTATE_ONLINE);
    EXPECT_EQ(r_status("lh", "node2"), ZRHA_RSTATUS_OK);

    must("offline rg");
    ExpectAddressesOnlyOn("");
    EXPECT_EQ(reach(addr(100), 9, 300), Reach::Silent);
}

TEST_F(LogicalHostnameTest, KilledNodeGivesItsAddressToTheNextNode)
{
    ASSERT_TRUE(Start(3));
    ASSERT_NO_FATAL_FAILURE(MakeGroup());
    must("online rg");
    ASSERT_TRUE(online_only_on("rg", "node1"));
    std::string init = info("PID_node1");

    int64_t t0 = e2e::mono_ms();
    kill_node("node1");
    EXPECT_FALSE(access(("/proc/" + init).c_str(), F_OK) == 0) << "node1's processes are gone";
    // Taken as down 5 s after its last presence, then its group starts on
    // node2, the next node of the Nodelist.
    bool back = zrtest::wait_until([&] { return reach(addr(100), 9, 100) == Reach::Refused; }, 15000);
    int64_t took = e2e::mono_ms() - t0;
    ASSERT_TRUE(back) << "the address did not come back";
    printf("address back on another node %lld ms after node1 was killed\n", static_cast<long long>(took));
    EXPECT_LT(took, 12000);
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node2"); }, 5000));
    EXPECT_EQ(rg_state("rg", "node1"), ZRHA_RGSTATE_OFFLINE);
    EXPECT_EQ(r_state("lh", "node1"), ZRHA_RSTATE_OFFLINE);
    ExpectAddressesOnlyOn("node2");
}

TEST_F(LogicalHostnameTest, AddressHeldByAnotherNodeIsNotTaken)
{
    ASSERT_TRUE(Start(2));
    ASSERT_NO_FATAL_FAILURE(MakeGroup());
    must("online rg");
    ASSERT_TRUE(online_only_on("rg", "node1"));

    zrtest::RunResult res =
        exec("node2", {root() + "/opt/ORNX/lhost/bin/lhost_start", "-R", "lh", "-T", "ORNX.lhost", "-G", "rg"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find(addr(100) + " is in use on the network of eth0 (at "), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("): not taken on node node2"), std::string::npos) << res.err;
    ExpectAddressesOnlyOn("node1");

    // zrgmd alone dies on node1: node2 takes node1 as down and takes the
    // group over, but not the address that node1 still answers for.
    std::string pid;
    std::ifstream(root() + "/var/cluster/nodes/node1/run/zrgmd.node1.lock") >> pid;
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(exec("node1", {"kill", "-KILL", pid}).status, 0);
    ASSERT_TRUE(zrtest::wait_until([&] { return r_state("lh", "node2") == ZRHA_RSTATE_START_FAILED; }, 15000));
    EXPECT_EQ(rg_state("rg", "node2"), ZRHA_RGSTATE_ONLINE_FAULTED);
    ExpectAddressesOnlyOn("node1");
    EXPECT_EQ(reach(addr(100), 9, 1000), Reach::Refused);
}

TEST_F(LogicalHostnameTest, MethodsRunOnANode)
{
    ASSERT_TRUE(Start(1));
    must("group create rg -p Nodelist=node1");
    must("resource create lh-in -g rg -t ORNX.lhost -x HostnameList=" + addr(120));
    must("resource create lh-two -g rg -t ORNX.lhost -x HostnameList=" + addr(121) + ",203.0.113.5");
    must("resource create lh-out -g rg -t ORNX.lhost -x HostnameList=203.0.113.5");
    must("resource create lh-lo -g rg -t ORNX.lhost -x HostnameList=127.0.0.1");
    must("resource create lh-mc -g rg -t ORNX.lhost -x HostnameList=239.1.2.3");
    struct Case {
        std::string method;
        std::vector<std::string> args;
        int status;
        std::string err;            // a text standard error holds ("" none)
        std::string addr;           // an address of eth0 afterwards, "" none
        bool present;               // whether it is there
    };
    auto line = [](const std::string &r) { return std::vector<std::string>{"-R", r, "-T", "ORNX.lhost", "-G", "rg"}; };
    std::vector<Case> cases = {
        {"lhost_start", line("lh-in"), 0, "", addr(120), true},
        {"lhost_start", line("lh-in"), 0, "", addr(120), true},
        {"lhost_monitor_check", line("lh-in"), 0, "", "", false},
        {"lhost_stop", line("lh-in"), 0, "", addr(120), false},
        {"lhost_stop", line("lh-in"), 0, "", addr(120), false},
        {"lhost_start", line("lh-two"), 1, "no interface of node node1 is on the network of 203.0.113.5", addr(121),
         false},
        {"lhost_start", line("lh-out"), 1, "no interface of node node1 is on the network of 203.0.113.5", "", false},
        {"lhost_monitor_check", line("lh-out"), 1, "no interface of this node is on the network of 203.0.113.5", "",
         false},
        {"lhost_validate", line("lh-in"), 0, "", "", false},
        {"lhost_validate", line("lh-mc"), 1, "host name 239.1.2.3 (239.1.2.3) is not a unicast address", "", false},
        // The loopback address is on every node already: nothing to plumb.
        {"lhost_validate", line("lh-lo"), 0, "", "", false},
        {"lhost_start", line("lh-lo"), 0, "", "127.0.0.1", false},
        {"lhost_stop", line("lh-lo"), 0, "", "", false},
        {"lhost_validate", {"-c", "-R", "new", "-T", "ORNX.lhost", "-G", "rg", "-x", "HostnameList="}, 1,
         "HostnameList must name at least one host name or address", "", false},
        {"lhost_validate", {"-c", "-R", "new", "-T", "ORNX.lhost", "-G", "rg", "-x", "HostnameList=" + addr(122)}, 0,
         "", "", false},
        {"lhost_start", {"-R", "lh-in", "-T", "ORNX.lhost"}, 2, "-R, -T and -G are required", "", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        std::vector<std::string> argv = {root() + "/opt/ORNX/lhost/bin/" + c.method};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        zrtest::RunResult res = exec("node1", argv);
        EXPECT_EQ(res.status, c.status) << "case " << i << " " << c.method << ": " << res.err;
        if (!c.err.empty()) {
            EXPECT_NE(res.err.find(c.err), std::string::npos) << "case " << i << ": " << res.err;
        }
        if (!c.addr.empty()) {
            std::vector<std::string> a = addrs("node1");
            EXPECT_EQ(std::count(a.begin(), a.end(), c.addr), c.present ? 1 : 0) << "case " << i;
        }
    }
}

} // namespace
