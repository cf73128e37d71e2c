// The roads of the service, end to end with real processes: the process
// monitor, the fault monitor under it, the time-limited runner, and nginx.
// A hung instance (SIGSTOP) is restarted through STOP and START and, when
// the failures reach Retry_count, failover is requested; a killed instance
// (SIGKILL) is reported by the action program and restarted by the process
// monitor.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_service_support.h"

namespace {

class Roads : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        CvnCluster::SetUp();
        root->start_pmfd();
        debug_level(9);
        g_ = unique_group();
        port_ = cvntest::free_port();
        dir_ = instance("inst", port_);
        must("group set " + g_ + " --force -p RG_state@" + host + "=ONLINE");
    }
    void TearDown() override
    {
        method("cvn_monitor_stop", "web", g_);
        method("cvn_svc_stop", "web", g_);
        CvnCluster::TearDown();
    }

    // START and MONITOR_START as a resource group manager runs them, and the
    // resource online here.
    void bring_online(const std::string &props)
    {
        must("resource create web -g " + g_ + " -t ORNX.cvn -p Port_list=" + std::to_string(port_) +
             "/tcp -x Confdir_list=" + dir_ + " " + props);
        ASSERT_EQ(method("cvn_validate", "web", g_).status, 0);
        zrtest::RunResult started = method("cvn_svc_start", "web", g_);
        ASSERT_EQ(started.status, 0) << started.err << cvntest::dump(root->syslog());
        must("resource set web --force -p Resource_state@" + host + "=ONLINE");
        ASSERT_EQ(method("cvn_monitor_start", "web", g_).status, 0);
        ASSERT_EQ(status(), std::make_pair(0, std::string("Completed successfully.")));
    }

    std::pair<int, std::string> status() const { return cvntest::status_of("web", g_); }

    bool status_is(int code, const std::string &msg, int timeout_ms) const
    {
        return zrtest::wait_until([&] { return status() == std::make_pair(code, msg); }, timeout_ms);
    }

    // The running server's process id, from its pid file.
    pid_t server_pid() const
    {
        pid_t pid = 0;
        std::ifstream(dir_ + "/logs/nginx.pid") >> pid;
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    }

    bool answers() const { return cvntest::http_head(port_).find("200 OK") != std::string::npos; }

    std::string g_, dir_;
    int port_ = 0;
};

TEST_F(Roads, HungInstanceIsRestartedThenFailedOver)
{
    bring_online("-p Thorough_probe_interval=2 -p Retry_count=2 -p Retry_interval=120 -x Probe_timeout=2 "
                 "-p START_TIMEOUT=30 -p STOP_TIMEOUT=10");
    pid_t first = server_pid();
    ASSERT_GT(first, 0);

    // Hung: it accepts (the kernel does) but never answers.
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    ASSERT_TRUE(status_is(3, "Service is degraded.", 60000)) << cvntest::dump(root->syslog());
    // Restarted through the type's STOP and START under the time-limited runner.
    std::string args = " -R web -T ORNX.cvn -G " + g_ + "\n";
    std::string runner = root->rooted("/usr/cluster/bin/hatimerun");
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return logged("Calling start method").size() == 1; }, 60000))
        << cvntest::dump(root->syslog());
    EXPECT_EQ(logged("Calling stop method"),
              std::vector<std::string>{"7|Calling stop method: " + runner + " -t 10 " + program("cvn_svc_stop") + args});
    EXPECT_EQ(logged("Calling start method"),
              std::vector<std::string>{"7|Calling start method: " + runner + " -t 30 " + program("cvn_svc_start") +
                                       args});
    // Then online again, with a new server.
    ASSERT_TRUE(status_is(0, "Service is online.", 60000)) << cvntest::dump(root->syslog());
    pid_t second = server_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(answers());

    // Hung for good (every new server too): the failures in the window
    // reach Retry_count and the cluster is asked to move the group (no
    // other node can take it here, so the request fails).
    std::map<pid_t, std::string> stopped; // and the command line of each
    auto cmdline = [](pid_t pid) { return zrtest::read_file("/proc/" + std::to_string(pid) + "/cmdline"); };
    auto failed = [&] {
        pid_t pid = server_pid();
        if (pid > 0 && stopped.count(pid) == 0 && kill(pid, SIGSTOP) == 0)
            stopped[pid] = cmdline(pid);
        return status() == std::make_pair(2, std::string("Service has failed."));
    };
    ASSERT_TRUE(zrtest::wait_until(failed, 90000)) << cvntest::dump(root->syslog());
    EXPECT_TRUE(zrtest::wait_until([&] { return !logged("Failover attempt has failed.").empty(); }, 10000));
    EXPECT_EQ(logged("Issuing failover request."), std::vector<std::string>{"3|Issuing failover request."});
    // Only those still there: the pid of one that ended may be another
    // test's process by now, one that test stopped on purpose.
    for (const auto &[pid, line] : stopped)
        if (!line.empty() && cmdline(pid) == line)
            kill(pid, SIGCONT);
}

TEST_F(Roads, KilledInstanceIsReportedAndRestartedByTheProcessMonitor)
{
    bring_online("-p Thorough_probe_interval=2 -p Retry_count=2 -p Retry_interval=120 -x Probe_timeout=2");
    pid_t first = server_pid();
    ASSERT_GT(first, 0);
    // The monitor listens and has swept once, healthy.
    auto monitor_swept = [&] {
        for (const auto &rec : root->syslog())
            if (rec.ident.find(",cvn_probe]") != std::string::npos && rec.message.find("returned 0.0") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(zrtest::wait_until(monitor_swept, 20000)) << cvntest::dump(root->syslog());

    root->syslog_clear();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // The action program asks the fault monitor, which marks the resource
    // faulted and answers 0: the process monitor restarts the instance.
    ASSERT_TRUE(zrtest::wait_until([&] { return !logged("Service daemon not running.").empty(); }, 20000))
        << cvntest::dump(root->syslog());
    std::string answered = "7|Action script for resource group <" + g_ + "> resource <web> exit with <0>.";
    EXPECT_TRUE(zrtest::wait_until([&] { return logged("exit with <") == std::vector<std::string>{answered}; }, 10000))
        << cvntest::dump(root->syslog());
    ASSERT_TRUE(zrtest::wait_until([&] { return server_pid() > 0 && server_pid() != first && answers(); }, 20000))
        << cvntest::dump(root->syslog());
    // The next sweep sets online.
    EXPECT_TRUE(status_is(0, "Service is online.", 20000)) << cvntest::dump(root->syslog());
    EXPECT_TRUE(logged("Calling stop method").empty()) << "no restart through the methods";
}

} // namespace
