// The library's process monitor commands against the real pmfd: start,
// query, restart through the action program, stop of a daemonizing start
// script, the SIGKILL escalation, the fault monitor's tag, signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <unistd.h>

#include "pmf_fixture.h"
#include "syslog_capture.h"
#include "zrds.h"

namespace {

using pmftest::read_lines;
using pmftest::read_pid;
using pmftest::wait_until;

// Runs the library against a live pmfd with one made-up resource, whose names form the tags: rg1,
// rs1 and index 0 become rg1,rs1,0.svc for the service. The table pt points into the sibling
// members r, x, rt and basedir, so these must stay in place and unchanged while a test uses it.
class PmfLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.start_pmfd();
        basedir = root.file("base");
        // The directory has to exist first, as script() opens its file without creating parents.
        ASSERT_EQ(pmftest::run({"/bin/mkdir", "-p", basedir}).status, 0);
        // Each call of the action leaves one line in calls, and its exit status 0 lets the restart
        // go ahead.
        root.script("base/cvn_pmf_action", "echo \"$1 $2\" >> " + root.file("calls") + "\nexit 0");
        // With exec the sleep takes over the script's pid, so the probe stays up as a single
        // process.
        root.script("base/cvn_probe", "echo \"$*\" > " + root.file("probe.args") + "\nexec sleep 300");
        x.monitor_retry_count = 2;
        x.monitor_retry_interval = 1;
        r.extprop = &x;
        rt.svc_name = const_cast<char *>("cvn");
        rt.rt_basedir = const_cast<char *>(basedir.c_str());
        pt.r_name = "rs1";
        pt.rt_name = "T1";
        pt.rg_name = "rg1";
        pt.r_info = &r;
        pt.rt_info = &rt;
        zrtest::syslog_clear();
    }
    bool logged(const std::string &line) const
    {
        // The whole text must match and the ident is left out, whereas root.logged looks for a
        // substring in lines that include it.
        for (const auto &rec : zrtest::syslog_records()) {
            if (std::to_string(rec.priority) + "|" + rec.message == line)
                return true;
        }
        return false;
    }

    pmftest::Root root;
    std::string basedir;
    zrds_extprop_t x{};
    zrds_r_info_t r{};
    zrds_rt_info_t rt{};
    zrds_ptable_t pt{};
};

// The start script exits at once and leaves its sleep in the background, so the tag has to stay
// running on the strength of that descendant alone.
TEST_F(PmfLibrary, ServiceStartsIsRestartedAndStopsWhole)
{
    std::string bg = root.file("bg.pid");
    // The rename puts the pid file in place in one step, so a reader sees the old pid or the new
    // one, never a partial file.
    std::string start = root.script("start", "sleep 300 &\necho $! > " + bg + ".new\nmv " + bg + ".new " + bg);
    std::string cmd = "/bin/sh -c \"" + start + " 2>/dev/null\"";
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0), ZRDS_PMF_NOT_RUNNING);
    ASSERT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_SVC, &pt, 0, cmd.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0; }, 5000));
    pid_t first = read_pid(bg);
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0), ZRDS_PMF_RUNNING);
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_SVC, &pt, 0, cmd.c_str()), -1);
    EXPECT_TRUE(logged("3|Resource is already online."));

    kill(first, SIGKILL); // the server dies: the action answers 0, it comes back
    // The file keeps the first pid until the restarted script replaces it, hence the comparison
    // with first.
    ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0 && read_pid(bg) != first; }, 5000));
    EXPECT_EQ(read_lines(root.file("calls")), std::vector<std::string>{"failed rg1,rs1,0.svc"});
    pid_t second = read_pid(bg);

    // SIGCONT does not disturb a running process, so the call can be checked without ending the
    // service.
    EXPECT_EQ(zrds_pmf_signal(ZRDS_PMF_TYPE_SVC, &pt, 0, SIGCONT, 0), 0);
    EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_SVC, &pt, 0, SIGTERM, 300), 0);
    // exists() counts zombies too, so the background process must have been reaped as well as
    // killed.
    EXPECT_FALSE(pmftest::exists(second));
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0), ZRDS_PMF_NOT_RUNNING);
    EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_SVC, &pt, 0, SIGTERM, 300), 0); // nothing left to stop
}

TEST_F(PmfLibrary, StopEscalatesToSigkill)
{
    std::string ready = root.file("ready");
    // An ignored signal stays ignored across exec, so the sleeps survive SIGTERM along with the
    // loop. The escaped $$ is left for the inner shell to expand, which makes the recorded pid
    // that of the process ignoring TERM.
    std::string cmd = "/bin/sh -c \"trap '' TERM; echo \\$\\$ > " + ready + "; while :; do sleep 0.05; done\"";
    ASSERT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_OTHER, &pt, 0, cmd.c_str()), 0);
    // The trap is set before the pid is written, so once ready holds a pid SIGTERM can no longer
    // end the shell.
    ASSERT_TRUE(wait_until([&] { return read_pid(ready) > 0; }, 5000));
    // Timeout 3: SIGTERM with a wait of 2 seconds, then SIGKILL with 0.
    EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_OTHER, &pt, 0, SIGTERM, 3), 0);
    char pmfadm[1024];
    ASSERT_GT(zrha_path("/usr/cluster/bin/pmfadm", pmfadm, sizeof pmfadm), 0);
    // This type's tag carries no suffix after the index, and 15 is SIGTERM.
    EXPECT_TRUE(logged(std::string("6|Failed to stop the process with : ") + pmfadm +
                       " -s rg1,rs1,0 -w 2 15. Retry with SIGKILL."));
    EXPECT_FALSE(pmftest::exists(read_pid(ready)));
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_OTHER, &pt, 0), ZRDS_PMF_NOT_RUNNING);
}

TEST_F(PmfLibrary, FaultMonitorTag)
{
    // With no command given, the library runs cvn_probe from the base directory and takes its
    // options from pt.
    ASSERT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_MON, &pt, 0, nullptr), 0);
    // The shell creates the file before echo fills it, so the wait is for a line and not for the
    // file.
    ASSERT_TRUE(wait_until([&] { return !read_lines(root.file("probe.args")).empty(); }, 5000));
    EXPECT_EQ(read_lines(root.file("probe.args")), std::vector<std::string>{"-R rs1 -T T1 -G rg1"});
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_MON, &pt, 0), ZRDS_PMF_RUNNING);
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_MON, &pt, 0, nullptr), -1);
    EXPECT_TRUE(logged("3|Fault monitor is already running."));
    EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_MON, &pt, 0, SIGTERM, 30), 0);
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_MON, &pt, 0), ZRDS_PMF_NOT_RUNNING);
    // pmfd's own record shows the .mon tag and the full command it was handed.
    EXPECT_TRUE(root.logged("6|pmfd|tag <rg1,rs1,0.mon>: registered: " + basedir +
                            "/cvn_probe -R rs1 -T T1 -G rg1"));
}

} // namespace
