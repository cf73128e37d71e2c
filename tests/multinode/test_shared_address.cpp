// A shared address between namespaced nodes: its group online on one node,
// where the kernel spreads the connections to a scalable resource's port
// over the nodes the store says serve it (set here by hand, as the manager
// and the fault monitors record it), each node answering with a page of
// its own; weights, client affinity, a node taken out within a second, the
// address moved, stopped and released by a fencing node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "cluster_fixture.h"
#include "zr_fd.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace {

constexpr int kPort = 8080;

class SharedAddressTest : public e2e::ClusterTest {
protected:
    // Three nodes, each with a web server on its own address whose page
    // names the node; the shared address sa (group sa-rg) and the scalable
    // resource web (group web-rg, of a type without methods: its states are
    // the test's to set) on port 8080.
    void Make(const std::string &web_props = "", const std::string &sa_props = "")
    {
        ASSERT_TRUE(Start(3));
        root_->register_type("ORNX.sharedaddr");
        std::string type = root() + "/ZT.web";
        std::ofstream(type) << "type ZT.web\n"
                               "rt RT_basedir string /opt/zt\n"
                               "resource Scalable boolean FALSE\n"
                               "resource Network_resources_used stringarray\n"
                               "resource Port_list stringarray\n"
                               "resource Load_balancing_policy enum(spread|sticky) spread\n"
                               "resource Load_balancing_weights stringarray \"\"\n";
        root_->register_type(type);
        for (int k = 1; k <= 3; ++k) {
            std::string node = "node" + std::to_string(k), dir = root() + "/www/" + node;
            zrtest::make_dirs(dir);
            std::ofstream(dir + "/index.html") << node << "\n";
            ASSERT_EQ(exec(node, {"sh", "-c",
                                  "python3 -m http.server " + std::to_string(kPort) + " --bind " + addr(k) +
                                      " --directory " + dir + " >/dev/null 2>&1 &"})
                          .status,
                      0);
            ASSERT_TRUE(zrtest::wait_until([&] { return page(addr(k)) == node; }, 10000)) << node;
        }
        must("group create sa-rg -p Nodelist=node1,node2,node3");
        must("resource create sa -g sa-rg -t ORNX.sharedaddr -x HostnameList=" + addr(100) +
             " -x Node_addresses=node1=" + addr(1) + ",node2=" + addr(2) + ",node3=" + addr(3) + sa_props);
        must("group create web-rg -p Nodelist=node1,node2,node3");
        must("resource create web -g web-rg -t ZT.web -p Scalable=TRUE -p Network_resources_used=sa -p Port_list=" +
             std::to_string(kPort) + "/tcp" + web_props);
        ASSERT_EQ(zr::open_store(false, store), 0);
        must("online sa-rg");
        ASSERT_TRUE(online_only_on("sa-rg", "node1"));
    }

    // The page that answered at addr: the node's name, "" when none came.
    static std::string page(const std::string &addr)
    {
        std::string got = zrtest::http_get(addr, kPort, 2000);
        size_t body = got.find("\r\n\r\n");
        if (got.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos)
            return "";
        std::string name = got.substr(body + 4);
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        return name;
    }

    // web serving on node (or not), as the manager records a primary.
    void serve(const std::string &node, bool on)
    {
        ASSERT_EQ(store->write([&] {
                      int rc = zr::rgm_set_state(*store, zr::Kind::Group, "web-rg", node,
                                                 on ? ZRHA_RGSTATE_ONLINE : ZRHA_RGSTATE_OFFLINE);
                      if (rc == 0)
                          rc = zr::rgm_set_state(*store, zr::Kind::Resource, "web", node,
                                                 on ? ZRHA_RSTATE_ONLINE : ZRHA_RSTATE_OFFLINE);
                      if (rc == 0)
                          rc = store->set_value(zr::Kind::Resource, "web", zr::Scope::System, "Status", node,
                                                std::to_string(on ? ZRHA_RSTATUS_OK : ZRHA_RSTATUS_OFFLINE));
                      return rc;
                  }),
                  0);
    }

    // Pages answered at the shared address for n connections, by node.
    std::map<std::string, int> sample(int n)
    {
        std::map<std::string, int> seen;
        for (int i = 0; i < n; ++i)
            ++seen[page(addr(100))];
        return seen;
    }

    // Until every node of want has answered at the shared address (one
    // connection per try, for at most 5 s); the pages seen meanwhile.
    std::set<std::string> until_seen(const std::set<std::string> &want)
    {
        std::set<std::string> seen;
        zrtest::wait_until(
            [&] {
                std::string p = page(addr(100));
                if (!p.empty())
                    seen.insert(p);
                return seen == want;
            },
            5000);
        return seen;
    }

    // What the shared address's programs logged, and the rules on node1:
    // for the messages of a failed check.
    std::string why_not() const
    {
        std::string out;
        for (const auto &r : root_->syslog())
            if (r.ident == "ORNX.sharedaddr")
                out += r.message + "\n";
        for (const auto &n : nodes())
            out += n + ": " + exec(n, {"nft", "list", "ruleset"}).out;
        return out;
    }

    std::string tables(const std::string &node) const
    {
        return exec(node, {"nft", "list", "tables"}).out;
    }

    // A request under way to a primary, node3, that is then lost, while the
    // load balancer runs or (restarted) while it is not, started again after.
    void LosePrimaryUnderARequest(bool restarted);

    std::unique_ptr<zr::Store> store;
};

TEST_F(SharedAddressTest, ConnectionsReachEveryPrimaryAndFollowTheStore)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    EXPECT_EQ(tables("node1"), "table inet zrcluster_sa\n");
    EXPECT_EQ(tables("node2"), "");
    // No primary yet: refused at once.
    EXPECT_EQ(e2e::reach(addr(100), kPort, 1000), e2e::Reach::Refused);

    for (const char *n : {"node1", "node2", "node3"})
        serve(n, true);
    ASSERT_EQ(until_seen({"node1", "node2", "node3"}), (std::set<std::string>{"node1", "node2", "node3"}))
        << why_not();

    // node2 leaves: within a second it gets no new connection.
    serve("node2", false);
    int64_t t0 = e2e::mono_ms(), last = t0;
    int clean = 0;
    for (int i = 0; i < 400 && clean < 40; ++i) {
        std::string p = page(addr(100));
        clean = p == "node2" ? 0 : clean + 1;
        if (p == "node2")
            last = e2e::mono_ms();
        EXPECT_NE(p, "") << "a connection failed while node2 left";
    }
    EXPECT_EQ(clean, 40) << "node2 kept getting connections";
    printf("node2's last new connection %lld ms after it left the store\n", static_cast<long long>(last - t0));
    EXPECT_LT(last - t0, 1000);
    EXPECT_EQ(until_seen({"node1", "node3"}), (std::set<std::string>{"node1", "node3"}));

    // A fault monitor takes node3's instance out.
    ASSERT_EQ(store->write([&] {
                  return store->set_value(zr::Kind::Resource, "web", zr::Scope::System, "Status", "node3",
                                          std::to_string(ZRHA_RSTATUS_FAULTED));
              }),
              0);
    ASSERT_TRUE(zrtest::wait_until([&] { return sample(10) == std::map<std::string, int>{{"node1", 10}}; }, 5000));

    // Every primary gone: refused again.
    serve("node1", false);
    ASSERT_TRUE(
        zrtest::wait_until([&] { return e2e::reach(addr(100), kPort, 1000) == e2e::Reach::Refused; }, 5000));
}

// A node of the group that connects to the shared address reaches its own
// instance, serving or not (a primary's probe checks the primary itself,
// also while it starts), the address's node too; clients elsewhere are
// balanced over the serving nodes only.
TEST_F(SharedAddressTest, EachNodeOfTheGroupReachesItsOwnInstance)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    serve("node3", true);
    ASSERT_TRUE(zrtest::wait_until([&] { return page(addr(100)) == "node3"; }, 5000)) << why_not();
    std::string url = "http://" + addr(100) + ":" + std::to_string(kPort) + "/";
    for (const char *n : {"node1", "node2", "node3"})
        for (int i = 0; i < 5; ++i) {
            zrtest::RunResult r = exec(n, {"curl", "-s", "-m", "2", url});
            EXPECT_EQ(r.out, std::string(n) + "\n") << n << ": " << r.err;
        }
    EXPECT_EQ(sample(20), (std::map<std::string, int>{{"node3", 20}}));
}

// A request under way to the shared address: its first line sent, the
// rest to come (an invalid descriptor when it could not be made so).
zr::UniqueFd request_under_way(const std::string &shared)
{
    zr::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    inet_pton(AF_INET, shared.c_str(), &sa.sin_addr);
    timeval tv {5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const char head[] = "GET / HTTP/1.0\r\n";
    bool ok = connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
              send(fd.get(), head, sizeof head - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof head - 1);
    EXPECT_TRUE(ok) << strerror(errno);
    return ok ? std::move(fd) : zr::UniqueFd();
}

// Sends the rest of the request under way: the error its client hears (0:
// an answer came), printed with how long it took.
int rest_of_request(const zr::UniqueFd &fd)
{
    const char rest[] = "\r\n";
    int64_t t0 = e2e::mono_ms();
    ssize_t sent = send(fd.get(), rest, sizeof rest - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t got = sent > 0 ? recv(fd.get(), buf, sizeof buf, 0) : -1;
    int err = got < 0 ? errno : 0;
    int64_t took = e2e::mono_ms() - t0;
    printf("the client of the lost node heard after %lld ms: %s\n", static_cast<long long>(took),
           err != 0 ? strerror(err) : "an answer");
    return err;
}

// A primary that is lost (its node answers no more) leaves the rules, and
// the connections the kernel tracked to it are cut: the next packet of
// such a connection goes to a node that serves, which answers it with a
// reset, so that its client hears at once and connects again, instead of
// retransmitting to the lost node until it gives up. A load balancer that
// was not running when the primary was lost (ended, then started again, as
// after a restart or on a node the address moved to) cuts the connections
// left to it when it starts.
void SharedAddressTest::LosePrimaryUnderARequest(bool restarted)
{
    const std::string lb_tag = "sa-rg,sa,0.lb";
    ASSERT_NO_FATAL_FAILURE(Make());
    serve("node3", true);
    ASSERT_TRUE(zrtest::wait_until([&] { return page(addr(100)) == "node3"; }, 5000)) << why_not();
    zr::UniqueFd fd = request_under_way(addr(100));
    ASSERT_TRUE(fd.valid());
    if (restarted) {
        ASSERT_EQ(exec("node1", {root() + "/usr/cluster/bin/pmfadm", "-s", lb_tag, "-w", "5", "KILL"}).status, 0);
    }

    // node3 is lost (nothing comes back from its web server) and node2 serves.
    ASSERT_EQ(exec("node3", {"nft", "add table inet zt_lost; add chain inet zt_lost in { type filter hook input "
                                    "priority -10; policy accept; tcp dport " +
                                        std::to_string(kPort) + " drop; }"})
                  .status,
              0);
    serve("node3", false);
    serve("node2", true);
    if (restarted) {
        zrtest::RunResult r = exec("node1", {root() + "/usr/cluster/bin/pmfadm", "-c", lb_tag, "-n", "-1",
                                             root() + "/opt/ORNX/sharedaddr/bin/sharedaddr_lb", "-R", "sa", "-T",
                                             "ORNX.sharedaddr", "-G", "sa-rg"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(zrtest::wait_until([&] { return page(addr(100)) == "node2"; }, 10000)) << why_not();
    EXPECT_TRUE(zrtest::wait_until(
        [&] {
            for (const auto &r : root_->syslog())
                if (r.ident == "ORNX.sharedaddr" && r.priority == LOG_INFO &&
                    r.message == "resource sa of group sa-rg: tcp/8080: the connections tracked to node3 are cut")
                    return true;
            return false;
        },
        5000))
        << why_not();

    // The rest of the request: a reset at once, not 5 s of silence.
    EXPECT_EQ(rest_of_request(fd), ECONNRESET) << why_not();
    // The client connects again and node2 answers.
    EXPECT_EQ(page(addr(100)), "node2");
}

TEST_F(SharedAddressTest, TheConnectionsOfALostPrimaryAreCutSoTheirClientsHearAReset)
{
    LosePrimaryUnderARequest(false);
}

TEST_F(SharedAddressTest, TheConnectionsLeftToALostPrimaryAreCutWhenTheLoadBalancerStarts)
{
    LosePrimaryUnderARequest(true);
}

// Direct return: the address's node sends the packets on to the primaries
// unchanged but for their hardware addresses, each primary holds the
// address on its loopback (set here by hand, as the web server's START
// does) and answers the client itself: its server sees the client's own
// address, and the address's node tracks no connection to the others. A
// primary that leaves gets no new connection; back to NAT, the table goes.
TEST_F(SharedAddressTest, WithDirectReturnThePrimariesAnswerTheClientsThemselves)
{
    ASSERT_NO_FATAL_FAILURE(Make("", " -x Direct_return=TRUE"));
    for (int k = 1; k <= 3; ++k) {
        std::string node = "node" + std::to_string(k), dir = root() + "/www/" + node;
        std::string on_lo = k == 1 ? "true" // node1 holds the address on eth0
                                   : "sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 && "
                                     "ip addr add " + addr(100) + "/32 dev lo";
        ASSERT_EQ(exec(node, {"sh", "-c",
                              on_lo + " && { python3 -m http.server " + std::to_string(kPort) + " --bind " + addr(100) +
                                  " --directory " + dir + " >/dev/null 2>" + dir + ".log & }"})
                      .status,
                  0);
        std::string url = "http://" + addr(100) + ":" + std::to_string(kPort) + "/";
        ASSERT_TRUE(zrtest::wait_until([&] { return exec(node, {"curl", "-s", "-m", "2", url}).out == node + "\n"; },
                                       10000))
            << node;
    }
    for (const char *n : {"node1", "node2", "node3"})
        serve(n, true);
    ASSERT_EQ(until_seen({"node1", "node2", "node3"}), (std::set<std::string>{"node1", "node2", "node3"}))
        << why_not();
    EXPECT_EQ(tables("node1"), "table netdev zrcluster_sa\ntable inet zrcluster_sa\n");
    for (const char *n : {"node2", "node3"}) {
        std::string log = zrtest::read_file(root() + "/www/" + n + ".log");
        EXPECT_NE(log.find(addr(254) + " - - "), std::string::npos) << n << " saw no request of the client: " << log;
    }
    std::string tracked = exec("node1", {"conntrack", "-L", "-p", "tcp", "--orig-dst", addr(100), "--orig-port-dst",
                                         std::to_string(kPort)})
                              .out;
    EXPECT_EQ(tracked.find("src=" + addr(2) + " "), std::string::npos) << tracked;
    EXPECT_EQ(tracked.find("src=" + addr(3) + " "), std::string::npos) << tracked;

    // node2 leaves: within a few polls it gets no new connection.
    serve("node2", false);
    ASSERT_TRUE(zrtest::wait_until([&] { return sample(20).count("node2") == 0; }, 5000)) << why_not();
    EXPECT_EQ(until_seen({"node1", "node3"}), (std::set<std::string>{"node1", "node3"}));

    // Back to NAT: the netdev table goes, the nodes' own servers answer
    // (the address off node3's loopback, as its STOP does: NAT's answers
    // go to the shared address).
    ASSERT_EQ(exec("node3", {"ip", "addr", "del", addr(100) + "/32", "dev", "lo"}).status, 0);
    must("resource set sa -x Direct_return=FALSE");
    ASSERT_TRUE(zrtest::wait_until([&] { return tables("node1") == "table inet zrcluster_sa\n"; }, 5000))
        << tables("node1");
    EXPECT_EQ(until_seen({"node1", "node3"}), (std::set<std::string>{"node1", "node3"})) << why_not();
}

TEST_F(SharedAddressTest, WeightsShareTheConnectionsAndStickyKeepsTheClientsNode)
{
    ASSERT_NO_FATAL_FAILURE(Make(" -p Load_balancing_weights=1@node1,0@node2,3@3"));
    for (const char *n : {"node1", "node2", "node3"})
        serve(n, true);
    ASSERT_TRUE(zrtest::wait_until([&] { return !page(addr(100)).empty(); }, 5000));
    // 400 connections, node3 expected at 3/4: its share lies within 0.62 ..
    // 0.88 but for odds of about one in a million (6 standard deviations).
    std::map<std::string, int> seen = sample(400);
    printf("node1 %d, node2 %d, node3 %d of 400\n", seen["node1"], seen["node2"], seen["node3"]);
    EXPECT_EQ(seen["node2"], 0);
    EXPECT_EQ(seen.count(""), 0u);
    EXPECT_GE(seen["node3"], 248);
    EXPECT_LE(seen["node3"], 352);
    EXPECT_EQ(seen["node1"] + seen["node3"], 400);

    // Sticky: this client (one source address) keeps one node.
    must("resource set web -p Load_balancing_policy=sticky -p "
         "Load_balancing_weights=");
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return exec("node1", {"nft", "list", "table", "inet", "zrcluster_sa"}).out.find("jhash") !=
                     std::string::npos; },
        5000));
    seen = sample(30);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.count(""), 0u);
}

TEST_F(SharedAddressTest, TheAddressMovesStopsAndIsReleasedWithItsRules)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    for (const char *n : {"node1", "node2", "node3"})
        serve(n, true);
    ASSERT_TRUE(zrtest::wait_until([&] { return !page(addr(100)).empty(); }, 5000));
    EXPECT_EQ(exec("node1", {root() + "/usr/cluster/bin/pmfadm", "-q", "sa-rg,sa,0.lb"}).status, 0);

    must("switch sa-rg node2");
    ASSERT_TRUE(online_only_on("sa-rg", "node2"));
    EXPECT_EQ(tables("node1"), "");
    EXPECT_EQ(tables("node2"), "table inet zrcluster_sa\n");
    EXPECT_EQ(exec("node1", {root() + "/usr/cluster/bin/pmfadm", "-q", "sa-rg,sa,0.lb"}).status, 1);
    EXPECT_EQ(exec("node2", {root() + "/usr/cluster/bin/pmfadm", "-q", "sa-rg,sa,0.lb"}).status, 0);
    EXPECT_EQ(until_seen({"node1", "node2", "node3"}), (std::set<std::string>{"node1", "node2", "node3"}))
        << why_not();

    // The load balancer killed: pmfd starts it again, and it follows the store.
    ASSERT_EQ(exec("node2", {root() + "/usr/cluster/bin/pmfadm", "-k", "sa-rg,sa,0.lb", "KILL"}).status, 0);
    serve("node3", false);
    ASSERT_TRUE(zrtest::wait_until([&] { return until_seen({"node1", "node2"}).size() == 2 &&
                                                sample(20).count("node3") == 0; },
                                   10000))
        << why_not();

    // A fencing node's release, after its pmfd killed every tag: the
    // address and the table go, nothing else.
    ASSERT_EQ(exec("node2", {root() + "/usr/cluster/bin/pmfadm", "-s", "sa-rg,sa,0.lb", "-w", "5", "KILL"}).status, 0);
    ASSERT_EQ(exec("node2", {"nft", "add", "table", "inet", "other"}).status, 0);
    zrtest::RunResult res = exec("node2", {root() + "/opt/ORNX/sharedaddr/bin/sharedaddr_release", addr(100)});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(tables("node2"), "table inet other\n");
    std::vector<std::string> a = addrs("node2");
    EXPECT_EQ(std::find(a.begin(), a.end(), addr(100)), a.end());

    // STOP: the load balancer, the table and the address go.
    must("offline sa-rg");
    EXPECT_EQ(tables("node2"), "table inet other\n");
    EXPECT_EQ(exec("node2", {root() + "/usr/cluster/bin/pmfadm", "-q", "sa-rg,sa,0.lb"}).status, 1);
    EXPECT_EQ(e2e::reach(addr(100), kPort, 300), e2e::Reach::Silent);
}

} // namespace
