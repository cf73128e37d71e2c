// The etcd members of a cluster made by scripts/cluster.sh --store etcd:
// one in each node, answering over TLS only to the cluster's client
// certificate, each node's programs given its own member first; a node cut
// off and healed, killed and restarted, its member out and back in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "cluster_fixture.h"

namespace {

class ClusterEtcdTest : public e2e::ClusterTest {
protected:
    void SetUp() override
    {
        ClusterTest::SetUp();
        if (!IsSkipped())
            UseEtcd();
    }
    std::string tls(const std::string &file) const { return root() + "/etc/cluster/zr/tls/" + file; }
    std::string member(int k) const { return "https://" + addr(k) + ":2379"; }
    // What a member's /health says to a client inside node (or in the root
    // namespace for ""), with the client certificate when cert.
    zrtest::RunResult health(const std::string &node, int k, bool cert = true) const
    {
        std::vector<std::string> argv = {"curl", "-s", "-m", "2", "--cacert", tls("ca.crt")};
        if (cert)
            argv.insert(argv.end(), {"--cert", tls("client.crt"), "--key", tls("client.key")});
        argv.push_back(member(k) + "/health");
        return node.empty() ? root_->run(argv) : exec(node, argv);
    }
    bool healthy(const std::string &node, int k) const
    {
        return health(node, k).out.find("\"health\":\"true\"") != std::string::npos;
    }
    mode_t mode(const std::string &path) const
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(ClusterEtcdTest, MembersAnswerEachNodeOverTlsOnlyWithTheClusterCertificate)
{
    ASSERT_TRUE(Start(3));
    EXPECT_EQ(info("STORE"), "etcd");
    EXPECT_EQ(info("ENDPOINTS"), member(1) + "," + member(2) + "," + member(3));
    for (const auto &n : nodes())
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(zrtest::wait_until([&] { return healthy(n, k); }, 10000))
                << "member " << k << " from " << n << ": " << health(n, k).out;

    // Without the client certificate the handshake is refused.
    zrtest::RunResult bare = health("node1", 2, false);
    EXPECT_NE(bare.status, 0);
    EXPECT_EQ(bare.out.find("health"), std::string::npos);
    // Keys are the owner's only; the CA's key is gone, nothing else can be signed.
    EXPECT_EQ(mode(tls("client.key")), 0600u);
    for (const auto &n : nodes())
        EXPECT_EQ(mode(root() + "/var/cluster/nodes/" + n + "/tls/member.key"), 0600u) << n;
    EXPECT_NE(access(tls("ca.key").c_str(), F_OK), 0);
    // The member's certificate names the node's address.
    zrtest::RunResult san = root_->run({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                                        root() + "/var/cluster/nodes/node2/tls/member.crt"});
    EXPECT_NE(san.out.find("IP Address:" + addr(2)), std::string::npos) << san.out << san.err;

    // A node's programs reach its own member first, the others after it.
    zrtest::RunResult env = exec("node2", {"sh", "-c", "echo $ZR_STORE $ZR_ETCD_ENDPOINTS $ZR_ETCD_PREFIX"});
    EXPECT_EQ(env.out, "etcd " + member(2) + "," + member(1) + "," + member(3) + " /zrcluster/\n");
    zrtest::RunResult conf = exec("node2", {"cat", root() + "/etc/cluster/zr/store.conf"});
    EXPECT_NE(conf.out.find("\nendpoints = " + member(2) + "," + member(1) + "," + member(3) + "\n"),
              std::string::npos)
        << conf.out;
    EXPECT_NE(conf.out.find("\nbackend = etcd\n"), std::string::npos) << conf.out;
    EXPECT_NE(conf.out.find("\nkey_file = " + tls("client.key") + "\n"), std::string::npos) << conf.out;
}

TEST_F(ClusterEtcdTest, CutNodeLosesItsPeersAndHealsBack)
{
    ASSERT_TRUE(Start(3));
    ASSERT_EQ(exec("node3", {"true"}).status, 0);
    zrtest::RunResult cut = root_->run({std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh", "cut", root(), "node3"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(info("CUT_node3"), "1");
    // Nothing crosses: the client does not reach node3, node3 reaches no
    // other member, and its own member, alone, has no leader.
    EXPECT_EQ(e2e::reach(addr(3), 2379, 300), e2e::Reach::Silent);
    EXPECT_NE(health("node3", 1).status, 0);
    EXPECT_TRUE(zrtest::wait_until([&] { return !healthy("node3", 3) && health("node3", 3).status == 0; }, 10000))
        << health("node3", 3).out;
    // Inside the cut node, zrctl says the store has no quorum, in one line,
    // and changes nothing.
    zrtest::RunResult res = exec("node3", {root() + "/usr/cluster/bin/zrctl", "group", "create", "cutrg"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find(": the cluster store has no quorum (" + member(3) + " has no leader)\n"), std::string::npos)
        << res.err;
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    // The majority goes on, without the group.
    EXPECT_TRUE(healthy("node1", 2));
    EXPECT_NE(zrctl("group show cutrg").status, 0);
    EXPECT_EQ(root_->run({std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh", "cut", root(), "node3"}).status, 1);

    zrtest::RunResult heal =
        root_->run({std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh", "heal", root(), "node3"});
    ASSERT_EQ(heal.status, 0) << heal.err;
    EXPECT_EQ(info("CUT_node3"), "0");
    EXPECT_TRUE(zrtest::wait_until([&] { return healthy("node3", 3) && healthy("", 3); }, 15000));
}

TEST_F(ClusterEtcdTest, KilledNodeRestartsWithItsMemberAndDaemons)
{
    ASSERT_TRUE(Start(3));
    std::string before = info("ETCD_PID_node2");
    kill_node("node2");
    EXPECT_EQ(info("PID_node2"), "0");
    EXPECT_EQ(info("ETCD_PID_node2"), "0");
    EXPECT_NE(access(("/proc/" + before).c_str(), F_OK), 0);
    // The two left are a majority (once they have elected a leader, when
    // node2's member led).
    EXPECT_TRUE(zrtest::wait_until([&] { return healthy("node1", 1); }, 10000));

    const std::string script = std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh";
    zrtest::RunResult res = root_->run({script, "restart", root(), "node2"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(healthy("node1", 2));
    EXPECT_TRUE(healthy("node2", 2));
    // Its own pmfd and zrgmd run again, inside the node.
    EXPECT_EQ(exec("node2", {"pgrep", "-x", "pmfd"}).status, 0);
    EXPECT_EQ(exec("node2", {"pgrep", "-x", "zrgmd"}).status, 0);
    // A node that runs is not restarted.
    res = root_->run({script, "restart", root(), "node2"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("node2 runs"), std::string::npos) << res.err;
}

} // namespace
