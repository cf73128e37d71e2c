// A scalable web server on several primaries behind a shared address, on
// namespaced nodes: zrctl online brings the address's group up first and
// the web group on Desired_primaries nodes, a client on the bridge gets
// each node's own page; then a primary's nginx is killed, a primary node is
// killed, and the address's node is killed, each with the client's failed
// requests counted and the time until the last one measured, and the group
// back on Desired_primaries nodes where a spare is left.
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "zrha.h"

namespace {

constexpr int kPort = 8080;

// Tries one new connection to the shared address after another (each at
// most 300 ms, 10 ms apart) and keeps what answered: a node's name, or ""
// for a failed request.
class Client {
public:
    Client(std::string addr) : addr_(std::move(addr)), thread_([this] { run(); }) {}
    ~Client()
    {
        stop_ = true;
        thread_.join();
    }
    struct Try {
        int64_t at; // e2e::mono_ms()
        std::string page;
    };
    std::vector<Try> since(int64_t t) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Try> out;
        for (const auto &x : tries_)
            if (x.at >= t)
                out.push_back(x);
        return out;
    }

private:
    void run()
    {
        int64_t end = e2e::mono_ms() + 240000; // never beyond the test's own time-out
        while (!stop_ && e2e::mono_ms() < end) {
            int64_t begin = e2e::mono_ms();
            std::string got = zrtest::http_get(addr_, kPort, 300);
            std::string page;
            size_t body = got.find("\r\n\r\n");
            if (got.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos) {
                page = got.substr(body + 4);
                while (!page.empty() && page.back() == '\n')
                    page.pop_back();
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                tries_.push_back({begin, page});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string addr_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Try> tries_;
    std::thread thread_;
};

class ScalableWebTest : public e2e::ClusterTest {
protected:
    // Three nodes; sa-rg holds the shared address sa (10.213.X.100), web-rg
    // (scalable, on Desired_primaries=desired of the three, depending on
    // sa-rg) the web server web: an nginx instance on port 8080 of every
    // address of its node, whose page names the node (each node has its own
    // /tmp, where its instance is); its fault monitor gives the group over
    // after retry_count failures. direct: the shared address's Direct_return.
    void Make(int desired, int retry_count = 2, bool direct = false)
    {
        ASSERT_TRUE(Start(3));
        root_->register_type("ORNX.sharedaddr");
        inst_ = "/tmp/zrweb." + std::to_string(getpid()) + "/inst";
        std::string kit = std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance";
        // zrctl's VALIDATE runs here, in the root namespace: an instance here too.
        zrtest::RunResult here = root_->run({kit, "-a", "0.0.0.0", inst_, std::to_string(kPort)});
        ASSERT_EQ(here.status, 0) << here.err;
        for (const auto &n : nodes()) {
            zrtest::RunResult res = exec(n, {kit, "-a", "0.0.0.0", inst_, std::to_string(kPort)});
            ASSERT_EQ(res.status, 0) << n << ": " << res.err;
            ASSERT_EQ(exec(n, {"sh", "-c", "echo " + n + " > " + inst_ + "/htdocs/index.html"}).status, 0);
        }
        must("group create sa-rg -p Nodelist=node1,node2,node3");
        must("resource create sa -g sa-rg -t ORNX.sharedaddr -x HostnameList=" + addr(100) +
             " -x Node_addresses=node1=" + addr(1) + ",node2=" + addr(2) + ",node3=" + addr(3) +
             (direct ? " -x Direct_return=TRUE" : ""));
        must("group create web-rg -p Nodelist=node1,node2,node3 -p RG_mode=Scalable -p Maximum_primaries=3"
             " -p Desired_primaries=" + std::to_string(desired) + " -p RG_dependencies=sa-rg");
        must("resource create web -g web-rg -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=sa -p Port_list=" +
             std::to_string(kPort) + "/tcp -x Confdir_list=" + inst_ +
             " -p Retry_count=" + std::to_string(retry_count) + " -p Retry_interval=120 -p Thorough_probe_interval=2 -x Probe_timeout=2"
             " -p START_TIMEOUT=30 -p STOP_TIMEOUT=30");
    }
    void TearDown() override
    {
        if (!inst_.empty())
            root_->run({"rm", "-rf", inst_.substr(0, inst_.rfind('/'))});
        ClusterTest::TearDown();
    }

    // The nodes web-rg is ONLINE on.
    std::set<std::string> primaries() const
    {
        std::set<std::string> out;
        for (const auto &n : nodes())
            if (rg_state("web-rg", n) == ZRHA_RGSTATE_ONLINE)
                out.insert(n);
        return out;
    }

    // Until every node of want, and no other, answers the client's tries
    // of the last 1.5 s after `after` (for at most timeout_ms); the pages
    // seen last ("" a failed request) are added to `why`.
    bool serving(const Client &c, const std::set<std::string> &want, int timeout_ms, int64_t after = 0)
    {
        std::set<std::string> seen;
        bool ok = zrtest::wait_until(
            [&] {
                int64_t now = e2e::mono_ms();
                if (now - 1500 < after)
                    return false;
                seen.clear();
                for (const auto &t : c.since(now - 1500))
                    seen.insert(t.page);
                return seen == want;
            },
            timeout_ms);
        why.clear();
        for (const auto &p : seen)
            why += "[" + p + "] ";
        return ok;
    }
    std::string why;

    // The client's failed requests since t, and the time from t to the last
    // of them; printed for the notes.
    int failed_since(const Client &c, int64_t t, const std::string &what)
    {
        int failed = 0;
        int64_t last = t;
        size_t all = 0;
        for (const auto &x : c.since(t)) {
            ++all;
            if (x.page.empty()) {
                ++failed;
                last = x.at;
            }
        }
        printf("%s: %d of %zu requests failed, the last %lld ms after\n", what.c_str(), failed, all,
               static_cast<long long>(last - t));
        return failed;
    }

    // The nodes the shared address's node (node1) spreads new connections
    // over: those whose address is in the spread rule of its table.
    std::set<std::string> destinations() const
    {
        std::string rules = exec("node1", {"nft", "list", "table", "inet", "zrcluster_sa"}, 10).out;
        std::set<std::string> out;
        size_t at = 0;
        for (size_t end; (end = rules.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = rules.substr(at, end - at);
            if (line.find("dnat ip to") == std::string::npos || line.find("ip saddr") != std::string::npos ||
                line.find("ip daddr " + addr(100) + " ") == std::string::npos)
                continue;
            std::istringstream words(line);
            for (std::string w; words >> w;) {
                while (!w.empty() && w.back() == ',')
                    w.pop_back();
                for (const auto &n : nodes())
                    if (w == addr(n.back() - '0'))
                        out.insert(n);
            }
        }
        return out;
    }

    std::string inst_;
};

TEST_F(ScalableWebTest, EveryPrimaryServesAndTheOthersCarryOnWhenOneIsLost)
{
    ASSERT_NO_FATAL_FAILURE(Make(3));
    zrtest::RunResult on = zrctl("online web-rg");
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(on.out, "resource group sa-rg is online on node node1\n"
                      "resource group web-rg is online on node node1\n"
                      "resource group web-rg is online on node node2\n"
                      "resource group web-rg is online on node node3\n");
    EXPECT_TRUE(online_only_on("sa-rg", "node1"));
    EXPECT_EQ(primaries(), (std::set<std::string>{"node1", "node2", "node3"}));
    Client client(addr(100));
    ASSERT_TRUE(serving(client, {"node1", "node2", "node3"}, 10000)) << why;

    // node2's nginx killed: its process monitor starts it again.
    int64_t t0 = e2e::mono_ms();
    ASSERT_EQ(exec("node2", {"sh", "-c", "kill -KILL $(cat " + inst_ + "/logs/nginx.pid)"}).status, 0);
    ASSERT_TRUE(serving(client, {"node1", "node2", "node3"}, 20000, t0)) << why;
    int64_t t1 = e2e::mono_ms();
    failed_since(client, t0, "node2's nginx killed");
    EXPECT_EQ(primaries(), (std::set<std::string>{"node1", "node2", "node3"}));

    // node3 killed: no spare is left; node1, the first primary after it,
    // records it offline and the two others serve.
    kill_node("node3");
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state("web-rg", "node3") == ZRHA_RGSTATE_OFFLINE; }, 20000));
    ASSERT_TRUE(serving(client, {"node1", "node2"}, 10000)) << why;
    int64_t t2 = e2e::mono_ms();
    failed_since(client, t1, "node3 (a primary) killed");
    EXPECT_EQ(primaries(), (std::set<std::string>{"node1", "node2"}));
    zrtest::RunResult st = zrctl("status web-rg");
    EXPECT_EQ(st.status, 3);
    EXPECT_NE(st.out.find("resource group web-rg is online on 2 of its 3 desired primaries"), std::string::npos)
        << st.out;

    // node1, the shared address's node, killed: the address moves to node2,
    // which serves alone.
    kill_node("node1");
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("sa-rg", "node2"); }, 30000));
    ASSERT_TRUE(serving(client, {"node2"}, 20000)) << why;
    failed_since(client, t2, "node1 (the shared address's node and a primary) killed");
    EXPECT_EQ(primaries(), (std::set<std::string>{"node2"}));
}

// Direct return: each primary's START takes the shared address on its
// loopback, silent for ARP; the nginx of every primary answers the client
// itself (its access log has the client's own address), the others carry
// on when a primary node dies, and STOP takes the address off again.
TEST_F(ScalableWebTest, WithDirectReturnEachPrimaryTakesTheAddressAndAnswersTheClientItself)
{
    ASSERT_NO_FATAL_FAILURE(Make(3, 2, true));
    must("online web-rg");
    EXPECT_EQ(primaries(), (std::set<std::string>{"node1", "node2", "node3"}));
    Client client(addr(100));
    ASSERT_TRUE(serving(client, {"node1", "node2", "node3"}, 10000)) << why;
    for (const auto &n : nodes()) {
        EXPECT_NE(exec(n, {"ip", "-4", "-o", "addr", "show", "dev", "lo"}).out.find(" " + addr(100) + "/32 "),
                  std::string::npos)
            << n;
        EXPECT_EQ(exec(n, {"cat", "/proc/sys/net/ipv4/conf/all/arp_ignore", "/proc/sys/net/ipv4/conf/all/arp_announce"})
                      .out,
                  "1\n2\n")
            << n;
        EXPECT_NE(exec(n, {"cat", inst_ + "/logs/access.log"}).out.find(addr(254) + " - "), std::string::npos) << n;
    }
    bool logged = false;
    for (const auto &r : root_->syslog())
        logged = logged || (r.priority == LOG_INFO &&
                            r.message.find("Shared address " + addr(100) +
                                           " of sa is on the loopback interface for its direct return.") !=
                                std::string::npos);
    EXPECT_TRUE(logged);

    int64_t t0 = e2e::mono_ms();
    kill_node("node3");
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state("web-rg", "node3") == ZRHA_RGSTATE_OFFLINE; }, 20000));
    ASSERT_TRUE(serving(client, {"node1", "node2"}, 10000)) << why;
    failed_since(client, t0, "direct return: node3 (a primary) killed");

    // STOP takes the address off the loopback again.
    must("offline web-rg");
    for (const char *n : {"node1", "node2"})
        EXPECT_EQ(exec(n, {"ip", "-4", "-o", "addr", "show", "dev", "lo"}).out.find(" " + addr(100) + "/32 "),
                  std::string::npos)
            << n;
}

// Direct return with the address moving: node1, the shared address's node
// and a primary, dies; node2 takes the address on eth0 beside the one its
// web server holds on the loopback, sends node3's share of the
// connections on and takes its own in, and both answer the client
// themselves. The client's failed requests and the time to the last are
// printed.
TEST_F(ScalableWebTest, WithDirectReturnTheAddressMovesToAPrimaryThatSendsTheOthersTheirShare)
{
    ASSERT_NO_FATAL_FAILURE(Make(3, 2, true));
    must("online web-rg");
    Client client(addr(100));
    ASSERT_TRUE(serving(client, {"node1", "node2", "node3"}, 10000)) << why;
    int64_t t0 = e2e::mono_ms();
    kill_node("node1");
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("sa-rg", "node2"); }, 30000));
    ASSERT_TRUE(serving(client, {"node2", "node3"}, 20000)) << why;
    failed_since(client, t0, "direct return: node1 (the shared address's node and a primary) killed");
    EXPECT_EQ(primaries(), (std::set<std::string>{"node2", "node3"}));
    std::string on2 = exec("node2", {"ip", "-4", "-o", "addr", "show"}).out;
    EXPECT_NE(on2.find(" lo    inet " + addr(100) + "/32 "), std::string::npos) << on2;
    EXPECT_NE(on2.find(" eth0    inet " + addr(100) + "/24 "), std::string::npos) << on2;
    std::string rules = exec("node2", {"nft", "list", "table", "netdev", "zrcluster_sa"}).out;
    EXPECT_NE(rules.find("fwd ip to " + addr(3) + " device \"eth0\""), std::string::npos) << rules;
    EXPECT_EQ(rules.find("fwd ip to " + addr(2)), std::string::npos) << rules;
    // Each still sees the client's own address, and the client sees the
    // shared address answer (its page came through the address).
    for (const char *n : {"node2", "node3"}) {
        std::string log = exec(n, {"tail", "-n", "5", inst_ + "/logs/access.log"}).out;
        EXPECT_NE(log.find(addr(254) + " - "), std::string::npos) << n << ": " << log;
    }
}

// Two primaries of three nodes: a primary node that dies is replaced by the
// spare, and the client gets both primaries' pages again.
TEST_F(ScalableWebTest, ASpareNodeTakesTheLostPrimarysPlace)
{
    ASSERT_NO_FATAL_FAILURE(Make(2));
    must("online web-rg");
    EXPECT_EQ(primaries(), (std::set<std::string>{"node1", "node2"}));
    Client client(addr(100));
    ASSERT_TRUE(serving(client, {"node1", "node2"}, 10000)) << why;
    int64_t t0 = e2e::mono_ms();
    kill_node("node2");
    ASSERT_TRUE(zrtest::wait_until([&] { return primaries() == std::set<std::string>{"node1", "node3"}; }, 30000));
    ASSERT_TRUE(serving(client, {"node1", "node3"}, 10000)) << why;
    failed_since(client, t0, "node2 (a primary) killed, node3 the spare");
    EXPECT_EQ(rg_state("web-rg", "node2"), ZRHA_RGSTATE_OFFLINE);
    EXPECT_EQ(r_state("web", "node2"), ZRHA_RSTATE_OFFLINE);
    EXPECT_EQ(r_status("web", "node3"), ZRHA_RSTATUS_OK);
}

// Three primaries of three nodes: node3 dies (no spare: the group is
// marked for a refill), and when it comes back it takes its place again.
TEST_F(ScalableWebTest, ALostPrimarysNodeThatComesBackIsAPrimaryAgain)
{
    ASSERT_NO_FATAL_FAILURE(Make(3));
    must("online web-rg");
    Client client(addr(100));
    ASSERT_TRUE(serving(client, {"node1", "node2", "node3"}, 10000)) << why;
    kill_node("node3");
    ASSERT_TRUE(zrtest::wait_until([&] { return primaries() == std::set<std::string>{"node1", "node2"}; }, 30000));
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state("web-rg", "node3") == ZRHA_RGSTATE_OFFLINE; }, 20000));
    zrtest::RunResult back = root_->run({std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh", "restart", root(), "node3"});
    ASSERT_EQ(back.status, 0) << back.err;
    int64_t t0 = e2e::mono_ms();
    ASSERT_TRUE(zrtest::wait_until([&] { return primaries().size() == 3; }, 60000));
    printf("node3 back: a primary again %lld ms after its restart\n", static_cast<long long>(e2e::mono_ms() - t0));
    ASSERT_TRUE(serving(client, {"node1", "node2", "node3"}, 20000, t0)) << why;
    zrtest::RunResult st = zrctl("status web-rg");
    EXPECT_NE(st.out.find("is online on 3 of its 3 desired primaries"), std::string::npos) << st.out;
}

// node2's instance hangs and its fault monitor gives its place up (one
// failure is Retry_count): node2 leaves the shared address's destinations
// as soon as the store says its instance is out, node3, the spare, comes
// in once it serves, and the client gets node1's and node3's pages. The
// time from the store's change to the kernel's rules is printed.
TEST_F(ScalableWebTest, AnInstanceItsFaultMonitorTakesOutLeavesTheDestinations)
{
    ASSERT_NO_FATAL_FAILURE(Make(2, 1));
    must("online web-rg");
    Client client(addr(100));
    ASSERT_TRUE(serving(client, {"node1", "node2"}, 10000)) << why;
    ASSERT_TRUE(zrtest::wait_until([&] { return destinations() == std::set<std::string>{"node1", "node2"}; }, 10000));
    std::string pid = exec("node2", {"cat", inst_ + "/logs/nginx.pid"}).out;
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    ASSERT_FALSE(pid.empty());
    // The first moment the store no longer has node2's instance serving,
    // sampled every few milliseconds.
    std::atomic<int64_t> out_at{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        for (int64_t end = e2e::mono_ms() + 120000; sampling && out_at == 0 && e2e::mono_ms() < end;) {
            if (r_status("web", "node2") != ZRHA_RSTATUS_OK || r_state("web", "node2") != ZRHA_RSTATE_ONLINE)
                out_at = e2e::mono_ms();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int64_t t0 = e2e::mono_ms();
    ASSERT_EQ(exec("node2", {"kill", "-STOP", pid}).status, 0);
    int64_t left = 0;
    bool gone = zrtest::wait_until(
        [&] {
            if (destinations().count("node2") == 0)
                left = e2e::mono_ms();
            return left != 0;
        },
        60000);
    sampling = false;
    sampler.join();
    exec("node2", {"kill", "-CONT", pid}); // if its stop left it behind
    ASSERT_TRUE(gone);
    ASSERT_NE(out_at.load(), 0);
    printf("node2's instance out in the store %lld ms after it hung; out of the destinations %lld ms after that\n",
           static_cast<long long>(out_at - t0), static_cast<long long>(left - out_at));
    ASSERT_TRUE(zrtest::wait_until([&] { return primaries() == std::set<std::string>{"node1", "node3"}; }, 60000));
    ASSERT_TRUE(zrtest::wait_until([&] { return destinations() == std::set<std::string>{"node1", "node3"}; }, 10000))
        << destinations().size();
    ASSERT_TRUE(serving(client, {"node1", "node3"}, 20000, left)) << why;
    failed_since(client, t0, "node2's instance hung and given up by its fault monitor, node3 the spare");
    EXPECT_EQ(rg_state("web-rg", "node2"), ZRHA_RGSTATE_OFFLINE);
}

} // namespace
