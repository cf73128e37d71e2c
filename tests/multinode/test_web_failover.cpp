// The web server of a resource group in a cluster of several nodes, served
// on its logical address to a client in the root namespace: the group
// moves to the next node when its failures reach Retry_count, and comes up
// on another node when its node dies; the client reaches the same address
// before and after, and the time it could not is measured.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "cluster_fixture.h"
#include "web_watch.h"
#include "zrds.h"
#include "zrha.h"

namespace {

using e2e::Client;
using e2e::StateSampler;
using e2e::in_order;
using e2e::missing_step;
using e2e::show;

constexpr int kPort = 8080;
constexpr int kRetryCount = 2;

class WebFailoverTest : public e2e::ClusterTest {
protected:
    // Group rg on the given nodes: logical hostname lh on 10.213.X.100 and
    // the web server web, one nginx instance on port 8080 of it.
    void MakeGroup(const std::string &nodelist, bool failback = false, int retry_count = kRetryCount)
    {
        inst_ = root() + "/web/inst";
        zrtest::RunResult res = root_->run({std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance", "-a",
                                            addr(100), inst_, std::to_string(kPort)});
        ASSERT_EQ(res.status, 0) << res.err;
        must("group create rg -p Nodelist=" + nodelist + (failback ? " -p Failback=TRUE" : ""));
        must("resource create lh -g rg -t ORNX.lhost -x HostnameList=" + addr(100));
        // No probe sweep falls among the deaths below: the failures counted
        // are the process deaths.
        must("resource create web -g rg -t ORNX.cvn -p Port_list=" + std::to_string(kPort) +
             "/tcp -x Confdir_list=" + inst_ + " -p Retry_count=" + std::to_string(retry_count) +
             " -p Retry_interval=120 -p Thorough_probe_interval=30 -x Probe_timeout=2 -p START_TIMEOUT=30"
             " -p STOP_TIMEOUT=30");
        must("online rg");
    }
    // The pid of the web server of the instance (default: the group's).
    std::string nginx_pid(const std::string &inst = "") const
    {
        std::ifstream in((inst.empty() ? inst_ : inst) + "/logs/nginx.pid");
        std::string pid;
        in >> pid;
        return pid;
    }
    int primary() const
    {
        int id = -2;
        EXPECT_EQ(zrds_get_rg_primary_node("rg", &id), 0);
        return id;
    }
    void ExpectOnlineOn(const std::string &node, int id)
    {
        EXPECT_TRUE(online_only_on("rg", node));
        EXPECT_EQ(primary(), id);
        for (const auto &n : nodes()) {
            bool here = n == node;
            for (const char *r : {"lh", "web"}) {
                EXPECT_EQ(r_state(r, n), here ? ZRHA_RSTATE_ONLINE : ZRHA_RSTATE_OFFLINE) << r << " on " << n;
                EXPECT_EQ(r_status(r, n), here ? ZRHA_RSTATUS_OK : ZRHA_RSTATUS_OFFLINE) << r << " on " << n;
            }
            std::vector<std::string> a = addrs(n);
            EXPECT_EQ(std::count(a.begin(), a.end(), addr(100)), here ? 1 : 0) << n;
        }
    }
    // nginx dies on node until its group leaves the node: below Retry_count
    // the process monitor restarts it there (the next death is a new one).
    struct Deaths {
        int count = 0;       // deaths until the group left
        int64_t reached = -1; // when the last one was dealt
        int64_t dead = -1;    // when it had been dealt: later requests reach a new nginx
    };
    Deaths kill_until_moved(const std::string &node, const Client &client)
    {
        Deaths d;
        for (int i = 1; i <= kRetryCount + 2; ++i) {
            std::string pid = nginx_pid();
            EXPECT_FALSE(pid.empty());
            int64_t t = e2e::mono_ms();
            EXPECT_EQ(exec(node, {"kill", "-KILL", pid}).status, 0);
            int64_t dead = e2e::mono_ms();
            d.count = i;
            bool moved = false;
            bool settled = zrtest::wait_until(
                [&] {
                    moved = rg_state("rg", node) != ZRHA_RGSTATE_ONLINE;
                    return moved || (nginx_pid() != pid && client.first_answer_after(dead) >= 0);
                },
                20000);
            if (!settled) {
                ADD_FAILURE() << "nginx neither came back on " << node << " nor did the group move after death " << i;
                return d;
            }
            if (moved) {
                d.reached = t;
                d.dead = dead;
                return d;
            }
        }
        ADD_FAILURE() << "the group never left " << node;
        return d;
    }
    // Three nodes, the group online on node1, node1 killed (zrgmd, pmfd,
    // nginx and the fault monitor, by SIGKILL): the group comes online on
    // node2 within limit_ms, with what node1 held recorded offline there; a
    // client reaches the address before and after, the time it could not
    // is printed.
    void KillHolderAndWatch(int64_t limit_ms)
    {
        ASSERT_TRUE(Start(3));
        ASSERT_NO_FATAL_FAILURE(MakeGroup("node1,node2,node3"));
        ExpectOnlineOn("node1", 1);
        Client client(addr(100), kPort);
        ASSERT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(0) >= 0; }, 5000));

        int64_t t = e2e::mono_ms();
        kill_node("node1");
        int64_t dead = e2e::mono_ms(); // an answer to a request begun later comes from another node
        ASSERT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(dead) >= 0; }, 30000))
            << "the web server never answered again at " << addr(100);
        int64_t back = client.first_answer_after(dead);
        printf("node down (%s store): %lld ms from the SIGKILL of node1 to the first answer from another node at "
               "%s:%d\n",
               store_.c_str(), static_cast<long long>(back - t), addr(100).c_str(), kPort);
        EXPECT_LT(back - t, limit_ms);
        ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node2"); }, 10000));
        ExpectOnlineOn("node2", 2);
    }
    // scripts/cluster.sh CMD ROOT NODE (cut, heal, restart), checked to succeed.
    void cluster(const std::string &cmd, const std::string &node)
    {
        zrtest::RunResult res = root_->run({std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh", cmd, root(), node});
        ASSERT_EQ(res.status, 0) << cmd << " " << node << ": " << res.err;
    }
    // What the managers said, to tell why a test failed.
    void ShowManagers() const
    {
        for (const auto &r : root_->syslog())
            if (r.ident == "zrgmd" || r.ident == "pmfd")
                printf("%s: %s\n", r.ident.c_str(), r.message.c_str());
    }
    // Whether zrgmd logged that the group moves back to node.
    bool failed_back(const std::string &node, const std::string &from) const
    {
        return zrgmd_said("node " + node + " is back: resource group rg (Failback TRUE) moves back to it from node " +
                          from);
    }
    // Whether zrgmd logged exactly this.
    bool zrgmd_said(const std::string &says) const
    {
        for (const auto &r : root_->syslog())
            if (r.ident == "zrgmd" && r.message == says)
                return true;
        return false;
    }
    std::string inst_;
};

TEST_F(WebFailoverTest, GroupMovesToTheNextNodeWhenFailuresReachRetryCount)
{
    ASSERT_TRUE(Start(2));
    ASSERT_NO_FATAL_FAILURE(MakeGroup("node1,node2"));
    ExpectOnlineOn("node1", 1);
    Client client(addr(100), kPort);
    ASSERT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(0) >= 0; }, 5000));

    // Every step of the move: node1 goes offline before node2 comes online,
    // and the group is never held by both.
    StateSampler steps([this](const std::string &n) { return rg_state("rg", n); });
    // nginx dies on node1 until the failures reach Retry_count.
    Deaths d = kill_until_moved("node1", client);
    ASSERT_GE(d.reached, 0);
    int64_t reached = d.reached, reached_dead = d.dead;
    EXPECT_EQ(d.count, kRetryCount);

    ASSERT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(reached_dead) >= 0; }, 30000))
        << "the web server never answered again at " << addr(100);
    int64_t back = client.first_answer_after(reached_dead);
    printf("failover: %lld ms from the death that reached Retry_count (%d) on node1 to the first answer from "
           "node2 at %s:%d\n",
           static_cast<long long>(back - reached), kRetryCount, addr(100).c_str(), kPort);
    EXPECT_LT(back - reached, 10000);
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node2"); }, 10000));
    ExpectOnlineOn("node2", 2);
    EXPECT_EQ(e2e::http_get(addr(100), kPort, 2000), "HTTP/1.1 200 OK");
    // Offline on node1 (the monitor, the server, the address), then online
    // on node2 (the address, the server, the monitor).
    EXPECT_EQ(missing_step(root_->syslog(), {{"zrgmd", "running MONITOR_STOP of resource web"},
                                             {"zrgmd", "running STOP of resource web"},
                                             {"ORNX.lhost", addr(100) + " is down on eth0"},
                                             {"ORNX.lhost", addr(100) + "/24 is up on eth0 of node node2"},
                                             {"zrgmd", "running START of resource web"},
                                             {"zrgmd", "running MONITOR_START of resource web"}}),
              "");
    steps.stop();
    ASSERT_FALSE(steps.pairs().empty());
    EXPECT_EQ(steps.pairs().front(), std::make_pair(ZRHA_RGSTATE_ONLINE, ZRHA_RGSTATE_OFFLINE));
    EXPECT_EQ(steps.pairs().back(), std::make_pair(ZRHA_RGSTATE_OFFLINE, ZRHA_RGSTATE_ONLINE));
    EXPECT_TRUE(in_order(steps.seen(1), {ZRHA_RGSTATE_ONLINE, ZRHA_RGSTATE_PENDING_OFFLINE, ZRHA_RGSTATE_OFFLINE}))
        << show(steps.seen(1));
    EXPECT_TRUE(in_order(steps.seen(2), {ZRHA_RGSTATE_OFFLINE, ZRHA_RGSTATE_PENDING_ONLINE, ZRHA_RGSTATE_ONLINE}))
        << show(steps.seen(2));
    for (const auto &p : steps.pairs())
        EXPECT_TRUE(p.first == ZRHA_RGSTATE_OFFLINE || p.second == ZRHA_RGSTATE_OFFLINE)
            << "node1 " << p.first << ", node2 " << p.second;
    // The operator reads the same move from the store, newest last.
    zrtest::RunResult ev = zrctl("events rg");
    EXPECT_EQ(ev.status, 0) << ev.err;
    size_t at = 0;
    for (const char *step : {" node1 resource web: status OK -> FAULTED: ", " node1 resource web: request ",
                                    " node1 resource group rg: ONLINE -> PENDING_OFFLINE\n",
                                    " node1 resource web: STOP started\n",
                                    " node1 resource group rg: PENDING_OFFLINE -> OFFLINE\n",
                                    " node2 resource group rg: OFFLINE -> PENDING_ONLINE\n",
                                    " node2 resource web: START: exit status 0\n",
                                    " node2 resource group rg: PENDING_ONLINE -> ONLINE\n"}) {
        size_t found = ev.out.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << " after " << at << "\n" << ev.out;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_NE(ev.out.find(": GIVEOVER taken\n"), std::string::npos) << ev.out;
}

TEST_F(WebFailoverTest, MovePassesOverANodeThatIsDown)
{
    ASSERT_TRUE(Start(3));
    ASSERT_NO_FATAL_FAILURE(MakeGroup("node1,node2,node3"));
    Client client(addr(100), kPort);
    kill_node("node2");
    ASSERT_TRUE(zrtest::wait_until(
        [&] {
            std::string st = zrctl("status").out;
            size_t at = st.find("\nnode2 ");
            return at != std::string::npos && st.find("down", at) < st.find('\n', at + 1);
        },
        15000))
        << "node2 is not taken as down";
    Deaths d = kill_until_moved("node1", client);
    ASSERT_GE(d.reached, 0);
    EXPECT_EQ(d.count, kRetryCount);
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node3"); }, 20000));
    EXPECT_EQ(primary(), 3);
    EXPECT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(d.dead) >= 0; }, 20000));
}

TEST_F(WebFailoverTest, KilledNodeGroupComesOnlineOnTheNextNode)
{
    // Down after 5 s without presence, then the group's start.
    ASSERT_NO_FATAL_FAILURE(KillHolderAndWatch(15000));
}

// Faults on the node that holds the group, its daemons kept as `zrctl
// node start` keeps them (zrgmd under pmfd, pmfd watched by zrgmd -p):
// pmfd killed, zrgmd killed, the web server and pmfd killed together.
// After each the killed daemons are back, the web server answers at the group's
// address again, from node1 alone (one nginx master there, none on node2),
// and no moment shows the group held by both nodes.
TEST_F(WebFailoverTest, FaultsOnTheHolderEndWithTheServiceAnsweringAndNeverTwoHolders)
{
    ASSERT_TRUE(Start(2));
    const std::string zrctl_bin = root() + "/usr/cluster/bin/zrctl";
    for (const auto &n : nodes()) {
        zrtest::RunResult stop = exec(n, {zrctl_bin, "node", "stop"});
        ASSERT_EQ(stop.status, 0) << n << ": " << stop.out << stop.err;
        zrtest::RunResult start = exec(n, {zrctl_bin, "node", "start"});
        ASSERT_EQ(start.status, 0) << n << ": " << start.out << start.err;
    }
    // A server death and a probe that meets it are two failures: far from
    // Retry_count here, so that the group stays where it is.
    ASSERT_NO_FATAL_FAILURE(MakeGroup("node1,node2", false, 3));
    ExpectOnlineOn("node1", 1);
    Client client(addr(100), kPort);
    ASSERT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(0) >= 0; }, 10000));
    auto masters = [&](const std::string &node) {
        zrtest::RunResult r = exec(node, {"pgrep", "-c", "-f", "^/usr/sbin/nginx .*-p " + inst_ + "/"});
        return r.out.empty() ? std::string("0") : r.out.substr(0, r.out.find('\n'));
    };
    struct Fault {
        const char *what;
        bool pmfd, zrgmd, server;
    } faults[] = {
        {"pmfd killed", true, false, false},
        {"zrgmd killed", false, true, false},
        {"the web server and pmfd killed", true, false, true},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        std::string pmfd = pid_of("node1", "pmfd", 10000), zrgmd = zrgmd_pid("node1");
        ASSERT_FALSE(pmfd.empty());
        ASSERT_FALSE(zrgmd.empty());
        std::vector<std::string> kill = {"kill", "-KILL"};
        if (f.server)
            kill.push_back(nginx_pid());
        if (f.pmfd)
            kill.push_back(pmfd);
        if (f.zrgmd)
            kill.push_back(zrgmd);
        StateSampler steps([this](const std::string &n) { return rg_state("rg", n); });
        ASSERT_EQ(exec("node1", kill).status, 0);
        int64_t dead = e2e::mono_ms();
        EXPECT_TRUE(zrtest::wait_until([&] {
            std::string p = pid_of("node1", "pmfd"), z = pid_of("node1", "zrgmd");
            return !p.empty() && !z.empty() && (!f.pmfd || p != pmfd) && (!f.zrgmd || z != zrgmd);
        }, 30000)) << "the killed daemons did not come back";
        ASSERT_TRUE(zrtest::wait_until([&] { return client.first_answer_after(dead) >= 0; }, 30000))
            << "the web server did not answer again";
        printf("%s on the holder: %lld ms to the next answer\n", f.what,
               static_cast<long long>(client.first_answer_after(dead) - dead));
        EXPECT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node1"); }, 20000));
        EXPECT_TRUE(zrtest::wait_until([&] { return masters("node1") == "1"; }, 20000)) << masters("node1");
        EXPECT_EQ(masters("node2"), "0");
        steps.stop();
        for (const auto &[one, two] : steps.pairs())
            EXPECT_FALSE(one != ZRHA_RGSTATE_OFFLINE && one >= 0 && two != ZRHA_RGSTATE_OFFLINE && two >= 0)
                << "held by both nodes: " << one << " " << two;
    }
    // The server killed last shows OK again at the fault monitor's next probe.
    int64_t t_ok = e2e::mono_ms();
    EXPECT_TRUE(zrtest::wait_until([&] { return r_status("web", "node1") == ZRHA_RSTATUS_OK; }, 60000))
        << zrctl("status").out;
    printf("status OK again %lld ms later\n", static_cast<long long>(e2e::mono_ms() - t_ok));
    ExpectOnlineOn("node1", 1);
    must("offline rg");
    EXPECT_EQ(masters("node1"), "0");
    for (const auto &n : nodes())
        EXPECT_EQ(exec(n, {zrctl_bin, "node", "stop"}).status, 0) << n;
}

// The same with the store in etcd, a member in each node: node1's death
// takes its member too, the two left keep the majority, and node1 is down
// once its lease ends (3 s after its last renewal).
class WebFailoverEtcdTest : public WebFailoverTest {
protected:
    void SetUp() override
    {
        WebFailoverTest::SetUp();
        if (!IsSkipped())
            UseEtcd();
    }
};

TEST_F(WebFailoverEtcdTest, KilledNodeGroupComesOnlineOnTheNextNode)
{
    ASSERT_NO_FATAL_FAILURE(KillHolderAndWatch(10000));
}

// Which nodes hold an address, sampled until stopped: the most seen at once.
class HolderWatch {
public:
    HolderWatch(const e2e::ClusterTest *t, std::function<std::vector<std::string>(const std::string &)> addrs,
                std::vector<std::string> nodes, std::string addr)
        : addrs_(std::move(addrs)), nodes_(std::move(nodes)), addr_(std::move(addr)), thread_([this] { run(); })
    {
        (void)t;
    }
    ~HolderWatch() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t most() const { return most_; }
    size_t samples() const { return samples_; }

private:
    void run()
    {
        int64_t end = e2e::mono_ms() + 60000;
        while (!stop_ && e2e::mono_ms() < end) {
            size_t n = 0;
            for (const auto &node : nodes_) {
                std::vector<std::string> a = addrs_(node);
                n += static_cast<size_t>(std::count(a.begin(), a.end(), addr_));
            }
            most_ = std::max<size_t>(most_, n);
            ++samples_;
        }
    }
    std::function<std::vector<std::string>(const std::string &)> addrs_;
    std::vector<std::string> nodes_;
    std::string addr_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> most_{0}, samples_{0};
    std::thread thread_;
};

// The etcd members of a web server cluster, and what happens to its holder.
// The nodes' presence lasts 6 s: a machine as loaded as a parallel test run
// makes can hold a renewal up for a few seconds, which would fence a node
// that is not cut off at the default 3 s.
class FencingTest : public WebFailoverEtcdTest {
protected:
    void SetUp() override
    {
        WebFailoverEtcdTest::SetUp();
        lease_ttl_ = 6;
    }
    // The node whose etcd member leads ("" when none answers).
    std::string leader() const
    {
        const std::string tls = root() + "/etc/cluster/zr/tls/";
        for (const auto &n : nodes()) {
            zrtest::RunResult st = root_->run({"curl", "-s", "-m", "2", "--cacert", tls + "ca.crt", "--cert",
                                               tls + "client.crt", "--key", tls + "client.key", "-X", "POST", "-d",
                                               "{}", "https://" + addr(n.back() - '0') + ":2379/v3/maintenance/status"});
            auto field = [&](const std::string &key) {
                size_t at = st.out.find("\"" + key + "\":\"");
                return at == std::string::npos ? std::string()
                                                : st.out.substr(at + key.size() + 4,
                                                                st.out.find('"', at + key.size() + 4) - at - key.size() - 4);
            };
            if (!field("leader").empty() && field("leader") == field("member_id"))
                return n;
        }
        return "";
    }
    enum class Pick { Node1, Follower, Leader };
    // Three nodes; the group online on the holder picked (node1, or the
    // node whose member follows or leads: first of its Nodelist, the others
    // after it in order), a client polling it, and the addresses of every
    // node watched. next: where the group goes.
    void Begin(Pick pick, std::string &holder, std::string &next, bool failback = false)
    {
        ASSERT_TRUE(Start(3));
        holder = "node1";
        if (pick != Pick::Node1) {
            std::string l;
            ASSERT_TRUE(zrtest::wait_until([&] { return !(l = leader()).empty(); }, 10000)) << "no leader";
            holder = pick == Pick::Leader ? l : l == "node1" ? "node2" : "node1";
        }
        std::string list = holder;
        for (const auto &n : nodes())
            if (n != holder)
                list += "," + n;
        next = list.substr(holder.size() + 1, 5);
        ASSERT_NO_FATAL_FAILURE(MakeGroup(list, failback));
        ExpectOnlineOn(holder, holder.back() - '0');
        client_ = std::make_unique<Client>(addr(100), kPort);
        ASSERT_TRUE(zrtest::wait_until([&] { return client_->first_answer_after(0) >= 0; }, 5000));
        std::map<std::string, std::string> inits;
        for (const auto &n : nodes())
            inits[n] = info("PID_" + n);
        // Straight into each node's network: a sample every few milliseconds.
        holders_ = std::make_unique<HolderWatch>(
            this,
            [this, inits](const std::string &n) {
                return e2e::inet_addrs(
                    root_->run({"nsenter", "-t", inits.at(n), "-n", "ip", "-4", "-o", "addr", "show", "dev", "eth0"})
                        .out);
            },
            nodes(), addr(100));
        root_->syslog_clear();
    }
    void TearDown() override
    {
        holders_.reset();
        client_.reset();
        WebFailoverEtcdTest::TearDown();
    }
    // The service answers from another node within the time (next: the one
    // it is online on), holder having fenced itself first: its processes
    // and address gone before that node plumbed it.
    void ExpectTakenOverAfterFence(const std::string &holder, std::string &next, int64_t t, const char *what)
    {
        // Once nginx is gone from the holder, an answer comes from another node.
        ASSERT_TRUE(zrtest::wait_until([&] { return exec(holder, {"pgrep", "-x", "nginx"}).status != 0; }, 15000))
            << "nginx still runs on " << holder;
        int64_t after = e2e::mono_ms();
        ASSERT_TRUE(zrtest::wait_until([&] { return client_->first_answer_after(after) >= 0; }, 30000))
            << "the web server never answered again at " << addr(100);
        int64_t back = client_->first_answer_after(after);
        printf("%s: %lld ms from it to the first answer from another node at %s:%d (lease_ttl %d s)\n", what,
               static_cast<long long>(back - t), addr(100).c_str(), kPort, lease_ttl_);
        EXPECT_LT(back - t, 20000);
        ASSERT_TRUE(zrtest::wait_until(
            [&] {
                for (const auto &n : nodes())
                    if (n != holder && online_only_on("rg", n)) {
                        next = n;
                        return true;
                    }
                return false;
            },
            10000))
            << "the group is not online on one other node";
        // Fenced first (by its zrgmd, or by pmfd's dead-man switch when
        // zrgmd waits on a store it cannot reach, or is gone).
        EXPECT_EQ(missing_step(root_->syslog(), {{"ORNX.lhost", "fencing: " + addr(100) + " is down on eth0"},
                                                 {"ORNX.lhost", addr(100) + "/24 is up on eth0 of node " + next}}),
                  "");
        EXPECT_NE(exec(holder, {"pgrep", "-x", "nginx"}).status, 0);
        std::vector<std::string> a = addrs(holder);
        EXPECT_EQ(std::count(a.begin(), a.end(), addr(100)), 0);
    }
    // The address was never on two nodes at once.
    void ExpectOneHolderAtMost()
    {
        holders_->stop();
        EXPECT_GT(holders_->samples(), 5u);
        EXPECT_LE(holders_->most(), 1u) << "the address was on two nodes at once";
    }
    // etcdctl on the cluster's members, from outside the nodes.
    zrtest::RunResult etcdctl(const std::vector<std::string> &args) const
    {
        const std::string tls = root() + "/etc/cluster/zr/tls/";
        std::vector<std::string> argv = {"etcdctl", "--endpoints=https://" + addr(2) + ":2379,https://" + addr(3) + ":2379",
                                         "--cacert=" + tls + "ca.crt", "--cert=" + tls + "client.crt",
                                         "--key=" + tls + "client.key", "--command-timeout=5s"};
        argv.insert(argv.end(), args.begin(), args.end());
        return root_->run(argv);
    }
    // The lease of node's presence (0: none).
    int64_t presence_lease(const std::string &node) const
    {
        zrtest::RunResult got = etcdctl({"get", "/zrcluster/rgm/" + node, "-w", "json"});
        size_t at = got.out.find("\"lease\":");
        return got.status != 0 || at == std::string::npos ? 0 : std::strtoll(got.out.c_str() + at + 8, nullptr, 10);
    }
    // etcdctl lease revoke of the lease node's presence is on.
    void RevokePresence(const std::string &node, int64_t &lease) const
    {
        lease = presence_lease(node);
        ASSERT_NE(lease, 0);
        char hex[32];
        snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lease));
        zrtest::RunResult revoke = etcdctl({"lease", "revoke", hex});
        ASSERT_EQ(revoke.status, 0) << revoke.out << revoke.err;
    }
    // Whether node said that it reaches the store again and rejoins.
    bool rejoined(const std::string &node) const
    {
        return zrgmd_said("node " + node + " reaches the cluster store again: it rejoins the cluster");
    }
    // The holder cut off: it fences itself, and the group goes on another
    // node. Healed, it rejoins (the group recorded offline on it by the node
    // that took it) and the group stays where it went, or with Failback
    // TRUE moves back to it.
    // With kept, a second web server group (at an address of its own) online on a node
    // that is not cut off, which keeps its server through the cut: no node
    // but the holder fences itself.
    void CutHolder(Pick pick, const char *what, bool failback = false, bool kept = false)
    {
        std::string holder, next;
        ASSERT_NO_FATAL_FAILURE(Begin(pick, holder, next, failback));
        std::string kept_on = next, kept_inst = root() + "/web2/inst", kept_pid;
        auto kept_server = [&] { return nginx_pid(kept_inst); };
        if (kept) {
            zrtest::RunResult res = root_->run({std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance",
                                                "-a", addr(101), kept_inst, std::to_string(kPort + 1)});
            ASSERT_EQ(res.status, 0) << res.err;
            must("group create rg2 -p Nodelist=" + kept_on);
            must("resource create lh2 -g rg2 -t ORNX.lhost -x HostnameList=" + addr(101));
            must("resource create web2 -g rg2 -t ORNX.cvn -p Port_list=" + std::to_string(kPort + 1) +
                 "/tcp -x Confdir_list=" + kept_inst + " -x Probe_timeout=2 -p START_TIMEOUT=30 -p STOP_TIMEOUT=30");
            zrtest::RunResult on = zrctl("online rg2");
            if (on.status != 0)
                ShowManagers();
            ASSERT_EQ(on.status, 0) << on.err;
            ASSERT_TRUE(online_only_on("rg2", kept_on));
            kept_pid = kept_server();
            ASSERT_FALSE(kept_pid.empty());
            root_->syslog_clear();
        }
        int64_t t = e2e::mono_ms();
        ASSERT_NO_FATAL_FAILURE(cluster("cut", holder));
        ASSERT_NO_FATAL_FAILURE(ExpectTakenOverAfterFence(holder, next, t, what));
        EXPECT_TRUE(online_only_on("rg", next));
        if (kept) {
            EXPECT_TRUE(online_only_on("rg2", kept_on));
            EXPECT_EQ(kept_server(), kept_pid) << "the server of rg2 on " << kept_on << " was started again";
            EXPECT_EQ(exec(kept_on, {"kill", "-0", kept_pid}).status, 0) << "the server of rg2 is gone";
            for (const auto &r : root_->syslog()) {
                bool fence = r.ident == "zrgmd" && r.message.find("fencing itself") != std::string::npos;
                EXPECT_TRUE(!fence || r.message.rfind("node " + holder + " ", 0) == 0) << r.message;
            }
        }
        ASSERT_NO_FATAL_FAILURE(cluster("heal", holder));
        EXPECT_TRUE(zrtest::wait_until([&] { return rejoined(holder); }, 20000)) << holder << " did not rejoin";
        if (failback) {
            EXPECT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", holder); }, 30000))
                << "the group did not move back to " << holder;
            EXPECT_TRUE(failed_back(holder, next));
            EXPECT_EQ(missing_step(root_->syslog(), {{"zrgmd", "node " + holder + " reaches the cluster store again"},
                                                     {"zrgmd", "resource lh of group rg on node " + next + ": STOPPING -> OFFLINE"},
                                                     {"ORNX.lhost", addr(100) + "/24 is up on eth0 of node " + holder}}),
                      "");
        } else {
            EXPECT_TRUE(zrtest::wait_until([&] { return rg_state("rg", holder) == ZRHA_RGSTATE_OFFLINE; }, 10000));
            EXPECT_TRUE(online_only_on("rg", next));
        }
        EXPECT_TRUE(zrtest::wait_until([&] { return e2e::http_get(addr(100), kPort, 1000) == "HTTP/1.1 200 OK"; },
                                       10000));
        ExpectOneHolderAtMost();
        if (HasFailure())
            ShowManagers();
    }
    std::unique_ptr<Client> client_;
    std::unique_ptr<HolderWatch> holders_;
};

// The holder's member a follower: the majority keeps its leader.
TEST_F(FencingTest, CutFollowerHolderFencesItselfBeforeAnotherNodeTakesOver)
{
    CutHolder(Pick::Follower, "holder (a follower member) cut off");
}

// With Failback TRUE the healed holder gets its group back.
TEST_F(FencingTest, CutHolderWithFailbackGetsItsGroupBackWhenHealed)
{
    CutHolder(Pick::Follower, "holder (a follower member, Failback TRUE) cut off", true);
}

// The holder's member leads: the two left elect a new leader first,
// without fencing themselves meanwhile: a group on one of them keeps its
// server.
TEST_F(FencingTest, CutLeaderHolderFencesItselfBeforeAnotherNodeTakesOver)
{
    CutHolder(Pick::Leader, "holder (the leading member) cut off", false, true);
}

// Every node cut off: no side has a majority, so nobody serves; healed,
// the group comes back online on one node.
TEST_F(FencingTest, FullSplitWithoutMajorityServesNowhereUntilHealed)
{
    std::string holder, next;
    ASSERT_NO_FATAL_FAILURE(Begin(Pick::Node1, holder, next));
    for (const auto &n : nodes())
        ASSERT_NO_FATAL_FAILURE(cluster("cut", n));
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return missing_step(root_->syslog(), {{"ORNX.lhost", "fencing: " + addr(100) + " is down on eth0"}}).empty(); },
        20000))
        << "the holder did not fence itself";
    // For a while after, nobody holds the address nor runs nginx.
    EXPECT_FALSE(zrtest::wait_until(
        [&] {
            for (const auto &n : nodes()) {
                std::vector<std::string> a = addrs(n);
                if (std::count(a.begin(), a.end(), addr(100)) != 0 || exec(n, {"pgrep", "-x", "nginx"}).status == 0)
                    return true;
            }
            return false;
        },
        6000));
    for (const auto &n : nodes())
        ASSERT_NO_FATAL_FAILURE(cluster("heal", n));
    EXPECT_TRUE(zrtest::wait_until([&] { return e2e::http_get(addr(100), kPort, 1000) == "HTTP/1.1 200 OK"; }, 60000))
        << "the service did not come back once the cluster was whole";
    // Online on one node: the holder again, or the next one when it took
    // the holder as down before the holder rejoined.
    EXPECT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", holder) || online_only_on("rg", next); },
                                   10000));
    ExpectOneHolderAtMost();
    if (HasFailure())
        ShowManagers();
}

// The lease of the holder's presence revoked behind its back: the holder,
// hearing it from its watch or at its next renewal, fences itself before
// it takes a new lease, then rejoins on it, and once it kept its presence
// for a lease time brings its group online again (no other node is in the
// group's Nodelist, so none takes it over meanwhile).
TEST_F(FencingTest, RevokedLeaseOfTheHolderFencesItAndItRejoins)
{
    ASSERT_TRUE(Start(3));
    ASSERT_NO_FATAL_FAILURE(MakeGroup("node1"));
    ASSERT_TRUE(online_only_on("rg", "node1"));
    std::string before = nginx_pid();
    ASSERT_FALSE(before.empty());
    root_->syslog_clear();
    int64_t lease = 0;
    ASSERT_NO_FATAL_FAILURE(RevokePresence("node1", lease));
    ASSERT_TRUE(zrtest::wait_until([&] { return exec("node1", {"kill", "-0", before}).status != 0; }, 15000))
        << "nginx " << before << " still runs on node1";
    bool fenced = false;
    for (const auto &r : root_->syslog())
        fenced = fenced || (r.ident == "zrgmd" && r.priority == LOG_ERR &&
                            r.message.rfind("node node1 found the lease of its presence in the cluster store ended: "
                                            "fencing itself before another node may take its groups over", 0) == 0);
    EXPECT_TRUE(fenced) << "node1 did not say why it fenced itself";
    EXPECT_TRUE(zrtest::wait_until([&] { return rejoined("node1"); }, 20000)) << "node1 did not rejoin";
    int64_t renewed = presence_lease("node1");
    EXPECT_NE(renewed, 0);
    EXPECT_NE(renewed, lease);
    EXPECT_TRUE(zrtest::wait_until(
        [&] { return e2e::http_get(addr(100), kPort, 1000) == "HTTP/1.1 200 OK" && online_only_on("rg", "node1"); },
        30000))
        << "the group did not come back on node1";
    EXPECT_NE(nginx_pid(), before);
    if (HasFailure())
        ShowManagers();
}

// The other nodes take the groups of a node whose lease is revoked at once,
// while the holder fences itself a moment later: the next node's address
// START waits for the holder to let the address go, so the group comes
// online there (not ONLINE_FAULTED) and the address is never on two nodes.
// The holder's zrgmd is stopped until that START waits, so that the holder
// surely fences after the takeover began.
TEST_F(FencingTest, RevokedLeaseOfTheHolderMovesItsGroupOnceTheHolderLetItsAddressGo)
{
    std::string holder, next;
    ASSERT_NO_FATAL_FAILURE(Begin(Pick::Node1, holder, next));
    std::string zrgmd = zrgmd_pid(holder);
    ASSERT_FALSE(zrgmd.empty());
    ASSERT_EQ(exec(holder, {"kill", "-STOP", zrgmd}).status, 0);
    int64_t t = e2e::mono_ms();
    int64_t lease = 0;
    RevokePresence(holder, lease);
    std::string waits = "resource lh of group rg: " + addr(100) + " is in use on the network of eth0 (at ";
    bool waited = zrtest::wait_until(
        [&] {
            for (const auto &r : root_->syslog())
                if (r.ident == "ORNX.lhost" && r.priority == LOG_INFO && r.message.rfind(waits, 0) == 0 &&
                    r.message.find("): waiting up to 5 s for it to be let go") != std::string::npos)
                    return true;
            return false;
        },
        15000);
    ASSERT_EQ(exec(holder, {"kill", "-CONT", zrgmd}).status, 0);
    ASSERT_TRUE(waited) << "the next node's START did not wait for the address";
    ASSERT_NO_FATAL_FAILURE(ExpectTakenOverAfterFence(holder, next, t, "a revoked lease"));
    EXPECT_EQ(rg_state("rg", next), ZRHA_RGSTATE_ONLINE);
    EXPECT_EQ(r_state("lh", next), ZRHA_RSTATE_ONLINE);
    ExpectOneHolderAtMost();
    EXPECT_TRUE(zrtest::wait_until([&] { return rejoined(holder); }, 20000)) << holder << " did not rejoin";
    EXPECT_EQ(rg_state("rg", holder), ZRHA_RGSTATE_OFFLINE);
    if (HasFailure())
        ShowManagers();
}

// zrgmd of the holder killed: nothing renews the node's presence, nor arms
// pmfd's dead-man switch again, which then kills every tag of the groups
// and removes the address; the others take the node as down when its lease
// ends.
TEST_F(FencingTest, KilledZrgmdOfTheHolderIsFencedByTheDeadManSwitch)
{
    std::string holder, next;
    ASSERT_NO_FATAL_FAILURE(Begin(Pick::Node1, holder, next));
    std::string zrgmd = zrgmd_pid(holder);
    ASSERT_FALSE(zrgmd.empty());
    int64_t t = e2e::mono_ms();
    ASSERT_EQ(exec(holder, {"kill", "-KILL", zrgmd}).status, 0);
    // Its servers go at the deadline, before the lease ends.
    ASSERT_NO_FATAL_FAILURE(ExpectTakenOverAfterFence(holder, next, t, "zrgmd of the holder killed"));
    EXPECT_EQ(missing_step(root_->syslog(), {{"pmfd", "dead-man switch not armed again within"},
                                             {"ORNX.lhost", "fencing: " + addr(100) + " is down on eth0"}}),
              "");
    ExpectOneHolderAtMost();
}

// The holder's own etcd member killed: its zrgmd goes on with the other
// members; nothing is fenced and the group stays.
TEST_F(FencingTest, KilledMemberOfTheHolderSwitchesEndpointsWithoutAFence)
{
    std::string holder, next;
    ASSERT_NO_FATAL_FAILURE(Begin(Pick::Follower, holder, next));
    std::string pid = info("ETCD_PID_" + holder);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    int64_t t = e2e::mono_ms();
    // For two lease times the holder renews through the others and serves.
    EXPECT_FALSE(zrtest::wait_until([&] { return rg_state("rg", holder) != ZRHA_RGSTATE_ONLINE; }, 12000));
    for (const auto &r : root_->syslog()) {
        EXPECT_EQ(r.message.find("fencing"), std::string::npos) << r.ident << ": " << r.message;
        EXPECT_EQ(r.message.find("dead-man switch not armed"), std::string::npos) << r.ident << ": " << r.message;
    }
    EXPECT_GE(client_->first_answer_after(t + 11000), 0) << "the service stopped answering";
    EXPECT_TRUE(online_only_on("rg", holder));
    ExpectOneHolderAtMost();
}


// The holder killed and restarted (cluster.sh restart), on either store:
// with Failback TRUE the group moves back to it, the first of its
// Nodelist; with FALSE it stays on the node that took it over.
struct FailbackCase {
    const char *store;
    bool failback;
};

void PrintTo(const FailbackCase &c, std::ostream *os)
{
    *os << c.store << (c.failback ? ", Failback TRUE" : ", Failback FALSE");
}

class FailbackTest : public WebFailoverTest, public ::testing::WithParamInterface<FailbackCase> {
protected:
    void SetUp() override
    {
        WebFailoverTest::SetUp();
        if (!IsSkipped() && std::string(GetParam().store) == "etcd")
            UseEtcd();
    }
};

TEST_P(FailbackTest, KilledFirstNodeRestarted)
{
    ASSERT_TRUE(Start(3));
    ASSERT_NO_FATAL_FAILURE(MakeGroup("node1,node2,node3", GetParam().failback));
    ExpectOnlineOn("node1", 1);
    kill_node("node1");
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node2"); }, 30000));
    ASSERT_NO_FATAL_FAILURE(cluster("restart", "node1"));
    if (GetParam().failback) {
        EXPECT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node1"); }, 30000))
            << "the group did not move back to node1";
        EXPECT_TRUE(failed_back("node1", "node2"));
        EXPECT_TRUE(zrtest::wait_until([&] { return e2e::http_get(addr(100), kPort, 1000) == "HTTP/1.1 200 OK"; },
                                       10000));
        ExpectOnlineOn("node1", 1);
    } else {
        // node1 up again (its zrgmd renews its presence), the group stays.
        ASSERT_TRUE(zrtest::wait_until([&] { return zrctl("status").out.find("node1") != std::string::npos &&
                                                        exec("node1", {"pgrep", "-x", "zrgmd"}).status == 0; },
                                       20000));
        EXPECT_FALSE(zrtest::wait_until([&] { return !online_only_on("rg", "node2"); }, 8000));
        EXPECT_FALSE(failed_back("node1", "node2"));
        ExpectOnlineOn("node2", 2);
    }
    if (HasFailure())
        ShowManagers();
}

INSTANTIATE_TEST_SUITE_P(Stores, FailbackTest,
                         ::testing::Values(FailbackCase{"sqlite", true}, FailbackCase{"sqlite", false},
                                           FailbackCase{"etcd", true}, FailbackCase{"etcd", false}),
                         [](const ::testing::TestParamInfo<FailbackCase> &i) {
                             return std::string(i.param.store) + (i.param.failback ? "_FailbackTrue" : "_FailbackFalse");
                         });

} // namespace
