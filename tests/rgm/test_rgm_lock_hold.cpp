// zrgmd's lock held by one of its workers for longer than its loop may go
// without a renewal of its own (10 s), with the real programs on the etcd
// store, where a node whose presence lapses fences itself: the renewer
// thread keeps the node's lease while the loop waits for the lock, so the
// node keeps its groups and their servers; and the renewals look up no
// host name.
#include <fstream>

#include "rgm_e2e_fixture.h"
#include "zr_clock.h"
#include "zr_kv.h"
#include "zr_store_config.h"
#include "zr_store_kv.h"
#include "zrtest_fault.h"

namespace rgme2e {

namespace {

class LockHoldTest : public E2eTest {
protected:
    // A presence short enough that a loop which renewed nothing for the
    // whole hold would lose it (deadline 5.5 s after the last renewal),
    // long enough for the renewals of a loaded machine.
    void before_pmfd() override
    {
        std::ofstream(root->rooted("/etc/cluster/zr/store.conf")) << "lease_ttl = " << kTtl << "\n";
    }
    bool on_etcd(std::string &why)
    {
        zr::StoreConfig cfg;
        if (!zr::load_store_config(cfg, why))
            return false;
        if (cfg.backend != "etcd") {
            why = "nodes fence themselves on the etcd store only";
            return false;
        }
        if (zr::open_etcd_kv(cfg, etcd_, why) != 0)
            return false;
        presence_ = cfg.prefix + "rgm/" + zr::kv_escape(host);
        return true;
    }
    // The lease the node's presence is on (0: none).
    int64_t presence_lease()
    {
        std::vector<zr::KvItem> items;
        int64_t rev = 0;
        EXPECT_EQ(etcd_->range(presence_, "", 0, items, rev), 0) << etcd_->last_error();
        return items.empty() ? int64_t{0} : items[0].lease;
    }
    static constexpr int kTtl = 6;
    std::unique_ptr<zr::Kv> etcd_;
    std::string presence_;
};

// A second group's logical hostname is a host name; the worker that brings
// that group online looks it up under the daemon's lock just before the
// address's first method, and the lookup takes 20 s (a name server that
// does not answer). Meanwhile the node keeps the lease of its presence,
// nothing is fenced, the first group's servers run on, and the second
// group comes online once the lookup is over.
TEST_F(LockHoldTest, AWorkerHoldingTheDaemonsLockFor20SecondsLeavesTheNodeItsLeaseAndItsGroups)
{
    std::string why;
    if (!on_etcd(why))
        GTEST_SKIP() << why;
    create_web();
    must("online " + rg);
    pid_t a = live_nginx(plain), b = live_nginx(secure);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    int64_t lease = presence_lease();
    ASSERT_NE(lease, 0);
    const std::string rg2 = rg + "b", lh2 = lh + "b";
    must("group create " + rg2 + " -p Nodelist=" + host);
    must("resource create " + lh2 + " -g " + rg2 + " -t ORNX.lhost -x HostnameList=localhost");
    const std::string who = root->path() + "/looked-up-by";
    zrtest::fault_hook("getaddrinfo", "localhost", "cat /proc/$PPID/comm > " + who + "; sleep 20");
    root->syslog_clear();
    int64_t began = zr::mono_ms();
    RunResult on = zrctl("online " + rg2);
    int64_t took = zr::mono_ms() - began;
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "resource group " + rg2 + " is online on node " + host + "\n");
    EXPECT_EQ(read_file(who), "zrgmd\n") << "the slow lookup was not zrgmd's";
    EXPECT_GE(took, 20000);
    EXPECT_EQ(presence_lease(), lease) << "the node took a new lease: its presence lapsed";
    EXPECT_EQ(rg_state(), "ONLINE");
    EXPECT_EQ(state("group", rg2, "RG_state"), "ONLINE");
    EXPECT_EQ(nginx(plain), a);
    EXPECT_EQ(nginx(secure), b);
    EXPECT_EQ(http_get(p1), "HTTP/1.1 200 OK");
    for (const auto &r : root->syslog()) {
        EXPECT_EQ(r.message.find("fencing itself"), std::string::npos) << r.ident << ": " << r.message;
        EXPECT_EQ(r.message.find("dead-man switch not armed again"), std::string::npos) << r.ident << ": " << r.message;
        EXPECT_EQ(r.message.find("rejoins"), std::string::npos) << r.ident << ": " << r.message;
    }

    // The loop's renewals (every half second) hand pmfd's dead-man switch
    // the name's addresses as they were looked up: none looks it up again,
    // so a slow name server holds no renewal up. The address's next method
    // (its STOP) looks it up again first.
    const std::string again = root->path() + "/looked-up-again-by";
    zrtest::fault_hook("getaddrinfo", "localhost", "cat /proc/$PPID/comm > " + again);
    EXPECT_FALSE(zrtest::wait_until([&] { return access(again.c_str(), F_OK) == 0; }, 3000))
        << read_file(again) << " looked the name up again";
    must("offline " + rg2);
    EXPECT_EQ(read_file(again), "zrgmd\n");
}

} // namespace

} // namespace rgme2e
