// zrgmd kept by pmfd, as `zrctl node start` runs it where no service
// manager does: killed, it comes back by itself, finds its groups online
// and leaves their servers and fault monitor alone.
#include <thread>

#include "rgm_e2e_fixture.h"
#include "zr_daemon.h"

namespace rgme2e {

namespace {

class SupervisedTest : public E2eTest {
protected:
    // The pid zrgmd wrote into its lock, 0 when that process does not run.
    pid_t lock_pid() const
    {
        pid_t pid = static_cast<pid_t>(atoi(read_file(root->rooted("/var/cluster/run/zrgmd." + host + ".lock")).c_str()));
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    }
    // The pid that `zrctl status` shows for this node's zrgmd ("" when down).
    std::string status_pid()
    {
        std::istringstream in(zrctl("status").out);
        std::string line;
        while (std::getline(in, line))
            if (size_t at = line.find(" up (pid "); at != std::string::npos && line.find(host) != std::string::npos)
                return line.substr(at + 9, line.find(')', at) - at - 9);
        return "";
    }
};

TEST_F(SupervisedTest, ZrgmdKilledComesBackByItselfWithItsGroupsOnlineAndTheirServersUntouched)
{
    create_web();
    stop_zrgmd(); // the fixture's own: from here on the one that zrctl starts under pmfd
    RunResult start = zrctl("node start");
    ASSERT_EQ(start.status, 0) << start.err;
    // zrctl waits for the lock and the socket; the pid in the lock file
    // may follow a moment later.
    pid_t first = 0;
    ASSERT_TRUE(zrtest::wait_until([&] { return (first = lock_pid()) != 0; }, 5000));
    EXPECT_NE(start.out.find("pmfd runs already (pid "), std::string::npos) << start.out;
    EXPECT_NE(start.out.find("zrgmd started (pid " + std::to_string(first) + ")\n"
                             "zrgmd is supervised by pmfd (tag zrgmd." + host + "): started again at once when it dies\n"),
              std::string::npos)
        << start.out;
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    pid_t a = nginx(plain), b = nginx(secure);
    std::vector<pid_t> fm = probes();
    ASSERT_NE(a, 0);
    ASSERT_EQ(fm.size(), 1u);

    for (int round = 0; round < 2; ++round) {
        pid_t before = lock_pid();
        ASSERT_NE(before, 0);
        signal(before, SIGKILL);
        pid_t after = 0;
        ASSERT_TRUE(zrtest::wait_until([&] { return (after = lock_pid()) != 0 && after != before; }, 10000))
            << "round " << round << ": zrgmd did not come back";
        EXPECT_TRUE(zrtest::wait_until([&] { return status_pid() == std::to_string(after); }, 10000)) << round;
        EXPECT_TRUE(logged("tag <zrgmd." + host + ">: restarting (restart " + std::to_string(round + 1) + ")"))
            << round;
        EXPECT_EQ(rg_state(), "ONLINE") << round;
        EXPECT_EQ(state("resource", web, "Resource_state"), "ONLINE") << round;
        EXPECT_EQ(nginx(plain), a) << round;
        EXPECT_EQ(nginx(secure), b) << round;
        EXPECT_EQ(probes(), fm) << round;
        EXPECT_TRUE(answers()) << round;
    }
    // The zrgmd that came back carries requests out, and node stop ends it
    // for good: pmfd no longer brings it back.
    must("offline " + rg);
    EXPECT_FALSE(accepts(p1));
    RunResult stop = zrctl("node stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "zrgmd stopped\npmfd stopped\n");
    EXPECT_EQ(lock_pid(), 0);
    EXPECT_EQ(status_pid(), "");
}

// Runs zrctl node stop when it goes, also when a test stops half way: the
// daemons zrctl started are not the fixture's.
struct NodeStop {
    zrtest::PrivateRoot *root;
    ~NodeStop() { root->zrctl("node stop"); }
};

// The nginx masters of an instance directory.
inline size_t masters(const std::string &dir)
{
    size_t n = 0;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        // The master keeps the start script's command line; its workers are
        // named "nginx: worker process".
        if (cmd.rfind(std::string("/usr/sbin/nginx\0", 16), 0) == 0 &&
            cmd.find(std::string("\0-p\0", 4) + dir + std::string("/\0", 2)) != std::string::npos)
            n++;
    }
    if (d != nullptr)
        closedir(d);
    return n;
}

// pmfd killed (SIGKILL) while zrgmd runs under it with -p, as zrctl node
// start runs them: zrgmd starts it again, the new pmfd takes every tag over
// (zrgmd's own too), no server is started twice, a server killed meanwhile
// comes back without an operator, and offline and node stop end everything.
TEST_F(SupervisedTest, PmfdKilledIsStartedAgainAndTakesItsTagsOverWithNoServerTwice)
{
    create_web();
    stop_zrgmd();
    root->kill_pmfd(); // the fixture's: from here on zrctl's own
    NodeStop node_stop{root.get()};
    RunResult start = zrctl("node start");
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.out.find("pmfd is watched by zrgmd: started again within a second when it dies\n"), std::string::npos)
        << start.out;
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready() && answers(); }, 20000));
    std::string lock = root->rooted("/var/cluster/run/pmfd.lock");
    const std::vector<std::string> tags = {rg + "," + web + ",0.svc", rg + "," + web + ",1.svc", rg + "," + web + ",0.mon",
                                           "zrgmd." + host};
    struct Round {
        const char *what;
        bool kill_server; // the plain instance's nginx killed just before pmfd
    };
    for (const Round &round : {Round{"idle", false}, Round{"with a server just killed", true}}) {
        pid_t a = nginx(plain), b = nginx(secure), gmd = lock_pid();
        std::vector<pid_t> fm = probes();
        pid_t before = zr::lock_holder(lock);
        ASSERT_GT(before, 0) << round.what;
        if (round.kill_server) { // master and workers: the tag's tree is empty
            pid_t group = getpgid(a);
            ASSERT_TRUE(group > 1 && group != getpgrp()) << round.what;
            kill(-group, SIGKILL);
        }
        signal(before, SIGKILL);
        int64_t t0 = zrtest::mono_ms();
        pid_t after = 0;
        ASSERT_TRUE(zrtest::wait_until([&] { return (after = zr::lock_holder(lock)) > 0 && after != before; }, 10000))
            << round.what << ": pmfd was not started again";
        // It takes the lock before it listens, and takes the tags over
        // before it reads the first request: once it answers, it knows them.
        const std::string pmfadm = root->rooted("/usr/cluster/bin/pmfadm");
        ASSERT_TRUE(zrtest::wait_until([&] { return root->run({pmfadm, "-q", "none"}).status != 3; }, 10000))
            << round.what << ": the new pmfd does not answer";
        printf("%s: pmfd back %lld ms after its SIGKILL\n", round.what, static_cast<long long>(zrtest::mono_ms() - t0));
        // One restart per round (the pid it names is the one zrgmd saw last).
        size_t restarts = 0;
        for (const auto &r : root->syslog())
            restarts += r.ident == "zrgmd" && r.message.rfind("pmfd is not running", 0) == 0 &&
                        r.message.find(": starting it again") != std::string::npos;
        EXPECT_EQ(restarts, round.kill_server ? 2u : 1u) << round.what;
        for (const auto &tag : tags)
            EXPECT_EQ(root->run({pmfadm, "-q", tag}).status, 0)
                << round.what << ": " << tag;
        EXPECT_EQ(lock_pid(), gmd) << round.what << ": zrgmd was started again";
        EXPECT_EQ(probes(), fm) << round.what;
        EXPECT_EQ(nginx(secure), b) << round.what;
        if (round.kill_server)
            EXPECT_TRUE(zrtest::wait_until([&] { return back(a); }, 30000)) << round.what << ": not back";
        else
            EXPECT_EQ(nginx(plain), a) << round.what;
        EXPECT_TRUE(zrtest::wait_until([&] { return answers(); }, 10000)) << round.what;
        EXPECT_EQ(masters(plain), 1u) << round.what;
        EXPECT_EQ(masters(secure), 1u) << round.what;
        EXPECT_EQ(rg_state(), "ONLINE") << round.what;
    }
    must("offline " + rg);
    EXPECT_FALSE(accepts(p1));
    EXPECT_FALSE(accepts(p2));
    EXPECT_EQ(masters(plain) + masters(secure), 0u);
    EXPECT_TRUE(probes().empty());
    RunResult stop = zrctl("node stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(zr::lock_holder(lock), 0);
    EXPECT_EQ(lock_pid(), 0);
    EXPECT_TRUE(pids_of(root->rooted("/usr/cluster/bin/pmfd")).empty()) << "node stop left a pmfd or a keeper";
}

// pmfd killed while `zrctl online` starts the web server (as soon as its
// first instance is registered): whatever the online's outcome, the group
// is ONLINE again without an operator once zrgmd started pmfd again, with
// one nginx per instance (none twice, none left over), the new pmfd knows
// what runs, offline ends every process and node stop leaves none.
TEST_F(SupervisedTest, PmfdKilledDuringOnlineStartsNoServerTwiceAndOfflineEndsAll)
{
    create_web();
    stop_zrgmd();
    root->kill_pmfd();
    NodeStop node_stop{root.get()};
    ASSERT_EQ(zrctl("node start").status, 0);
    std::string lock = root->rooted("/var/cluster/run/pmfd.lock");
    std::string pmfadm = root->rooted("/usr/cluster/bin/pmfadm");
    pid_t before = zr::lock_holder(lock);
    ASSERT_GT(before, 0);
    RunResult online;
    std::thread asker([&] { online = zrctl("online " + rg); });
    std::string tag = rg + "," + web + ",0.svc";
    bool registered = zrtest::wait_until([&] { return root->run({pmfadm, "-q", tag}).status == 0; }, 30000);
    signal(before, SIGKILL);
    asker.join();
    ASSERT_TRUE(registered) << "the web server's first instance was never registered";
    printf("online with pmfd killed during START: exit %d: %s%s", online.status, online.out.c_str(), online.err.c_str());
    ASSERT_TRUE(zrtest::wait_until([&] { return zr::lock_holder(lock) > 0; }, 10000)) << "pmfd was not started again";
    EXPECT_LE(masters(plain), 1u);
    EXPECT_LE(masters(secure), 1u);
    // Back by itself: the group online, one server per instance, each
    // known to the new pmfd, and the fault monitor running.
    EXPECT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 60000)) << rg_state();
    if (online.status != 0) {
        EXPECT_TRUE(logged("resource group " + rg + " did not come online on node " + host +
                           " while pmfd was not running: it comes online again now that pmfd is back"));
    }
    EXPECT_EQ(state("resource", web, "Resource_state"), "ONLINE");
    EXPECT_TRUE(zrtest::wait_until([&] { return monitor_ready() && answers(); }, 20000));
    EXPECT_EQ(masters(plain), 1u);
    EXPECT_EQ(masters(secure), 1u);
    EXPECT_EQ(probes().size(), 1u);
    for (const char *instance : {",0.svc", ",1.svc", ",0.mon"})
        EXPECT_EQ(root->run({pmfadm, "-q", rg + "," + web + instance}).status, 0) << instance;
    RunResult off = zrctl("offline " + rg);
    EXPECT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(zrtest::wait_until([&] { return masters(plain) + masters(secure) == 0; }, 20000))
        << "offline left a server";
    EXPECT_FALSE(accepts(p1));
    EXPECT_FALSE(accepts(p2));
    EXPECT_TRUE(probes().empty());
    EXPECT_EQ(zrctl("node stop").status, 0);
    EXPECT_TRUE(pids_of(root->rooted("/usr/cluster/bin/pmfd")).empty()) << "node stop left a pmfd or a keeper";
}

} // namespace

} // namespace rgme2e
