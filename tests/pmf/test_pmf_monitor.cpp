// The monitor's restart decisions under a clock the test moves: -t counts
// restarts per minutes of that clock, and a quick death waits before its
// restart. The processes are real; their reports are read here.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pmfd_monitor.h"
#include "zrtest_util.h"

namespace {

struct FakeHost : pmf::Host {
    int64_t now = 0;
    std::set<int> fds;
    std::map<uint64_t, pmf::Reply> replies;
    int64_t now_ms() override { return now; }
    void watch(int fd) override { fds.insert(fd); }
    void unwatch(int fd) override { fds.erase(fd); }
    void reply(uint64_t client, const pmf::Reply &r) override { replies[client] = r; }
};

class MonitorClock : public ::testing::Test {
protected:
    // One pass of what pmfd's loop does: reports, reaped children, time.
    void step()
    {
        std::vector<struct pollfd> p;
        for (int fd : host.fds)
            p.push_back({fd, POLLIN, 0});
        poll(p.data(), p.size(), 5);
        for (const auto &q : p) {
            if (q.revents != 0)
                monitor.on_report(q.fd);
        }
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            monitor.on_child_exit(pid, status);
        monitor.tick();
    }
    template <typename F> bool drive_until(F pred)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (pred())
                return true;
            step();
        }
        return pred();
    }
    size_t run_count() const
    {
        std::ifstream in(runs);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
            n++;
        return n;
    }
    bool registered()
    {
        pmf::Request q;
        q.op = pmf::Op::Query;
        q.tag = "w";
        monitor.request(++client, q);
        return host.replies[client].status == pmf::kExitOk;
    }
    void start()
    {
        pmf::Request c;
        c.op = pmf::Op::Start;
        c.tag = "w";
        c.has_retries = true;
        c.retries = 1;
        c.period = 1; // minute
        c.argv = {"/bin/sh", "-c", "echo x >> " + runs};
        monitor.request(++client, c);
        uint64_t id = client;
        ASSERT_TRUE(drive_until([&] { return host.replies.count(id) != 0; }));
        ASSERT_EQ(host.replies[id].status, pmf::kExitOk) << host.replies[id].message;
    }

    FakeHost host;
    pmf::Monitor monitor{&host};
    uint64_t client = 0;
    zrtest::TempDir tmp{"pmfm"};
    std::string dir = tmp.path();
    std::string runs = dir + "/runs";
};

TEST_F(MonitorClock, SecondDeathWithinTheMinuteEndsTheTag)
{
    start();
    // The first run ends at once: its restart waits half a second of the clock.
    ASSERT_TRUE(drive_until([&] { return run_count() == 1 && monitor.next_deadline() == 500; }));
    EXPECT_TRUE(registered());
    host.now = 500;
    ASSERT_TRUE(drive_until([&] { return !registered(); })); // restarted, ended again, limit reached
    EXPECT_EQ(run_count(), 2u);
}

TEST_F(MonitorClock, RestartsOlderThanTheMinuteNoLongerCount)
{
    start();
    ASSERT_TRUE(drive_until([&] { return monitor.next_deadline() == 500; }));
    host.now = 500;
    monitor.tick(); // the restart
    // The second run's end is handled a minute after the first restart:
    // that restart has left the window, so there is one more run (at once,
    // the run having lasted a minute), whose end then reaches the limit.
    host.now = 500 + 60000;
    ASSERT_TRUE(drive_until([&] { return !registered(); }));
    EXPECT_EQ(run_count(), 3u);
}

} // namespace
