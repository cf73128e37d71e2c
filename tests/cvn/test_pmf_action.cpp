// cvn_pmf_action run as the process monitor runs it: its exit status, what it
// logs, and what reaches the fault monitor's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

struct Outcome {
    int status = -1;                        // exit status, 128 + signal when killed
    std::vector<zrtest::LogRecord> records; // what it logged
};

// Gives each test a private root directory and a resource group name of its own. Tests first open
// a monitor socket or set a debug level under that root, then call run(), which starts the program
// there and collects its exit status and log.
class PmfActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps names apart between test processes running at the same time;
        // process 4242 gets "a4242g".
        rg_ = "a" + std::to_string(getpid()) + "g";
    }

    // Must match the path the program derives from its tag and ZR_ROOT: group "a4242g" and
    // resource "rs" give "a4242g_rs.sock".
    std::string sock_path(const std::string &r) const { return dir_ + "/root/var/cluster/run/fm/" + rg_ + "_" + r + ".sock"; }

    void set_level(int level)
    {
        std::string d = dir_ + "/root/var/cluster/rgm/rt/ORNX.cvn";
        std::filesystem::create_directories(d);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a program started afterwards reads it.
        std::ofstream(d + "/loglevel") << level << "\n";
    }

    // Runs the program with the arguments, under a private root, its syslog
    // captured; a deadline ends it if it hangs.
    Outcome run(const std::vector<std::string> &args)
    {
        // A new file for each run keeps the records of an earlier run out of the next outcome.
        std::string log = dir_ + "/syslog." + std::to_string(runs_++);
        const char *asan_now = getenv("ASAN_OPTIONS");
        std::string asan = asan_now != nullptr ? asan_now : "";
        zrtest::Spawn how;
        // The preloaded syslog library comes ahead of the AddressSanitizer runtime, which would
        // otherwise refuse to start, so its link order check is turned off. Options already set
        // are kept: "a=1" becomes "a=1:verify_asan_link_order=0".
        how.env = {"ZR_ROOT=" + dir_ + "/root", "ZR_TEST_SYSLOG=" + log, "LD_PRELOAD=" + zrtest::syslog_preload_path(),
                   "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
        std::vector<std::string> argv{CVN_PMF_ACTION};
        argv.insert(argv.end(), args.begin(), args.end());

        Outcome out;
        pid_t pid = zrtest::spawn(argv, how);
        if (pid < 0) {
            ADD_FAILURE() << "cannot run " << CVN_PMF_ACTION;
            return out;
        }
        int st = 0;
        if (!zrtest::wait_for(pid, std::chrono::steady_clock::now() + std::chrono::seconds(30), st)) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fills st, so that the status below reports the signal,
            // 128 + 9 = 137.
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "cvn_pmf_action did not end";
        }
        out.status = zrtest::exit_status(st);
        // Read after the child has ended, when it can add no more records.
        out.records = zrtest::syslog_read_file(log);
        return out;
    }

    zrtest::TempDir tmp_{"zract"};
    // Initialised from tmp_, so it must stay declared after it.
    std::string dir_ = tmp_.path();
    std::string rg_;
    int runs_ = 0;
};

// A fault monitor made of the library's server end: it reads one message
// and answers `reply`, or reads it and closes without an answer when `reply`
// is negative.
struct Monitor {
    // Written by the thread; read it after joining th, or the two race.
    std::string got;
    std::thread th;
    Monitor(const std::string &path, int reply)
    {
        // The socket is opened here and not in the thread, so a program started once the
        // constructor returns finds it there.
        int lfd = zrds_fm_opensock(path.c_str());
        EXPECT_GE(lfd, 0) << path;
        // The path and numbers are captured by value because the constructor's parameters are gone
        // while the thread runs. It also holds this, so a Monitor must stay where it was built.
        th = std::thread([this, lfd, reply, path] {
            // The limit lets the thread end, and a join return, when no client comes.
            if (zrds_fm_waitsock(lfd, 20) == 0) {
                if (reply < 0) {
                    // Reads the message first: closing before the client
                    // sent would fail its send instead.
                    int c = accept(lfd, nullptr, nullptr);
                    char buf[2048];
                    ssize_t k = recv(c, buf, sizeof buf, 0);
                    if (k > 0)
                        got.assign(buf, static_cast<size_t>(k));
                    close(c);
                } else if (char *msg = zrds_fm_getmsg(lfd)) {
                    got = msg;
                    zrds_fm_sendreply(lfd, reply);
                }
            }
            zrds_fm_closesock(lfd, path.c_str());
        });
    }
    ~Monitor()
    {
        // Destroying a thread that is still joinable ends the process; a test that has already
        // joined skips this.
        if (th.joinable())
            th.join();
    }
};

std::vector<std::string> lines(const std::vector<zrtest::LogRecord> &records)
{
    return zrtest::syslog_lines(records);
}

// Only two arguments are a valid call, so none, one and three are tried. The tag itself is well
// formed, which leaves the count as the sole reason to stop.
TEST_F(PmfActionTest, WrongArgumentCountExitsZeroSilently)
{
    std::string tag = rg_ + ",rs,0.svc";
    // A listener that would show any contact.
    int lfd = zrds_fm_opensock(sock_path("rs").c_str());
    ASSERT_GE(lfd, 0);
    std::vector<std::vector<std::string>> cases{{}, {"failed"}, {"failed", tag, "extra"}};
    for (const auto &args : cases) {
        Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << args.size() << " arguments";
        EXPECT_TRUE(o.records.empty()) << args.size() << " arguments";
    }
    // Checked without waiting: the runs have ended, and a connection made by one of them would
    // still be queued on the listener.
    EXPECT_EQ(zrds_fm_waitsock(lfd, 0), -1) << "no connection came";
    zrds_fm_closesock(lfd, sock_path("rs").c_str());
}

TEST_F(PmfActionTest, UnparsableTagExitsZeroAfterTheParsersMessage)
{
    struct Case {
        const char *tag;
        const char *message;
    } cases[] = {
        {"rg1", "INTERNAL ERROR: Invalid tag rg1: Resource name is Null."},
        {",,", "INTERNAL ERROR: Invalid tag ,,: Resource group name is Null."},
    };
    for (const Case &c : cases) {
        Outcome o = run({"failed", c.tag});
        EXPECT_EQ(o.status, 0) << c.tag;
        // Stops the test here if there is no record, as the lines below index the first one.
        ASSERT_EQ(o.records.size(), 1u) << c.tag;
        EXPECT_EQ(o.records[0].priority, LOG_ERR) << c.tag;
        EXPECT_EQ(o.records[0].message, c.message) << c.tag;
        EXPECT_EQ(o.records[0].ident.rfind("ZR[", 0), std::string::npos)
            << "logged before the log is opened under the tag";
    }
}

// No socket file exists for "nofm", so the connection fails and the program exits with 0, the same
// status as a monitor's answer to restart.
TEST_F(PmfActionTest, NoFaultMonitorRestartsTheService)
{
    Outcome o = run({"failed", rg_ + ",nofm,0.svc"});
    EXPECT_EQ(o.status, 0);
    std::string ident = "ZR[ORNX.cvn," + rg_ + ",nofm,cvn_pmf_action]";
    EXPECT_EQ(lines(o.records),
              (std::vector<std::string>{
                  "3|" + ident + "|Failed to connect to socket: No such file or directory.",
                  "3|" + ident + "|Unable to contact fault monitor, restarting service."}));
    // The compared lines carry priority, ident and message, so facility and option need a check of
    // their own.
    for (const auto &r : o.records) {
        EXPECT_EQ(r.facility, LOG_LOCAL7);
        EXPECT_EQ(r.option, LOG_CONS);
    }
}

TEST_F(PmfActionTest, ExitsWithTheFaultMonitorsAnswer)
{
    struct Case {
        const char *name;
        int reply;  // what the monitor answers; -1 closes without answering
        int level;  // debug level of the type
        int status; // the program's exit status
    } cases[] = {
        {"restart", 0, 9, 0},
        {"failover done", 1, 9, 1},
        {"closed without an answer", -1, 9, 1},
        {"answer at level 8", 1, 8, 1},
    };
    for (const Case &c : cases) {
        // The index, taken from the address of c, gives each case its own resource and socket:
        // "fm0", "fm1" and so on. The loop must therefore go by reference.
        std::string r = "fm" + std::to_string(&c - cases);
        std::string tag = rg_ + "," + r + ",0.svc";
        set_level(c.level);
        Monitor m(sock_path(r), c.reply);
        Outcome o = run({"failed", tag});
        // Joining first makes the thread's write to got visible here.
        m.th.join();
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(m.got, "failed " + tag) << c.name;
        std::string ident = "ZR[ORNX.cvn," + rg_ + "," + r + ",cvn_pmf_action]";
        std::vector<std::string> want{"7|" + ident + "|Debug Level is zrds_syslog_debuglevel <" +
                                      std::to_string(c.level) + ">\n"};
        // The exit line is logged from level 9 up; the level 8 row expects the first debug line
        // alone.
        if (c.level >= 9)
            want.push_back("7|" + ident + "|Action script for resource group <" + rg_ +
                           "> resource <" + r + "> exit with <" + std::to_string(c.status) + ">.");
        EXPECT_EQ(lines(o.records), want) << c.name;
    }
}

TEST_F(PmfActionTest, LongMessageReachesTheMonitorCutTo1023Bytes)
{
    // With "failed " in front the message is over 1114 bytes, well past the cut.
    std::string tag = rg_ + ",long,0" + std::string(1100, 'x');
    Monitor m(sock_path("long"), 0);
    Outcome o = run({"failed", tag});
    m.th.join();
    EXPECT_EQ(o.status, 0);
    // Exit status 0 would also come from a failed contact, so the received text is what proves
    // that the monitor was reached.
    EXPECT_EQ(m.got, ("failed " + tag).substr(0, 1023));
}

} // namespace
