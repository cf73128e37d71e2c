// The load balancer sharedaddr_lb as a process, as root in a network
// namespace of its own (skipped otherwise): it follows the store within
// its poll, keeps the kernel's last rules while the store cannot be read
// and says so once, warns once of a bad value and keeps balancing the
// rest, and ends with 0 on SIGTERM leaving its rules to STOP.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "lb_rules.h"
#include "lb_store_fixture.h"

namespace {

class LbDaemon : public lbtest::LbStore {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        if (access("/usr/sbin/nft", X_OK) != 0)
            GTEST_SKIP() << "nft is not installed";
        LbStore::SetUp();
        // The nodes stay present for the whole test, however long the
        // store is held up in it.
        ASSERT_EQ(write([&] {
                      for (const char *n : {"node1", "node2", "node3"})
                          if (int rc = zr::rgm_beat(*s_, n, getpid(), now_ + 3600 * 1000); rc != 0)
                              return rc;
                      return 0;
                  }),
                  0);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // sharedaddr_lb in a network namespace of its own (unshare execs it in
    // place: pid_ is the load balancer).
    // With rules, the namespace holds them (nft -f) before the load
    // balancer starts; env is added to its environment.
    void start(const std::string &rules = "", const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        std::string lb = std::string(ZR_BUILD_DIR) + "/src/platform/sharedaddr/sharedaddr_lb";
        std::string pre = root_->path() + "/pre.nft";
        std::ofstream(pre) << rules;
        zrtest::Spawn how;
        for (const auto &[k, v] : env)
            how.env.push_back(k + "=" + v);
        std::string script = "nft -f " + pre + " && exec " + lb + " -R sa -T ORNX.sharedaddr -G sa-rg";
        pid_ = zrtest::spawn({"/usr/bin/unshare", "-n", "sh", "-c", script}, how);
        ASSERT_GE(pid_, 0) << "cannot run unshare: " << strerror(errno);
    }

    // The kernel's rules in the load balancer's namespace.
    std::string kernel() const
    {
        zrtest::RunResult r = root_->run({"/usr/bin/nsenter", "-t", std::to_string(pid_), "-n", "nft", "list", "ruleset"});
        return r.out;
    }

    // The load balancer's log lines "PRIORITY MESSAGE", the resource's prefix left out.
    std::vector<std::string> log() const
    {
        std::vector<std::string> out;
        const std::string prefix = "resource sa of group sa-rg: ";
        for (const auto &r : root_->syslog())
            if (r.ident == "ORNX.sharedaddr" && r.message.rfind(prefix, 0) == 0)
                out.push_back(std::to_string(r.priority) + " " + r.message.substr(prefix.size()));
        return out;
    }
    bool logged(const std::string &line) const
    {
        std::vector<std::string> l = log();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    size_t count(const std::string &line) const
    {
        std::vector<std::string> l = log();
        return static_cast<size_t>(std::count(l.begin(), l.end(), line));
    }

    pid_t pid_ = -1;
};

std::string info(const std::string &text) { return std::to_string(LOG_INFO) + " " + text; }

TEST_F(LbDaemon, FollowsTheStoreAndEndsOnSigterm)
{
    online("web-rg", "web", "node1");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(zrtest::wait_until([&] { return logged(info("destinations: tcp/8080: node1 (1); tcp/8443: node1 (1)")); },
                                   5000))
        << testing::PrintToString(log());
    EXPECT_NE(kernel().find("ip daddr 10.9.0.100 tcp dport 8080 dnat ip to 10.9.0.1\n"), std::string::npos);

    online("web-rg", "web", "node3");
    ASSERT_TRUE(zrtest::wait_until([&] { return kernel().find("map { 0 : 10.9.0.1, 1 : 10.9.0.3 }") != std::string::npos; },
                                   2000))
        << kernel();
    // Logged once nft has taken them.
    EXPECT_TRUE(zrtest::wait_until(
        [&] { return logged(info("destinations: tcp/8080: node1 (1), node3 (1); tcp/8443: node1 (1), node3 (1)")); },
        2000))
        << testing::PrintToString(log());

    // node3 leaves.
    ASSERT_EQ(write([&] { return zr::rgm_set_state(*s_, zr::Kind::Group, "web-rg", "node3", ZRHA_RGSTATE_OFFLINE); }),
              0);
    ASSERT_TRUE(zrtest::wait_until([&] { return kernel().find("dnat ip to 10.9.0.1\n") != std::string::npos; }, 2000))
        << kernel();

    kill(pid_, SIGTERM);
    int status = -1;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logged(info("load balancer stopped")));
}

// A table removed by hand comes back at the next check (every 5 s), but
// rules that did not change are left in the kernel as they are: replacing
// a table lets a few packets past it while the kernel swaps it. The
// table's handle tells one table from its copy.
TEST_F(LbDaemon, ARemovedTableComesBackAndAnUnchangedOneIsLeftInPlace)
{
    online("web-rg", "web", "node1");
    ASSERT_NO_FATAL_FAILURE(start());
    auto handle = [&] {
        zrtest::RunResult r = root_->run(
            {"/usr/bin/nsenter", "-t", std::to_string(pid_), "-n", "nft", "-a", "list", "table", "inet", "zrcluster_sa"});
        size_t at = r.out.find("# handle ");
        return r.status == 0 && at != std::string::npos ? r.out.substr(at, r.out.find('\n', at) - at) : "";
    };
    // The daemon's rules in place for the destinations it found, not a
    // table of its start that those replace.
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return logged(info("destinations: tcp/8080: node1 (1); tcp/8443: node1 (1)")); }, 10000));
    ASSERT_TRUE(zrtest::wait_until([&] { return kernel().find("dnat ip to 10.9.0.1\n") != std::string::npos; }, 5000))
        << kernel();
    ASSERT_TRUE(zrtest::wait_until([&] { return !handle().empty(); }, 5000)) << kernel();
    ASSERT_EQ(root_->run({"/usr/bin/nsenter", "-t", std::to_string(pid_), "-n", "nft", "delete", "table", "inet",
                          "zrcluster_sa"})
                  .status,
              0);
    std::string back;
    ASSERT_TRUE(zrtest::wait_until([&] { return !(back = handle()).empty(); }, 15000)) << kernel();
    EXPECT_NE(kernel().find("ip daddr 10.9.0.100 tcp dport 8080 dnat ip to 10.9.0.1\n"), std::string::npos);
    // Over more than one check (5 s) the same table stays.
    int64_t until = zr::mono_ms() + 6500;
    std::string seen = back;
    zrtest::wait_until([&] { return (seen = handle()) != back || zr::mono_ms() >= until; }, 10000);
    EXPECT_EQ(seen, back);
}

TEST_F(LbDaemon, ABadValueIsWarnedOfOnceAndTheRestIsBalanced)
{
    online("web-rg", "web", "node1");
    online("web-rg", "web", "node2");
    group("b-rg", "node2");
    resource("b", "b-rg", "ORNX.cvn",
             {{0, "Scalable", "1"}, {0, "Network_resources_used", "sa"}, {0, "Port_list", "9090/tcp"},
              {0, "Load_balancing_weights", "lots@node2"}});
    online("b-rg", "b", "node2");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string warning = std::to_string(LOG_WARNING) +
                                " resource b: Load_balancing_weights entry \"lots@node2\" is not WEIGHT@NODE with a WEIGHT "
                                "from 0 to 1000";
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return logged(info("destinations: tcp/8080: node1 (1), node2 (1); tcp/8443: node1 (1), node2 (1)")); },
        5000))
        << testing::PrintToString(log());
    // Several polls later the warning is still said once.
    ASSERT_TRUE(zrtest::wait_until([&] { return kernel().find("tcp dport 8443") != std::string::npos; }, 2000));
    online("web-rg", "web", "node3");
    ASSERT_TRUE(zrtest::wait_until([&] { return kernel().find("10.9.0.3") != std::string::npos; }, 2000));
    EXPECT_EQ(kernel().find("9090"), std::string::npos);
    EXPECT_EQ(count(warning), 1u) << testing::PrintToString(log());

    // Mended, the resource is balanced.
    ASSERT_EQ(write([&] { return set("b", {{0, "Load_balancing_weights", "5@node2"}}); }), 0);
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return kernel().find("ip daddr 10.9.0.100 tcp dport 9090 dnat ip to 10.9.0.2\n") != std::string::npos; },
        2000))
        << kernel();
}

// The store cannot be reached (etcd at a loopback port where nothing
// listens): the rules the kernel holds stay, the load balancer keeps
// trying, and says so once.
TEST_F(LbDaemon, AnUnreachableStoreLeavesTheKernelsRulesAsTheyAre)
{
#ifndef ZR_HAVE_ETCD
    GTEST_SKIP() << "the etcd store is not built";
#else
    std::vector<sharedaddr::Service> services(1);
    services[0].port = 8080;
    services[0].dests.resize(1);
    services[0].dests[0].node = "node2";
    inet_pton(AF_INET, "10.9.0.2", &services[0].dests[0].addr);
    in_addr shared {};
    inet_pton(AF_INET, "10.9.0.100", &shared);
    std::string last = sharedaddr::ruleset("zrcluster_sa", {shared}, services);
    std::string url = "http://127.0.0.1:" + std::to_string(zrtest::free_port());
    ASSERT_NO_FATAL_FAILURE(start(last, {{"ZR_STORE", "etcd"}, {"ZR_ETCD_ENDPOINTS", url}}));
    auto outage = [&] {
        size_t n = 0;
        for (const auto &l : log())
            n += l.rfind(std::to_string(LOG_ERR) + " cannot ", 0) == 0 && l.find(url) != std::string::npos &&
                 l.find("; the rules in the kernel stay as they are") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(zrtest::wait_until([&] { return outage() > 0; }, 10000)) << testing::PrintToString(log());
    EXPECT_NE(kernel().find("tcp dport 8080 dnat ip to 10.9.0.2\n"), std::string::npos) << kernel();
    EXPECT_EQ(kill(pid_, 0), 0) << "the load balancer ended";
    // It tries again at every poll (the rules file is never written) and
    // says nothing more.
    std::string file = root_->rooted("/var/cluster/run/sharedaddr/zrcluster_sa.nft");
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(outage(), 1u) << testing::PrintToString(log());
#endif
}

} // namespace
