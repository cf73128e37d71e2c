// START and STOP as whole programs, against a real store, a real process
// monitor and real nginx instances.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "test_service_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kStarted = "Completed successfully.";

class StartStop : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        CvnCluster::SetUp();
        root->start_pmfd();
        debug_level(9);
        g = unique_group();
    }
    void TearDown() override
    {
        // Whatever a failing test left running goes with the process monitor.
        CvnCluster::TearDown();
    }
    std::string tag(const std::string &r, int i) const { return g + "," + r + "," + std::to_string(i) + ".svc"; }
    // A group of its own: an instance that dies runs the action program,
    // which calls the fault monitor socket in /tmp named after the group.
    std::string g;
};

TEST_F(StartStop, StartRunsEveryInstanceAndReturnsWhenTheyAnswer)
{
    int p1 = cvntest::free_port(), p2 = cvntest::free_port();
    std::string plain = instance("plain", p1), secure = instance("secure", p2, true);
    must("resource create web -g " + g + " -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=lh_" + g + " -p Port_list=" +
         std::to_string(p1) + "/tcp," + std::to_string(p2) + "/tcp -x Confdir_list=" + plain + "," + secure);

    zrtest::RunResult res = method("cvn_svc_start", "web", g);
    ASSERT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    // Returned only once both answer: no waiting needed here.
    EXPECT_NE(cvntest::http_head(p1).find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(cvntest::accepts(p2));
    EXPECT_EQ(pmfadm({"-q", tag("web", 0)}), 0);
    EXPECT_EQ(pmfadm({"-q", tag("web", 1)}), 0);
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(0, kStarted));
    EXPECT_EQ(logged("Starting server"),
              (std::vector<std::string>{"7|Starting server with command /bin/sh -c \"" + plain + "/start 2>/dev/null\"\n",
                                        "7|Starting server in secure mode with command /bin/sh -c \"" + secure +
                                            "/start < " + secure + "/keypass 2>/dev/null\"\n"}));
    EXPECT_EQ(logged("svc_wait").size(), 2u) << cvntest::dump(root->syslog());
    // The passphrase appears in no log and no command line.
    std::string pass;
    std::getline(std::ifstream(secure + "/keypass"), pass);
    ASSERT_FALSE(pass.empty());
    for (const auto &rec : root->syslog())
        EXPECT_EQ(rec.message.find(pass), std::string::npos) << rec.message;

    root->syslog_clear();
    res = method("cvn_svc_stop", "web", g);
    EXPECT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    EXPECT_FALSE(cvntest::accepts(p1));
    EXPECT_FALSE(cvntest::accepts(p2));
    EXPECT_NE(pmfadm({"-q", tag("web", 0)}), 0);
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(1, std::string("Successfully stopped Corvane Web Server.")));

    // Stopping what is stopped: offline, once per instance, and success.
    root->syslog_clear();
    res = method("cvn_svc_stop", "web", g);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(logged("already stopped"),
              (std::vector<std::string>{"3|Resource is already stopped.", "3|Resource is already stopped."}));
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(1, std::string("Resource is already stopped.")));
}

TEST_F(StartStop, StopThatCannotAskPmfdFailsAndTheNextPmfdStopsTheServer)
{
    int p = cvntest::free_port();
    std::string dir = instance("plain", p);
    must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(p) + "/tcp -x Confdir_list=" + dir);
    ASSERT_EQ(method("cvn_svc_start", "web", g).status, 0) << cvntest::dump(root->syslog());

    root->kill_pmfd();
    root->syslog_clear();
    zrtest::RunResult res = method("cvn_svc_stop", "web", g);
    EXPECT_NE(res.status, 0);
    EXPECT_TRUE(logged("already stopped").empty()) << cvntest::dump(root->syslog());
    EXPECT_EQ(logged("Cannot query the process monitor facility").size(), 1u) << cvntest::dump(root->syslog());
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(2, std::string("Failed to stop Corvane Web Server.")));
    EXPECT_TRUE(cvntest::accepts(p)) << "the server was left alone";

    // The next pmfd takes the server over, and the STOP reaches it.
    root->start_pmfd();
    root->syslog_clear();
    EXPECT_EQ(pmfadm({"-q", tag("web", 0)}), 0);
    res = method("cvn_svc_stop", "web", g);
    EXPECT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    EXPECT_FALSE(cvntest::accepts(p));
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(1, std::string("Successfully stopped Corvane Web Server.")));
}

// An instance that Confdir_list no longer names (shortened while it ran)
// is registered still: STOP ends it as well, and says so.
TEST_F(StartStop, StopEndsEveryRegisteredInstanceEvenOnesNoLongerListed)
{
    int p1 = cvntest::free_port(), p2 = cvntest::free_port();
    std::string one = instance("one", p1), two = instance("two", p2);
    must("resource create web -g " + g + " -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=lh_" + g +
         " -p Port_list=" + std::to_string(p1) + "/tcp," + std::to_string(p2) + "/tcp -x Confdir_list=" + one + "," +
         two);
    ASSERT_EQ(method("cvn_svc_start", "web", g).status, 0) << cvntest::dump(root->syslog());
    ASSERT_TRUE(cvntest::accepts(p2));
    must("resource set web -p Port_list=" + std::to_string(p1) + "/tcp -x Confdir_list=" + one);

    root->syslog_clear();
    zrtest::RunResult res = method("cvn_svc_stop", "web", g);
    EXPECT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    EXPECT_FALSE(cvntest::accepts(p1));
    EXPECT_FALSE(cvntest::accepts(p2));
    EXPECT_NE(pmfadm({"-q", tag("web", 0)}), 0);
    EXPECT_NE(pmfadm({"-q", tag("web", 1)}), 0);
    EXPECT_EQ(logged("no longer in Confdir_list"),
              (std::vector<std::string>{"6|Instance 1 is no longer in Confdir_list: stopping it."}));
    EXPECT_EQ(logged("Successfully stopped").size(), 2u) << cvntest::dump(root->syslog());
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(1, std::string("Successfully stopped Corvane Web Server.")));
}

TEST_F(StartStop, StartOfAnInvalidConfigurationStartsNothing)
{
    int p = cvntest::free_port();
    std::string dir = instance("noexec", p);
    chmod((dir + "/start").c_str(), 0644);
    must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(p) + "/tcp -x Confdir_list=" + dir);
    zrtest::RunResult res = method("cvn_svc_start", "web", g);
    EXPECT_EQ(res.status, 255) << res.err << cvntest::dump(root->syslog());
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(2, std::string("Failed to validate configuration.")));
    EXPECT_NE(pmfadm({"-q", tag("web", 0)}), 0);
    EXPECT_TRUE(logged("Starting server").empty());
}

TEST_F(StartStop, EveryInstanceIsTriedAndTheWaitIsSkippedAfterAFailure)
{
    int p1 = cvntest::free_port(), p2 = cvntest::free_port();
    std::string a = instance("a", p1), b = instance("b", p2);
    must("resource create web -g " + g + " -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=lh_" + g + " -p Port_list=" +
         std::to_string(p1) + "/tcp," + std::to_string(p2) + "/tcp -x Confdir_list=" + a + "," + b);
    // The first instance's tag is taken already: its start is refused.
    ASSERT_EQ(pmfadm({"-c", tag("web", 0), "/bin/sleep", "60"}), 0);

    zrtest::RunResult res = method("cvn_svc_start", "web", g);
    EXPECT_EQ(res.status, 255) << "the failure code of the last failing instance (-1)";
    EXPECT_EQ(logged("Resource is already online."), std::vector<std::string>{"3|Resource is already online."});
    EXPECT_EQ(logged("Failed to start Corvane Web Server."),
              std::vector<std::string>{"3|Failed to start Corvane Web Server."});
    // The second instance was started, and the status reflects it.
    EXPECT_TRUE(zrtest::wait_until([&] { return cvntest::accepts(p2); }, 10000));
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(0, kStarted));
    EXPECT_TRUE(logged("svc_wait").empty());

    EXPECT_EQ(method("cvn_svc_stop", "web", g).status, 0);
    EXPECT_FALSE(cvntest::accepts(p2));
}

TEST_F(StartStop, StartTimesOutWhenAnInstanceNeverAnswers)
{
    int p = cvntest::free_port();
    std::string dir = instance("mute", p);
    // A start script that runs but never listens.
    std::ofstream(dir + "/start") << "#!/bin/sh\nexec sleep 120\n";
    // START_TIMEOUT 30, Probe_timeout 30: the deadline has passed after the first sweep.
    must("resource create web -g " + g + " -t ORNX.cvn -p START_TIMEOUT=30 -x Probe_timeout=30 -p Port_list=" +
         std::to_string(p) + "/tcp -x Confdir_list=" + dir);
    auto t0 = Clock::now();
    zrtest::RunResult res = method("cvn_svc_start", "web", g);
    EXPECT_EQ(res.status, 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(logged("Service not started"), std::vector<std::string>{"3|Service not started"});
    // The instance stays under the process monitor until STOP.
    EXPECT_EQ(pmfadm({"-q", tag("web", 0)}), 0);
    EXPECT_EQ(method("cvn_svc_stop", "web", g).status, 0);
    EXPECT_NE(pmfadm({"-q", tag("web", 0)}), 0);
}

// Configuration directories holding shell syntax start exactly their own
// start script (with its keypass for a secure one); the syntax runs nowhere.
TEST_F(StartStop, ShellSyntaxInADirectoryChangesNothingThatRuns)
{
    const std::vector<std::string> names = {"sp ace", "do$(touch PWNED)llar", "q'uo\"te", "semi;touch PWNED2",
                                            "back`touch PWNED3`tick"};
    std::string ports, dirs;
    std::vector<int> nums;
    for (size_t i = 0; i < names.size(); i++) {
        int p = cvntest::free_port();
        nums.push_back(p);
        // The entry is a link with the odd name to a plain instance
        // directory: the server itself takes a '$' in its paths for a variable.
        std::string real = root->path() + "/inst" + std::to_string(i);
        std::string dir = root->path() + "/" + names[i];
        cvntest::make_instance(*root, real, p, i == 0);
        ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0) << dir;
        ports += (i ? "," : "") + std::to_string(p) + "/tcp";
        dirs += (i ? "," : "") + dir;
    }
    // Blanks and quotes cannot pass through zrctl's word split: set the
    // directories through the HA API's store with one argument.
    std::vector<std::string> argv = {root->rooted("/usr/cluster/bin/zrctl"), "resource", "create", "web", "-g", g,
                                     "-t", "ORNX.cvn", "-p", "Scalable=TRUE", "-p", "Network_resources_used=lh_" + g, "-p", "START_TIMEOUT=40",
                                     "-p", "Port_list=" + ports, "-x", "Confdir_list=" + dirs};
    zrtest::RunResult made = root->run(argv);
    ASSERT_EQ(made.status, 0) << made.err;

    zrtest::RunResult res = method("cvn_svc_start", "web", g);
    EXPECT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    EXPECT_TRUE(cvntest::accepts(nums[0]));
    for (size_t i = 1; i < nums.size(); i++)
        EXPECT_NE(cvntest::http_head(nums[i]).find("200 OK"), std::string::npos) << names[i];
    for (const char *f : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_NE(access((std::string("/") + f).c_str(), F_OK), 0) << f;
        EXPECT_NE(access((root->path() + "/" + f).c_str(), F_OK), 0) << f;
    }
    EXPECT_EQ(method("cvn_svc_stop", "web", g).status, 0);
    for (int p : nums)
        EXPECT_FALSE(cvntest::accepts(p));
}

} // namespace
