// A shared address with direct return on this node's loopback, as the web
// server's START puts it there and its STOP takes it off: two scalable
// resources that serve through the same address share it, so the STOP of
// one leaves it while the other may serve here. As root, in a network
// namespace of the test's own (the loopback and the ARP settings are the
// namespace's), skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_service_support.h"
#include "zrds_net_addr.h"

namespace {

using cvntest::Table;

constexpr const char *kShared = "10.251.7.100";

class Loopback : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        CvnCluster::SetUp();
        // This thread alone, and the programs it starts (ip), in a new
        // network namespace, given back at TearDown.
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(own_, 0);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(root->run({"ip", "link", "set", "lo", "up"}).status, 0);

        cvntest::register_unvalidated(*root, "ORNX.sharedaddr");
        std::string nodes = " -p Nodelist=" + host + "," + cvntest::kPeer;
        must("group create sarg" + nodes);
        must("resource create sa -g sarg -t ORNX.sharedaddr -x Direct_return=TRUE -x HostnameList=" +
             std::string(kShared));
        must("resource create sa2 -g sarg -t ORNX.sharedaddr -x Direct_return=TRUE -x HostnameList=10.251.7.101");
        must("group create webrg -p RG_mode=Scalable -p Maximum_primaries=2" + nodes);
        must("group create otherrg -p RG_mode=Scalable -p Maximum_primaries=2" + nodes);
        std::string inst = instance("inst", zrtest::free_port());
        // web1 and web2 (in another group) serve through sa, web3 through
        // sa2, fo (a failover resource) names sa too.
        const char *const made[][3] = {{"web1", "webrg", "sa"},
                                       {"web2", "otherrg", "sa"},
                                       {"web3", "webrg", "sa2"},
                                       {"fo", "rg", "sa"}};
        int port = 8100;
        for (const auto &m : made)
            must(std::string("resource create ") + m[0] + " -g " + m[1] + " -t ORNX.cvn" +
                 (std::string(m[0]) == "fo" ? "" : " -p Scalable=TRUE") + " -p Network_resources_used=" + m[2] +
                 " -p Port_list=" + std::to_string(port++) + "/tcp -x Confdir_list=" + inst);
        state("web3", "ONLINE");
        state("fo", "ONLINE");
    }
    void TearDown() override
    {
        if (own_ >= 0) {
            EXPECT_EQ(setns(own_, CLONE_NEWNET), 0) << strerror(errno);
            close(own_);
        }
        CvnCluster::TearDown();
    }

    void state(const std::string &r, const std::string &here, const std::string &peer = "OFFLINE")
    {
        must("resource set " + r + " --force -p Resource_state@" + host + "=" + here + " --force -p Resource_state@" +
             cvntest::kPeer + "=" + peer);
    }

    // Whether the namespace's loopback holds the address.
    bool on_lo(const std::string &a) const
    {
        return root->run({"ip", "-4", "-o", "addr", "show", "dev", "lo"}).out.find(" " + a + "/32 ") !=
               std::string::npos;
    }

    int own_ = -1;
};

// web1's STOP takes sa off the loopback unless web2 (another scalable
// resource through sa) may serve on this node: its state here, not the
// peer's, decides; a resource of another address or a failover one keeps
// nothing.
TEST_F(Loopback, TheStopOfOneResourceLeavesTheAddressWhileAnotherServesThroughIt)
{
    struct Case {
        const char *web2_here, *web2_peer;
        bool stays;
    };
    const Case cases[] = {
        {"ONLINE", "OFFLINE", true},         {"STARTING", "OFFLINE", true},
        {"ONLINE_NOT_MONITORED", "OFFLINE", true}, {"MONITOR_FAILED", "OFFLINE", true},
        {"STOP_FAILED", "OFFLINE", true},    {"STOPPING", "OFFLINE", false},
        {"START_FAILED", "OFFLINE", false},  {"OFFLINE", "OFFLINE", false},
        {"OFFLINE", "ONLINE", false},
    };
    const std::string stays = std::string("Shared address ") + kShared +
                              " of sa stays on the loopback interface for scalable resource web2.";
    const std::string off = std::string("Shared address ") + kShared + " of sa is off the loopback interface.";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("web2 ") + c.web2_here + " here, " + c.web2_peer + " on the peer");
        state("web2", "OFFLINE");
        {
            Table web1(cvntest::method_args("cvn_svc_start", "web1", "webrg"));
            ASSERT_EQ(web1.rc(), 0);
            ASSERT_EQ(zrds_accept_shared_addresses(web1.get()), 0);
        }
        ASSERT_TRUE(on_lo(kShared));
        state("web2", c.web2_here, c.web2_peer);
        zrtest::syslog_clear();
        {
            // A method builds one table in its process, and the library
            // keeps one set of handles: each table ends before the next.
            Table web1(cvntest::method_args("cvn_svc_stop", "web1", "webrg"));
            ASSERT_EQ(web1.rc(), 0);
            EXPECT_EQ(zrds_release_shared_addresses(web1.get()), 0);
        }
        EXPECT_EQ(on_lo(kShared), c.stays);
        EXPECT_EQ(cvntest::messages_at(zrtest::syslog_records(), LOG_INFO),
                  std::vector<std::string>{c.stays ? stays : off});
        // web2's own STOP, web1 offline now, takes it off.
        if (c.stays) {
            state("web1", "OFFLINE");
            state("web2", "STOPPING");
            Table web2(cvntest::method_args("cvn_svc_stop", "web2", "otherrg"));
            ASSERT_EQ(web2.rc(), 0);
            EXPECT_EQ(zrds_release_shared_addresses(web2.get()), 0);
            EXPECT_FALSE(on_lo(kShared));
        }
    }
}

} // namespace
