// Methods killed -9 on a cluster of two nodes: the STOP of a switch on the
// node that holds the group, and the START of a takeover on the node that
// takes a dead holder's group. Each leaves the states saying what failed
// on the node where it ran, zrctl saying so, the group held by one node at
// most at every moment, and the group online again after the operator's
// offline and online.
#include <thread>

#include <fstream>

#include "cluster_fixture.h"
#include "web_watch.h"
#include "zrha.h"

namespace {

using e2e::StateSampler;

// START and STOP of a small type: each appends its name to the node's
// /tmp/zt.calls and waits while /tmp/zt.hang.<name> exists (each node has
// its own /tmp).
const char *kMethod = R"(#!/bin/sh
name=$(basename "$0")
echo "$name" >> /tmp/zt.calls
while [ -e "/tmp/zt.hang.$name" ]; do sleep 0.05; done
exit 0
)";

class MethodFaultsTest : public e2e::ClusterTest {
protected:
    void Make()
    {
        ASSERT_TRUE(Start(2));
        std::string bin = root() + "/opt/zt/bin";
        ASSERT_EQ(root_->run({"mkdir", "-p", bin}).status, 0);
        std::ofstream(bin + "/m") << kMethod;
        ASSERT_EQ(root_->run({"chmod", "755", bin + "/m"}).status, 0);
        for (const char *m : {"start", "stop"})
            ASSERT_EQ(root_->run({"ln", "-s", "m", bin + "/" + m}).status, 0);
        std::string type = root() + "/slow.reg";
        std::ofstream(type) << "type ZT.slow\nrt RT_basedir string /opt/zt/bin\nrt START string start\n"
                               "rt STOP string stop\nresource START_TIMEOUT int 60\nresource STOP_TIMEOUT int 60\n";
        root_->register_type(type);
        must("group create rg -p Nodelist=node1,node2");
        must("resource create app -g rg -t ZT.slow");
        must("online rg");
        ASSERT_TRUE(online_only_on("rg", "node1"));
    }
    void hang(const std::string &node, const std::string &method, bool on) const
    {
        std::string f = "/tmp/zt.hang." + method;
        ASSERT_EQ(exec(node, on ? std::vector<std::string>{"touch", f} : std::vector<std::string>{"rm", "-f", f}).status,
                  0);
    }
    // Once the method runs on node (its last call), SIGKILL to it (the pid
    // zrgmd's run record there begins with); false when it did not come to
    // run.
    bool kill_method(const std::string &node, const std::string &method) const
    {
        std::string record = root() + "/var/cluster/run/methods/app.run";
        std::string pid;
        bool runs = zrtest::wait_until(
            [&] {
                std::string calls = exec(node, {"cat", "/tmp/zt.calls"}).out;
                if (calls.size() < method.size() + 1 || calls.compare(calls.size() - method.size() - 1,
                                                                      std::string::npos, method + "\n") != 0)
                    return false;
                pid = exec(node, {"cat", record}).out;
                return !pid.empty();
            },
            30000);
        pid = pid.substr(0, pid.find_first_not_of("0123456789")); // the record begins with the pid
        return runs && !pid.empty() && exec(node, {"kill", "-KILL", pid}).status == 0;
    }
    // No moment the sampler saw had the group held by both nodes.
    static void ExpectNeverTwoHolders(StateSampler &steps)
    {
        steps.stop();
        for (const auto &[one, two] : steps.pairs())
            EXPECT_FALSE(one != ZRHA_RGSTATE_OFFLINE && one >= 0 && two != ZRHA_RGSTATE_OFFLINE && two >= 0)
                << "held by both nodes: " << one << " " << two;
    }
};

// zrctl switch rg node2: node1's STOP killed. The group stays on node1,
// ERROR_STOP_FAILED, and is never started on node2; zrctl offline then
// online bring it back on node1.
TEST_F(MethodFaultsTest, AStopKilledInASwitchLeavesTheGroupWhereItWas)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    hang("node1", "stop", true);
    StateSampler steps([this](const std::string &n) { return rg_state("rg", n); });
    zrtest::RunResult sw;
    std::thread asker([&] { sw = zrctl("switch rg node2"); });
    bool killed = kill_method("node1", "stop");
    asker.join();
    hang("node1", "stop", false);
    ASSERT_TRUE(killed);
    EXPECT_EQ(sw.status, 1);
    EXPECT_EQ(sw.err, "zrctl: resource group rg is ERROR_STOP_FAILED on node node1: app STOP_FAILED (the system log "
                      "says why)\n");
    EXPECT_EQ(rg_state("rg", "node1"), ZRHA_RGSTATE_ERROR_STOP_FAILED);
    EXPECT_EQ(r_state("app", "node1"), ZRHA_RSTATE_STOP_FAILED);
    EXPECT_EQ(rg_state("rg", "node2"), ZRHA_RGSTATE_OFFLINE);
    EXPECT_EQ(exec("node2", {"cat", "/tmp/zt.calls"}).out, ""); // nothing ran there
    ExpectNeverTwoHolders(steps);
    must("offline rg");
    must("online rg");
    EXPECT_TRUE(online_only_on("rg", "node1"));
    EXPECT_EQ(r_state("app", "node1"), ZRHA_RSTATE_ONLINE);
}

// node1, the holder, killed: node2's START of the takeover killed. node2
// holds the group ONLINE_FAULTED with app START_FAILED, node1 is recorded
// offline; zrctl offline then online bring it up on node2.
TEST_F(MethodFaultsTest, AStartKilledInATakeoverLeavesTheGroupFaultedOnTheNewNode)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    hang("node2", "start", true);
    StateSampler steps([this](const std::string &n) { return rg_state("rg", n); });
    kill_node("node1");
    bool killed = kill_method("node2", "start");
    hang("node2", "start", false);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(zrtest::wait_until([&] { return rg_state("rg", "node2") == ZRHA_RGSTATE_ONLINE_FAULTED; }, 30000))
        << rg_state("rg", "node2");
    EXPECT_EQ(r_state("app", "node2"), ZRHA_RSTATE_START_FAILED);
    EXPECT_EQ(rg_state("rg", "node1"), ZRHA_RGSTATE_OFFLINE);
    ExpectNeverTwoHolders(steps);
    zrtest::RunResult st = zrctl("status rg");
    EXPECT_EQ(st.status, 3) << st.out;
    must("offline rg");
    must("online rg");
    EXPECT_TRUE(online_only_on("rg", "node2"));
    EXPECT_EQ(r_state("app", "node2"), ZRHA_RSTATE_ONLINE);
}

} // namespace
