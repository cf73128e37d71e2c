// zrgmd kept by pmfd, as `zrctl node start` runs it where no service
// manager does: killed, it comes back by itself, finds its groups online
// and leaves their servers and fault monitor alone.
#include "rgm_e2e_fixture.h"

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

} // namespace

} // namespace rgme2e
