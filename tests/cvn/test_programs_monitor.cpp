// MONITOR_START, MONITOR_STOP, UPDATE, MONITOR_CHECK and VALIDATE as whole
// programs against a real store and a real process monitor, and the exit
// status of every program called without its arguments.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_service_support.h"

namespace {

// Each test gets one prepared instance directory and its port, and runs the installed method
// programs as separate processes. Results are therefore read from outside: exit statuses, captured
// syslog, pmfadm and /proc.
class Methods : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        CvnCluster::SetUp();
        debug_level(9);
        // The port has to be chosen before the instance directory, because the directory is built
        // for that port and web() later names the same one in Port_list.
        port_ = cvntest::free_port();
        dir_ = instance("inst", port_);
    }
    // A valid resource in a group of its own whose monitor sweeps rarely.
    std::string web(const std::string &group) const
    {
        // The resource is named web in each group, so a monitor is told apart by its group. The
        // group name is handed back unchanged so that a test can write web(unique_group()) and
        // keep the name.
        must("resource create web -g " + group + " -t ORNX.cvn -p Port_list=" + std::to_string(port_) +
             "/tcp -x Confdir_list=" + dir_ + " -p Thorough_probe_interval=600 -p Retry_interval=1200");
        return group;
    }
    // The process ids of the fault monitors of group g (from /proc).
    std::vector<pid_t> monitors(const std::string &g) const
    {
        std::vector<pid_t> out;
        // /proc shows a command line as its arguments, each ended by a NUL byte, so the NULs are
        // added as characters; inside a string literal the first one would end the text. The whole
        // line is compared, so another group's monitor does not match, and the options must stay
        // in the order -R, -T, -G.
        std::string want = program("cvn_probe") + '\0' + "-R" + '\0' + "web" + '\0' + "-T" + '\0' + "ORNX.cvn" +
                           '\0' + "-G" + '\0' + g + '\0';
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            // Entries of /proc that are not all digits are not processes. Skipping them also keeps
            // std::stoi below from throwing.
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // read_file, not an istreambuf_iterator: a process that ends
            // while it is read makes the read fail, and the iterator throws.
            if (zrtest::read_file(e.path() / "cmdline") == want)
                out.push_back(std::stoi(name));
        }
        return out;
    }

    int port_ = 0;
    std::string dir_;
};

TEST_F(Methods, MonitorStartUpdateAndStop)
{
    root->start_pmfd();
    std::string g = web(unique_group());
    // The tag under which the process monitor knows the fault monitor: group, resource and
    // instance 0, then .mon. The pmfadm queries below must use exactly this text.
    std::string tag = g + ",web,0.mon";
    std::string sock = root->rooted("/var/cluster/run/fm/" + g + "_web.sock");

    zrtest::RunResult res = method("cvn_monitor_start", "web", g);
    ASSERT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    EXPECT_EQ(pmfadm({"-q", tag}), 0);
    // The monitor runs from RT_basedir with the method command line and the
    // monitor's restart limits, and listens on its socket.
    std::string line = "7|Starting command under pmf: " + root->rooted("/usr/cluster/bin/pmfadm") + " -c " + tag +
                       " -n 4 -t 2 -C 0 " + program("cvn_probe") + " -R web -T ORNX.cvn -G " + g + "\n";
    // Comparing with a one-element vector checks the text and also that the command was started
    // just once.
    EXPECT_EQ(logged("Starting command under pmf"), std::vector<std::string>{line});
    EXPECT_EQ(logged("fault monitor."), std::vector<std::string>{"6|Started the fault monitor."});
    ASSERT_TRUE(zrtest::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 10000))
        << cvntest::dump(root->syslog());
    std::vector<pid_t> first = monitors(g);
    // Fatal on purpose: the restart check below compares against this one process id.
    ASSERT_EQ(first.size(), 1u);

    root->syslog_clear();
    res = method("cvn_monitor_start", "web", g);
    // A method result of -1 is seen as 255, because an exit status keeps only the low eight bits.
    EXPECT_EQ(res.status, 255);
    // The first letter is left out of the search text so that it finds both "Fault monitor" and
    // "fault monitor".
    EXPECT_EQ(logged("ault monitor"), (std::vector<std::string>{"3|Fault monitor is already running.",
                                                                 "3|Failed to start fault monitor."}));

    // UPDATE restarts it: another process.
    root->syslog_clear();
    res = method("cvn_update", "web", g);
    EXPECT_EQ(res.status, 0) << cvntest::dump(root->syslog());
    EXPECT_EQ(logged("Completed successfully."), std::vector<std::string>{"6|Completed successfully."});
    std::vector<pid_t> second;
    // During the restart the list may be empty or still hold the old process, so the wait asks for
    // exactly one process that differs from the first. The lambda fills second, which keeps the
    // result of the last poll for the comparison further down.
    EXPECT_TRUE(zrtest::wait_until([&] { second = monitors(g); return second.size() == 1 && second != first; }, 10000));
    EXPECT_EQ(pmfadm({"-q", tag}), 0);

    // With monitoring disabled UPDATE leaves the monitor alone.
    must("resource set web -p Monitored_switch=DISABLED");
    root->syslog_clear();
    res = method("cvn_update", "web", g);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(logged("Monitor is not enabled"),
              std::vector<std::string>{"6|Cannot restart monitor: Monitor is not enabled."});
    EXPECT_TRUE(logged("Stopping command under pmf").empty());
    // The same process id as after the restart shows that the monitor was neither stopped nor
    // replaced.
    EXPECT_EQ(monitors(g), second);

    root->syslog_clear();
    res = method("cvn_monitor_stop", "web", g);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(logged("fault monitor."), std::vector<std::string>{"6|Stopped the fault monitor."});
    EXPECT_NE(pmfadm({"-q", tag}), 0);
    EXPECT_TRUE(monitors(g).empty());
    // Stopping a stopped monitor succeeds.
    EXPECT_EQ(method("cvn_monitor_stop", "web", g).status, 0);
}

TEST_F(Methods, UpdateFailsWithoutAProcessMonitor)
{
    // No pmfd: the stop's status query cannot run, the stop is refused.
    std::string g = web(unique_group());
    // The same missing process monitor gives two different statuses: 1 from cvn_update and 255
    // from cvn_monitor_start.
    zrtest::RunResult res = method("cvn_update", "web", g);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(logged("Failed to restart fault monitor."), std::vector<std::string>{"3|Failed to restart fault monitor."});
    res = method("cvn_monitor_start", "web", g);
    EXPECT_EQ(res.status, 255);
}

// Runs cvn_monitor_check and cvn_validate on the same resource to show how they differ: the check
// exits with the result as it is (0, 1 or 255), while validate turns each failure into 1.
TEST_F(Methods, MonitorCheckPassesItsResultThrough)
{
    std::string noexec = instance("noexec", port_);
    // Mode 0644 clears all three execute bits. With none set, the script is not executable even
    // for root, so the case holds whichever user runs the tests.
    chmod((noexec + "/start").c_str(), 0644);
    must("group create alone -p Nodelist=" + host);
    struct Case {
        const char *what;
        std::string group, props;
        int status;
    };
    const std::string ports = "-p Port_list=" + std::to_string(port_) + "/tcp";
    const Case cases[] = {
        {"valid", "rg", ports + " -x Confdir_list=" + dir_, 0},
        {"start script not executable", "rg", ports + " -x Confdir_list=" + noexec, 1},
        {"no network resource", "alone", ports + " -x Confdir_list=" + dir_, 255},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Resources stay in the store from one case to the next, so each case needs a new name:
        // chk1, chk2, chk3.
        std::string r = "chk" + std::to_string(++n);
        must("resource create " + r + " -g " + c.group + " -t ORNX.cvn " + c.props);
        root->syslog_clear();
        zrtest::RunResult res = method("cvn_monitor_check", r, c.group);
        EXPECT_EQ(res.status, c.status) << c.what;
        // The log carries the signed result and the exit status its low byte. The case without a
        // network resource exits with 255 and must log <-1>; the others log the number they exit
        // with.
        EXPECT_EQ(logged("was called"),
                  std::vector<std::string>{"7|<cvn_monitor_check> for resource <" + r + "> was called and returned <" +
                                           std::to_string(c.status == 255 ? -1 : c.status) + ">."})
            << c.what;
        EXPECT_TRUE(logged("validate configuration").empty()) << c.what;

        root->syslog_clear();
        res = method("cvn_validate", r, c.group);
        // Here 255 becomes 1 as well: for the third case the check exits with 255 and validate
        // with 1.
        EXPECT_EQ(res.status, c.status == 0 ? 0 : 1) << c.what;
        EXPECT_EQ(logged(c.status == 0 ? "Completed successfully." : "Failed to validate configuration."),
                  std::vector<std::string>{c.status == 0 ? "6|Completed successfully."
                                                         : "3|Failed to validate configuration."})
            << c.what;
    }
}

TEST_F(Methods, ValidateJudgesTheProposedValues)
{
    // The stored resource is a valid one, so a refusal below must come from the values given on
    // the command line.
    must("resource create web -g rg -t ORNX.cvn -p Port_list=" + std::to_string(port_) + "/tcp -x Confdir_list=" +
         dir_);
    struct Case {
        std::vector<std::string> extra;
        int status;
    };
    // Two rows differ only in the number: a Retry_interval of 10 is refused and 120 accepted. The
    // last row gives two directories while the stored Port_list has one port.
    const Case cases[] = {
        {{"-u", "-x", "Confdir_list=" + root->path() + "/nowhere"}, 1},
        {{"-u", "-r", "Retry_interval=10"}, 1},
        {{"-u", "-r", "Retry_interval=120"}, 0},
        {{"-c", "-x", "Confdir_list=" + dir_ + "," + dir_}, 1},
    };
    for (const Case &c : cases) {
        zrtest::RunResult res = method("cvn_validate", "web", "rg", c.extra);
        EXPECT_EQ(res.status, c.status) << c.extra.back();
    }
}

TEST_F(Methods, EveryProgramWithoutItsArgumentsExits1)
{
    const char *programs[] = {"cvn_svc_start",     "cvn_svc_stop",      "cvn_validate",
                              "cvn_update",        "cvn_monitor_start", "cvn_monitor_stop",
                              "cvn_monitor_check", "cvn_probe"};
    for (const char *p : programs) {
        // The lists grow by one option at a time and none has -G, so each call is incomplete. The
        // element type is written out because a loop over a braced list cannot deduce it from
        // nested braces.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, std::vector<std::string>{"-R", "web"},
              std::vector<std::string>{"-R", "web", "-T", "ORNX.cvn"}}) {
            std::vector<std::string> argv = {program(p)};
            argv.insert(argv.end(), args.begin(), args.end());
            EXPECT_EQ(root->run(argv, "", 30).status, 1) << p << " with " << args.size() << " arguments";
        }
    }
}

} // namespace
