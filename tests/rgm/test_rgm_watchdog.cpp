// The node's watchdog: armed with a time-out below the presence's time to
// live, fed, stopped by the magic close; a node whose setting requires one
// and cannot arm it takes no group, and says so. Never the machine's own
// device: a stand-in for the device's calls, and stand-in files in the
// private root.
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "rgm_fixture.h"
#include "zrgmd_fence.h"
#include "zrgmd_watchdog.h"
#include "zrha.h"

namespace rgmtest {

namespace {

using rgm::Watchdog;
using rgm::WatchdogMode;

// What the stand-in device is told, and how it fails.
struct DeviceScript {
    int open_errno = 0;
    int timeout_errno = 0;
    int least_timeout = 0; // the device keeps a time-out of at least this
    int keepalive_errno = 0;
};
using Calls = std::vector<std::string>;

class StandInDevice final : public rgm::WatchdogDevice {
public:
    StandInDevice(const DeviceScript &s, Calls &calls) : s_(s), calls_(calls) {}
    int open(const std::string &path) override
    {
        calls_.push_back("open " + path);
        return fail(s_.open_errno, 7);
    }
    int set_timeout(int fd, int &seconds) override
    {
        calls_.push_back("timeout " + std::to_string(fd) + " " + std::to_string(seconds));
        seconds = std::max(seconds, s_.least_timeout);
        return fail(s_.timeout_errno, 0);
    }
    int keepalive(int fd) override
    {
        calls_.push_back("keepalive " + std::to_string(fd));
        return fail(s_.keepalive_errno, 0);
    }
    int magic_close(int fd) override
    {
        calls_.push_back("magic close " + std::to_string(fd));
        return 0;
    }
    void close(int fd) override { calls_.push_back("close " + std::to_string(fd)); }

private:
    static int fail(int err, int ok)
    {
        errno = err;
        return err != 0 ? -1 : ok;
    }
    DeviceScript s_; // a copy: callers pass a temporary
    Calls &calls_;
};

std::unique_ptr<Watchdog> make(WatchdogMode mode, const DeviceScript &s, Calls &calls)
{
    return std::make_unique<Watchdog>("n1", mode, "/dev/wd", 2, std::make_unique<StandInDevice>(s, calls));
}

} // namespace

TEST(WatchdogTimeout, IsBelowTheFencingDeadlineInWholeSeconds)
{
    struct Case {
        int64_t ttl_ms, margin_ms;
        int want;
    } cases[] = {{3000, 500, 2}, {6000, 500, 5}, {2000, 500, 1}, {10000, 500, 9}, {3600000, 500, 3599}};
    for (const auto &c : cases)
        EXPECT_EQ(rgm::watchdog_timeout_s(c.ttl_ms, c.margin_ms), c.want) << c.ttl_ms;
}

TEST(WatchdogArm, WhatEachSettingDoesWithEachDevice)
{
    struct Case {
        const char *what;
        WatchdogMode mode;
        DeviceScript dev;
        bool may_take, armed;
        Calls calls;
        std::string problem;
    } cases[] = {
        {"off opens nothing", WatchdogMode::Off, {0, 0, 0, 0}, true, false, {}, ""},
        {"a device that works", WatchdogMode::Automatic, {0, 0, 0, 0}, true, true, {"open /dev/wd", "timeout 7 2", "keepalive 7"}, ""},
        {"required, a device that works", WatchdogMode::Required, {0, 0, 0, 0}, true, true,
         {"open /dev/wd", "timeout 7 2", "keepalive 7"}, ""},
        {"automatic, no device", WatchdogMode::Automatic, {ENOENT, 0, 0, 0}, true, false, {"open /dev/wd"}, ""},
        {"automatic, not a watchdog", WatchdogMode::Automatic, {0, ENOTTY, 0, 0}, true, false,
         {"open /dev/wd", "timeout 7 2", "magic close 7"}, ""},
        {"required, no device", WatchdogMode::Required, {ENOENT, 0, 0, 0}, false, false, {"open /dev/wd"},
         "the watchdog cannot be armed (watchdog = required): cannot open /dev/wd: No such file or directory"},
        {"required, not a watchdog", WatchdogMode::Required, {0, ENOTTY, 0, 0}, false, false,
         {"open /dev/wd", "timeout 7 2", "magic close 7"},
         "the watchdog cannot be armed (watchdog = required): /dev/wd takes no time-out (Inappropriate ioctl for "
         "device): not a watchdog"},
        {"required, a time-out too long", WatchdogMode::Required, {0, 0, 30, 0}, false, false,
         {"open /dev/wd", "timeout 7 2", "magic close 7"},
         "the watchdog cannot be armed (watchdog = required): /dev/wd keeps a time-out of 30 s, longer than the 2 s "
         "the node's presence allows"},
        {"required, cannot feed", WatchdogMode::Required, {0, 0, 0, EIO}, false, false,
         {"open /dev/wd", "timeout 7 2", "keepalive 7", "magic close 7"},
         "the watchdog cannot be armed (watchdog = required): cannot feed /dev/wd: Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        auto wd = make(c.mode, c.dev, calls);
        EXPECT_EQ(wd->arm(), c.may_take);
        EXPECT_EQ(wd->armed(), c.armed);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(wd->problem(), c.problem);
        // Armed once: asked again, nothing more is opened.
        calls.clear();
        EXPECT_EQ(wd->arm(), c.may_take);
        if (c.armed) {
            EXPECT_EQ(calls, Calls{});
        }
    }
}

TEST(WatchdogArm, FedWhileArmedAndStoppedOnlyWhenNoGroupIsOnline)
{
    for (bool online : {false, true}) {
        Calls calls;
        auto wd = make(WatchdogMode::Automatic, DeviceScript{}, calls);
        wd->feed(); // not armed yet: nothing
        EXPECT_EQ(calls, Calls{});
        ASSERT_TRUE(wd->arm());
        wd->feed();
        wd->feed();
        wd->end(online);
        EXPECT_FALSE(wd->armed());
        Calls want = {"open /dev/wd", "timeout 7 2", "keepalive 7", "keepalive 7", "keepalive 7"};
        // A group still online: closed without the magic 'V', it keeps
        // running until the next zrgmd feeds it.
        want.push_back(online ? "close 7" : "magic close 7");
        EXPECT_EQ(calls, want) << online;
    }
}

// The renewer thread of zrgmd feeds the watchdog after each renewal of the
// lease that the store took, as the loop does after its own: a loop held
// up on the store (the renewer keeps the lease) does not get its node
// reset. pmfd is not running in the private root: the switch's armings
// fail and are only logged.
TEST(WatchdogFeed, TheRenewerFeedsItAfterEachRenewalTheStoreTook)
{
    zrtest::PrivateRoot root;
    Calls calls;
    auto wd = make(WatchdogMode::Required, DeviceScript{}, calls);
    ASSERT_TRUE(wd->arm());
    constexpr int64_t t = 1000000;
    rgm::Fence fence("n1", 3000); // deadline: sent + 3000 - 500
    fence.renewed(t, rgm::HeldAddresses());
    struct Step {
        const char *what;
        int rc;           // the renewal's status
        int64_t ttl_left; // what the store says is left of the lease
        int64_t at;       // sent then; 0: a check of the deadline at t + 2500 first (the node fences)
        bool renewed;
        int64_t deadline; // after the step
    };
    const std::vector<Step> steps = {
        {"the store took it", 0, 3, t + 500, true, t + 3000},
        {"the store took the next", 0, 2, t + 1000, true, t + 3500},
        {"the store cannot be reached", ZRHA_ERR_CLUSTER, 0, t + 1500, false, t + 3500},
        {"the lease ended", 0, 0, t + 2000, false, t + 3500},
        {"the node fenced itself", 0, 3, 0, false, t + 3500},
    };
    Calls want = {"open /dev/wd", "timeout 7 2", "keepalive 7"};
    for (const auto &s : steps) {
        bool asked = false;
        if (s.at == 0) {
            ASSERT_TRUE(fence.check(t + 3500)) << s.what;
        }
        bool got = rgm::renew_lease(fence, *wd, s.at == 0 ? t + 4000 : s.at, [&](int64_t &left) {
            asked = true;
            left = s.ttl_left;
            return s.rc;
        });
        EXPECT_EQ(got, s.renewed) << s.what;
        EXPECT_EQ(asked, s.at != 0) << s.what << ": a fenced node renews nothing";
        EXPECT_EQ(fence.deadline(), s.deadline) << s.what;
        if (s.renewed)
            want.push_back("keepalive 7");
        EXPECT_EQ(calls, want) << s.what;
    }
}

// zrgmd with the setting in store.conf and stand-in files for the device.
class WatchdogTest : public RgmTest {
protected:
    void settings(const std::string &mode, const std::string &device)
    {
        zrtest::make_dirs(root->rooted("/etc/cluster/zr"));
        std::ofstream(root->rooted("/etc/cluster/zr/store.conf"), std::ios::app)
            << "watchdog = " << mode << "\nwatchdog_device = " << device << "\n";
        zrtest::make_dirs(root->rooted("/dev"));
    }
};

TEST_F(WatchdogTest, RequiredWithoutAWatchdogTakesNoGroupAndSaysSo)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make; // the stand-in at the path
        std::string why;                               // the reason after the path
    } cases[] = {
        {"no file", [](const std::string &) {}, ": No such file or directory"},
        {"a regular file", [](const std::string &p) { std::ofstream(p) << ""; },
         " takes no time-out (Inappropriate ioctl for device): not a watchdog"},
        {"a FIFO nobody reads", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         ": No such device or address"},
    };
    settings("required", "/dev/wd");
    std::string dev = root->rooted("/dev/wd");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dev.c_str());
        c.make(dev);
        root->syslog_clear();
        start_zrgmd();
        std::string why = std::string(c.what) == std::string("a regular file") ? dev + c.why
                                                                                : "cannot open " + dev + c.why;
        std::string problem = "the watchdog cannot be armed (watchdog = required): " + why;
        RunResult on = zrctl("online rg1");
        EXPECT_EQ(on.status, 1) << on.out;
        EXPECT_EQ(calls(), std::vector<std::string>{}) << "a method ran";
        EXPECT_EQ(rg_state(), "OFFLINE");
        EXPECT_TRUE(logged(LOG_ERR, "node " + host + " takes no resource group: " + problem));
        EXPECT_TRUE(logged(LOG_ERR, "resource group rg1 not brought online on node " + host + ": " + problem));
        RunResult st = zrctl("status");
        EXPECT_EQ(st.status, 3) << st.out;
        EXPECT_NE(st.out.find("Problems:\n  node " + host + " takes no resource group: " + problem + "\n"),
                  std::string::npos)
            << st.out;
        EXPECT_EQ(stop_zrgmd(), 0);
    }
    // Once it can be armed no more, status says nothing of it: here, off.
    std::ofstream(root->rooted("/etc/cluster/zr/store.conf"), std::ios::app) << "watchdog = off\n";
    start_zrgmd();
    RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 0) << on.out << on.err;
    RunResult st = zrctl("status");
    EXPECT_EQ(st.out.find("takes no resource group"), std::string::npos) << st.out;
}

TEST_F(WatchdogTest, AutomaticWithoutAWatchdogRunsWithoutAndSaysSoOnce)
{
    settings("automatic", "/dev/wd");
    std::string dev = root->rooted("/dev/wd");
    std::ofstream(dev) << "";
    start_zrgmd();
    RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(rg_state(), "ONLINE");
    std::string said = "node " + host + " runs without a watchdog (watchdog = automatic): " + dev +
                       " takes no time-out (Inappropriate ioctl for device): not a watchdog";
    std::vector<std::string> warnings = zrgmd_log(LOG_WARNING);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), said), 1);
    // The stand-in was opened and told to stop (the magic 'V'), as a device
    // that refused its time-out would be.
    EXPECT_EQ(zrtest::read_file(dev), "V");
    EXPECT_EQ(zrctl("status").status, 0);
}

} // namespace rgmtest
