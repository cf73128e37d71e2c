// The fault monitor's notification socket and the waits around it, end to
// end on a one-node cluster with real pmfd, zrgmd and nginx: a path that
// another user made in advance does not stop the monitor; something of the
// owner's in the way is said and shows in the status; two pairs whose old
// paths were the same each get their own monitor and failures; a stopped
// monitor does not keep a dead server down past pmfd's limit; a newline in
// a value is logged escaped.
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>

#include "rgm_e2e_fixture.h"
#include "syslog_capture.h"
#include "zrtest_user.h"

namespace rgme2e {

namespace {

using zrtest::proc_state;

class MonitorSocket : public E2eTest {
protected:
    std::string sock_of(const std::string &file) const { return root->rooted("/var/cluster/run/fm/" + file); }
    std::string sock() const { return sock_of(rg + "_" + web + ".sock"); }
    // Records whose message is msg, as "ident|message".
    std::vector<std::string> records_of(const std::string &msg) const
    {
        std::vector<std::string> out;
        for (const auto &r : root->syslog())
            if (r.message == msg)
                out.push_back(r.ident + "|" + r.message);
        return out;
    }
    bool logged_at(int priority, const std::string &msg) const
    {
        for (const auto &r : root->syslog())
            if (r.priority == priority && r.message == msg)
                return true;
        return false;
    }
};

TEST_F(MonitorSocket, APathMadeInAdvanceByAnotherUserDoesNotStopTheMonitor)
{
    std::optional<zrtest::OtherUser> user = zrtest::other_user();
    if (!user)
        GTEST_SKIP() << "needs root to act as another local user";
    chmod(root->path().c_str(), 0755); // walkable, as a real root is
    for (const char *d : {"/var", "/var/cluster", "/var/cluster/run"})
        chmod(root->rooted(d).c_str(), 0755);
    std::string old_path = "/tmp/." + rg + "_" + web + ".sock";
    int rc = zrtest::as_user(*user, [&] {
        // Where the socket was, anybody can still make a directory; where
        // it is, nobody but the cluster's owner can.
        bool old_made = mkdir(old_path.c_str(), 0755) == 0;
        bool new_refused = mkdir(sock().c_str(), 0755) != 0 && errno == EACCES;
        return (old_made ? 0 : 1) + (new_refused ? 0 : 2);
    });
    EXPECT_EQ(rc, 0) << "1: no directory in /tmp; 2: one in the socket directory";
    struct stat st;
    ASSERT_EQ(stat(sock_of("").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "pmfd made the directory owner-only";

    create_web();
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000)) << "the monitor listens";
    pid_t old = live_nginx(plain);
    ASSERT_NE(old, 0);
    signal(old, SIGKILL);
    EXPECT_TRUE(zrtest::wait_until([&] { return back(old); }, 30000));
    EXPECT_TRUE(zrtest::wait_until([&] { return logged("Service daemon not running."); }, 10000))
        << "the monitor heard of the death";
    EXPECT_EQ(state("resource", web, "Status"), "FAULTED");
    rmdir(old_path.c_str());
}

// Something of the cluster owner's own at the path (not its stale socket) is
// left, said at LOG_ERR, and the status says the monitor failed.
TEST_F(MonitorSocket, SomethingInTheWayIsSaidAndTheStatusShowsTheMonitorFailed)
{
    ASSERT_EQ(mkdir(sock().c_str(), 0700), 0);
    create_web("-x Monitor_retry_count=1");
    must("online " + rg);
    std::string why = "Cannot listen on " + sock() + ": a directory of uid " + std::to_string(geteuid()) +
                      " is in the way.";
    EXPECT_TRUE(zrtest::wait_until([&] { return logged_at(LOG_ERR, why); }, 20000)) << why;
    EXPECT_TRUE(zrtest::wait_until(
        [&] {
            return state("resource", web, "Status") == "UNKNOWN" &&
                   state("resource", web, "Status_msg") == "Fault monitor failed: cannot listen on " + sock() + ".";
        },
        20000))
        << state("resource", web, "Status") << " " << state("resource", web, "Status_msg");
    struct stat st;
    ASSERT_EQ(lstat(sock().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "left in place";
}

// Group g_a with resource b and group g with resource a_b shared the path
// /tmp/.g_a_b.sock: the deaths of b's server went to a_b's monitor. Each now
// has its own socket, and b's failure is b's.
TEST_F(MonitorSocket, PairsThatSharedAPathEachGetTheirOwnMonitorAndFailures)
{
    std::string ga = rg + "_a";
    std::string other = root->path() + "/other";
    int p3 = free_port();
    std::string kit = std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance";
    ASSERT_EQ(root->run({kit, other, std::to_string(p3)}).status, 0);
    must("group create " + ga + " -p Nodelist=" + host);
    must("resource create m" + lh + " -g " + ga + " -t ORNX.lhost -x HostnameList=127.0.0.1");
    std::string common = " -t ORNX.cvn -x Probe_timeout=2 -p Thorough_probe_interval=600 -p Retry_interval=1200 ";
    must("resource create a_b -g " + rg + common + "-p Port_list=" + std::to_string(p1) + "/tcp -x Confdir_list=" +
         plain);
    must("resource create b -g " + ga + common + "-p Port_list=" + std::to_string(p3) + "/tcp -x Confdir_list=" +
         other);
    must("online " + rg);
    must("online " + ga);
    std::string sock_ab = sock_of(rg + "_a%5Fb.sock");
    std::string sock_b = sock_of(rg + "%5Fa_b.sock");
    ASSERT_TRUE(zrtest::wait_until(
        [&] { return access(sock_ab.c_str(), F_OK) == 0 && access(sock_b.c_str(), F_OK) == 0; }, 20000))
        << "both monitors listen, each on its own socket";
    EXPECT_EQ(probes().size(), 2u);

    pid_t old = live_nginx(other);
    ASSERT_NE(old, 0);
    pid_t ab_nginx = nginx(plain);
    root->syslog_clear();
    signal(old, SIGKILL);
    EXPECT_TRUE(zrtest::wait_until([&] { pid_t now = nginx(other); return now != 0 && now != old; }, 30000));
    std::string b_probe = "ZR[ORNX.cvn," + ga + ",b,cvn_probe]";
    EXPECT_TRUE(zrtest::wait_until([&] { return !records_of("Service daemon not running.").empty(); }, 10000));
    EXPECT_EQ(records_of("Service daemon not running."),
              std::vector<std::string>{b_probe + "|Service daemon not running."})
        << "only b's own monitor heard of b's death";
    EXPECT_EQ(state("resource", "b", "Status"), "FAULTED");
    EXPECT_NE(state("resource", "a_b", "Status"), "FAULTED");
    EXPECT_EQ(nginx(plain), ab_nginx) << "a_b's server is untouched";
    EXPECT_TRUE(http_get(p1) == "HTTP/1.1 200 OK");
    zrctl("offline " + ga);
}

// With the fault monitor stopped (SIGSTOP), the action program's question is
// never answered: past action_timeout pmfd says which tag's monitor did not
// answer and restarts the server anyway.
class StoppedMonitor : public MonitorSocket {
protected:
    void before_pmfd() override
    {
        std::filesystem::create_directories(root->rooted("/etc/cluster/zr"));
        std::ofstream(root->rooted("/etc/cluster/zr/pmfd.conf")) << "# short, for the test\naction_timeout = 2\n";
    }
};

TEST_F(StoppedMonitor, DoesNotKeepADeadServerDownPastTheLimit)
{
    create_web("-p Retry_count=4");
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    std::vector<pid_t> monitor = probes();
    ASSERT_EQ(monitor.size(), 1u);
    pid_t old = live_nginx(plain);
    ASSERT_NE(old, 0);
    signal(monitor[0], SIGSTOP);
    signal(old, SIGKILL);
    std::string tag = rg + "," + web + ",0.svc";
    std::string said = "tag <" + tag + ">: the action program " + root->rooted("/opt/ORNX/cvn/bin/cvn_pmf_action") +
                       " did not end within 2 seconds: the fault monitor it asks does not answer; ending it and "
                       "restarting the tag";
    EXPECT_TRUE(zrtest::wait_until([&] { return back(old); }, 30000)) << "the server is back";
    EXPECT_EQ(proc_state(monitor[0]), 'T') << "while its monitor is still stopped";
    EXPECT_TRUE(logged_at(LOG_ERR, said)) << said;
    signal(monitor[0], SIGCONT);
}

// A newline in a property value reaches the log escaped: it cannot forge a
// line of its own.
TEST_F(MonitorSocket, NewlineInAValueIsLoggedEscaped)
{
    std::string forged = "ZR[ORNX.cvn]: Service is online."; // no comma: one value
    std::string value = root->path() + "/none\n" + forged;
    zrtest::RunResult res = root->run({root->rooted("/usr/cluster/bin/zrctl"), "resource", "create", web, "-g", rg,
                                       "-t", "ORNX.cvn", "-p", "Port_list=" + std::to_string(p1) + "/tcp", "-x",
                                       "Confdir_list=" + value});
    EXPECT_EQ(res.status, 1) << "VALIDATE refuses the directory";
    bool escaped = false;
    for (const auto &r : root->syslog()) {
        std::string body = r.message;
        if (!body.empty() && body.back() == '\n')
            body.pop_back();
        EXPECT_EQ(body.find('\n'), std::string::npos) << r.ident << ": " << r.message;
        escaped = escaped || body.find(root->path() + "/none#012" + forged) != std::string::npos;
    }
    std::string all;
    for (const auto &l : zrtest::syslog_lines(root->syslog()))
        all += l + "\n";
    EXPECT_TRUE(escaped) << res.err << all;
}

} // namespace

} // namespace rgme2e
