// The web server kept available end to end through zrctl, with real pmfd,
// zrgmd, nginx and the data service's programs: the road of a start, of a
// dead instance and of a failed probe; a refused validation; a change of an
// online resource; a refused give-over on one node; a method that times
// out; zrgmd killed and started again.
#include <thread>

#include "rgm_e2e_fixture.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace rgme2e {

namespace {

TEST_F(E2eTest, OnlineStartsBothInstancesAndOfflineLeavesNothingRunning)
{
    create_web();
    RunResult on = zrctl("online " + rg);
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "resource group " + rg + " is online on node " + host + "\n");
    EXPECT_EQ(http_get(p1), "HTTP/1.1 200 OK");
    EXPECT_TRUE(accepts(p2));
    EXPECT_EQ(probes().size(), 1u);
    EXPECT_EQ(rg_state(), "ONLINE");
    pid_t a = nginx(plain), b = nginx(secure);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    must("offline " + rg);
    EXPECT_TRUE(zrtest::wait_until([&] { return kill(a, 0) != 0 && kill(b, 0) != 0; }, 10000));
    EXPECT_TRUE(probes().empty());
    EXPECT_FALSE(accepts(p1));
    EXPECT_FALSE(accepts(p2));
}

TEST_F(E2eTest, ADeadInstanceIsBroughtBackByTheProcessMonitor)
{
    create_web();
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    pid_t old = live_nginx(plain);
    ASSERT_NE(old, 0);
    signal(old, SIGKILL);
    EXPECT_TRUE(zrtest::wait_until([&] { return back(old); }, 30000));
    EXPECT_TRUE(zrtest::wait_until([&] { return logged("Service daemon not running."); }, 10000));
    EXPECT_TRUE(accepts(p2));

}

TEST_F(E2eTest, AHungInstanceIsRestartedByTheFaultMonitor)
{
    create_web("-p Retry_count=4");
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    pid_t old = live_nginx(plain);
    ASSERT_NE(old, 0);
    signal(old, SIGSTOP);
    EXPECT_TRUE(zrtest::wait_until([&] { return back(old); }, 40000));
    EXPECT_TRUE(logged("Service is degraded."));
    signal(old, SIGCONT); // if the stop left it behind
    EXPECT_TRUE(zrtest::wait_until([&] { return logged("Service is online."); }, 20000));
}

TEST_F(E2eTest, ARefusedValidationStoresNothingAndShowsTheMessage)
{
    RunResult made = zrctl("resource create " + web + " -g " + rg + " -t ORNX.cvn -p Port_list=" +
                           std::to_string(p1) + "/tcp -p Network_resources_used=" + lh + " -x Confdir_list=" + plain +
                           "," + secure);
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("Failover Corvane Web Server data services must have exactly one value for extension "
                            "property Confdir_list.\n"),
              std::string::npos)
        << made.err;
    EXPECT_NE(made.err.find("zrctl: VALIDATE of resource " + web +
                            " refused the new resource (exit status 1); nothing is stored\n"),
              std::string::npos)
        << made.err;
    EXPECT_EQ(zrctl("resource show " + web).status, 1);
}

// A change of an online resource: VALIDATE -u, then UPDATE, which restarts
// the fault monitor; the new one uses the new Retry_count.
TEST_F(E2eTest, AChangeOnlineRestartsTheMonitorWhichThenUsesTheNewValue)
{
    create_web("-p Retry_count=4");
    must("online " + rg);
    std::vector<pid_t> before = probes();
    ASSERT_EQ(before.size(), 1u);
    must("resource set " + web + " -p Retry_count=1");
    ASSERT_TRUE(zrtest::wait_until(
        [&] {
            std::vector<pid_t> now = probes();
            return now.size() == 1 && now[0] != before[0];
        },
        20000));
    EXPECT_TRUE(logged("Completed successfully.")); // UPDATE
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    // A hung instance's probes time out: with Retry_count 4 that restarts
    // it, with 1 it asks to move the group, which one node refuses.
    pid_t old = live_nginx(plain);
    signal(old, SIGSTOP);
    EXPECT_TRUE(zrtest::wait_until([&] { return logged("Failover attempt has failed."); }, 40000));
    EXPECT_TRUE(logged("Service has failed."));
    EXPECT_TRUE(logged("Failover attempt failed: " + std::string(zrha_strerror(ZRHA_ERR_NOTARGET)) + "."));
    EXPECT_FALSE(logged("Service is degraded."));
    EXPECT_EQ(rg_state(), "ONLINE");
    signal(old, SIGCONT);
    EXPECT_TRUE(zrtest::wait_until([&] { return http_get(p1) == "HTTP/1.1 200 OK"; }, 20000));
}

// Retry_count 2: a hung instance is restarted; hung again and again
// within Retry_interval, the failures reach Retry_count and the fault
// monitor asks to move the group, which one node refuses; the history is
// emptied and the next failure restarts the service again.
TEST_F(E2eTest, AGiveoverRefusedOnOneNodeIsFollowedByARestart)
{
    create_web("-p Retry_count=2");
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    pid_t hung = 0;
    for (int round = 0; round < 4 && !logged("Failover attempt has failed."); ++round) {
        // A restart ends when START has seen both instances answer.
        ASSERT_TRUE(zrtest::wait_until([&] { return no_start_runs(); }, 40000));
        hung = live_nginx(plain);
        signal(hung, SIGSTOP);
        EXPECT_TRUE(zrtest::wait_until([&] { return back(hung) || logged("Failover attempt has failed."); }, 40000))
            << "round " << round;
        if (round == 0) {
            EXPECT_TRUE(logged("Service is degraded.")); // the first failure restarts
        }
    }
    EXPECT_TRUE(logged("Failover attempt has failed."));
    EXPECT_TRUE(logged("Service has failed."));
    EXPECT_TRUE(zrtest::wait_until([&] { return back(hung); }, 40000));
    signal(hung, SIGCONT);
    EXPECT_EQ(rg_state(), "ONLINE");
}

// The process monitor stopped: START waits on it past START_TIMEOUT and
// zrgmd ends it; the process monitor goes on then, and the STOP that
// follows the failed START reaches it.
TEST_F(E2eTest, AStartThatTimesOutLeavesTheResourceStartFailed)
{
    create_web("-p START_TIMEOUT=5 -p STOP_TIMEOUT=20");
    std::vector<pid_t> pmfd = pids_of(root->rooted("/usr/cluster/bin/pmfd"));
    ASSERT_EQ(pmfd.size(), 1u);
    signal(pmfd[0], SIGSTOP);
    RunResult on;
    std::thread asker([&] { on = zrctl("online " + rg); });
    bool timed_out = zrtest::wait_until([&] { return logged("START of resource " + web + " failed: timed out after 5 s"); },
                                        60000);
    signal(pmfd[0], SIGCONT);
    asker.join();
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.err, "zrctl: resource group " + rg + " is ONLINE_FAULTED on node " + host + ": " + web +
                          " START_FAILED (the system log says why)\n");
    EXPECT_TRUE(logged("START of resource " + web + " failed: timed out after 5 s"));
    EXPECT_TRUE(zrtest::wait_until([&] { return nginx(plain) == 0 && nginx(secure) == 0; }, 10000))
        << "the STOP after the failed START left a server";
    must("offline " + rg);
    EXPECT_TRUE(zrtest::wait_until([&] { return nginx(plain) == 0 && nginx(secure) == 0; }, 10000));
}

TEST_F(E2eTest, ZrgmdKilledAndStartedAgainKeepsTheServiceRunning)
{
    create_web();
    must("online " + rg);
    pid_t a = nginx(plain), b = nginx(secure);
    std::vector<pid_t> fm = probes();
    stop_zrgmd(SIGKILL);
    EXPECT_TRUE(answers());
    start_zrgmd();
    EXPECT_EQ(rg_state(), "ONLINE");
    EXPECT_EQ(nginx(plain), a);
    EXPECT_EQ(nginx(secure), b);
    EXPECT_EQ(probes(), fm);
    // It carries on: the offline goes through it.
    must("offline " + rg);
    EXPECT_FALSE(accepts(p1));
}

// Faults in the middle of an online whose START waits for a slow instance
// (its start script sleeps first): START killed -9, or zrgmd killed -9 and
// started again. Afterwards no server is orphaned or started twice and the
// store says what runs.
class SlowStartTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        std::string script = secure + "/start";
        std::string text = read_file(script);
        size_t nl = text.find('\n');
        std::ofstream(script) << text.substr(0, nl + 1) << "sleep 4\n" << text.substr(nl + 1);
        create_web("-p START_TIMEOUT=60 -p STOP_TIMEOUT=20");
    }
    // The START of the web server that runs now (from zrgmd's run record), 0 when none.
    pid_t start_method() const
    {
        if (pids_of(root->rooted("/opt/ORNX/cvn/bin/cvn_svc_start")).empty())
            return 0;
        return static_cast<pid_t>(atoi(read_file(root->rooted("/var/cluster/run/methods/" + web + ".run")).c_str()));
    }
    // The processes whose command line runs nginx with dir as its prefix.
    static int nginx_processes(const std::string &dir)
    {
        int n = 0;
        DIR *d = opendir("/proc");
        if (d == nullptr)
            return -1;
        std::string want = std::string("/usr/sbin/nginx") + '\0' + "-p" + '\0' + dir + "/" + '\0';
        while (struct dirent *e = readdir(d))
            if (atoi(e->d_name) > 0 && read_file("/proc/" + std::string(e->d_name) + "/cmdline").rfind(want, 0) == 0)
                ++n;
        closedir(d);
        return n;
    }
    bool tag_registered(int instance) const
    {
        return root->run({root->rooted("/usr/cluster/bin/pmfadm"), "-q",
                          rg + "," + web + "," + std::to_string(instance) + ".svc"})
                   .status == 0;
    }
};

TEST_F(SlowStartTest, AStartKilledMidRunIsStoppedAndLeavesNothingRunning)
{
    RunResult on;
    std::thread asker([&] { on = zrctl("online " + rg); });
    pid_t start = 0;
    ASSERT_TRUE(zrtest::wait_until([&] { return (start = start_method()) > 0 && nginx(plain) != 0; }, 20000));
    signal(start, SIGKILL);
    asker.join();
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.err, "zrctl: resource group " + rg + " is ONLINE_FAULTED on node " + host + ": " + web +
                          " START_FAILED (the system log says why)\n");
    EXPECT_TRUE(logged("START of resource " + web + " failed: killed by signal 9 (Killed)"));
    EXPECT_TRUE(logged("resource " + web + " did not start on node " + host + ": stopping what it may have started"));
    EXPECT_EQ(state("resource", web, "Resource_state"), "START_FAILED");
    EXPECT_EQ(state("resource", web, "Status"), "FAULTED");
    EXPECT_EQ(state("resource", web, "Status_msg"), "Start failed: killed by signal 9 (Killed).");
    EXPECT_EQ(nginx(plain), 0);
    EXPECT_EQ(nginx(secure), 0);
    EXPECT_FALSE(accepts(p1));
    EXPECT_FALSE(accepts(p2));
    EXPECT_FALSE(tag_registered(0));
    EXPECT_FALSE(tag_registered(1));
    EXPECT_TRUE(probes().empty()) << "no fault monitor was started";
    // The next online starts it whole.
    must("offline " + rg);
    must("online " + rg);
    EXPECT_TRUE(zrtest::wait_until([&] { return answers(); }, 20000));
}

TEST_F(SlowStartTest, ZrgmdKilledMidStartEndsTheLeftStartAndStartsOneServerPerInstance)
{
    ASSERT_NE(ask("ONLINE", rg), 0);
    pid_t start = 0;
    ASSERT_TRUE(zrtest::wait_until([&] { return (start = start_method()) > 0 && nginx(plain) != 0; }, 20000));
    EXPECT_EQ(stop_zrgmd(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(kill(start, 0), 0) << "the START outlives its zrgmd";
    start_zrgmd();
    EXPECT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 60000)) << rg_state();
    EXPECT_TRUE(logged("a method of resource " + web + " still runs from the zrgmd before this one (process group " +
                       std::to_string(start) + "): ended"));
    EXPECT_NE(kill(start, 0), 0);
    EXPECT_EQ(state("resource", web, "Resource_state"), "ONLINE");
    EXPECT_TRUE(zrtest::wait_until([&] { return answers(); }, 20000));
    // One server per instance: the nginx its pid file names is the only
    // process started for its directory.
    for (const std::string &dir : {plain, secure}) {
        EXPECT_NE(nginx(dir), 0) << dir;
        EXPECT_EQ(nginx_processes(dir), 1) << dir;
    }
    EXPECT_TRUE(tag_registered(0));
    EXPECT_TRUE(tag_registered(1));
    must("offline " + rg);
    EXPECT_FALSE(accepts(p1));
    EXPECT_FALSE(accepts(p2));
}

} // namespace

} // namespace rgme2e
