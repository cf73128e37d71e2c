// zrgmd bringing a group online and offline through its methods: the order,
// the states on the way, failing, timed-out and hanging methods, and zrgmd
// killed and started again.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rgm_fixture.h"
#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_rgm.h"
#include "zr_store_kv.h"
#include "zr_kv.h"
#include "zrtest_etcd.h"

namespace rgmtest {

namespace {

std::string line(const std::string &prog, const std::string &r)
{
    return prog + " -R " + r + " -T " + (r == "lh" ? "ZT.addr" : "ZT.app") + " -G rg1";
}

TEST_F(RgmTest, OnlineStartsTheAddressFirstAndOfflineStopsItLast)
{
    start_zrgmd();
    RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "resource group rg1 is online on node " + host + "\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{line("start", "lh"), line("validate", "web"), line("start", "web"),
                                                 line("mstart", "web")}));
    EXPECT_EQ(rg_state(), "ONLINE");
    EXPECT_EQ(r_state("web"), "ONLINE");
    EXPECT_EQ(r_state("lh"), "ONLINE");
    for (const std::string &msg : {"resource group rg1 on node " + host + ": OFFLINE -> PENDING_ONLINE",
                                   "resource lh of group rg1 on node " + host + ": OFFLINE -> STARTING",
                                   "resource web of group rg1 on node " + host + ": STARTING -> ONLINE",
                                   "resource group rg1 on node " + host + ": PENDING_ONLINE -> ONLINE"})
        EXPECT_TRUE(logged(LOG_NOTICE, msg)) << msg;

    RunResult again = zrctl("online rg1");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "resource group rg1 is online on node " + host + " already\n");

    clear_calls();
    RunResult off = zrctl("offline rg1");
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "resource group rg1 is offline\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{line("mstop", "web"), line("stop", "web"), line("stop", "lh")}));
    EXPECT_EQ(rg_state(), "OFFLINE");
    EXPECT_EQ(r_state("web"), "OFFLINE");
    EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 on node " + host + ": PENDING_OFFLINE -> OFFLINE"));
}

TEST_F(RgmTest, AFailedStartMarksTheResourceAndTheGroup)
{
    start_zrgmd();
    struct Case {
        const char *prog;
        const char *method;
        const char *r_state;
        bool started; // whether START of web ran
        // The STOP run after START failed, and the status it leaves.
        bool stopped;
        const char *status;
        const char *status_msg;
    } cases[] = {
        {"validate", "VALIDATE", "START_FAILED", false, false, "OFFLINE", ""},
        {"start", "START", "START_FAILED", true, true, "FAULTED", "Start failed: exit status 3."},
        {"mstart", "MONITOR_START", "MONITOR_FAILED", true, false, "OK", ""},
    };
    for (const auto &c : cases) {
        clear_calls();
        fail(c.prog, "web", 3);
        RunResult on = zrctl("online rg1");
        EXPECT_EQ(on.status, 1) << c.prog;
        EXPECT_EQ(on.err, "zrctl: resource group rg1 is ONLINE_FAULTED on node " + host + ": web " + c.r_state +
                              " (the system log says why)\n")
            << c.prog;
        EXPECT_EQ(rg_state(), "ONLINE_FAULTED") << c.prog;
        EXPECT_EQ(r_state("web"), c.r_state) << c.prog;
        EXPECT_EQ(r_state("lh"), "ONLINE") << c.prog;
        std::vector<std::string> got = calls();
        EXPECT_EQ(std::find(got.begin(), got.end(), line("start", "web")) != got.end(), c.started) << c.prog;
        EXPECT_EQ(std::find(got.begin(), got.end(), line("stop", "web")) != got.end(), c.stopped) << c.prog;
        if (c.stopped) {
            EXPECT_EQ(got.back(), line("stop", "web")) << c.prog << ": STOP runs right after the failed START";
            EXPECT_TRUE(logged(LOG_NOTICE, "resource web did not start on node " + host +
                                               ": stopping what it may have started"));
        }
        EXPECT_EQ(state("resource", "web", "Status"), c.status) << c.prog;
        EXPECT_EQ(state("resource", "web", "Status_msg"), c.status_msg) << c.prog;
        EXPECT_TRUE(logged(LOG_ERR, std::string(c.method) + " of resource web failed: exit status 3")) << c.prog;
        EXPECT_TRUE(logged(LOG_INFO, std::string(c.method) + " of resource web: output: " + c.prog +
                                         " of web told to fail"))
            << c.prog;
        fail(c.prog, "web", 0);
        RunResult off = zrctl("offline rg1");
        EXPECT_EQ(off.status, 0) << c.prog << ": " << off.err;
        EXPECT_EQ(r_state("web"), "OFFLINE") << c.prog;
    }
}

TEST_F(RgmTest, AFailedStopLeavesTheGroupStopFailedAndStopsTheRest)
{
    start_zrgmd();
    must("online rg1");
    clear_calls();
    fail("stop", "web", 2);
    RunResult off = zrctl("offline rg1");
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "zrctl: resource group rg1 is ERROR_STOP_FAILED on node " + host +
                           ": web STOP_FAILED (the system log says why)\n");
    EXPECT_EQ(calls(), (std::vector<std::string>{line("mstop", "web"), line("stop", "web"), line("stop", "lh")}));
    EXPECT_EQ(r_state("web"), "STOP_FAILED");
    EXPECT_EQ(r_state("lh"), "OFFLINE");
    EXPECT_TRUE(logged(LOG_ERR, "STOP of resource web failed: exit status 2"));
    // Not online again until it is offline.
    RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.err, "zrctl: node " + host + " refused ONLINE of rg1 (the system log says why)\n");
    fail("stop", "web", 0);
    must("offline rg1");
    EXPECT_EQ(rg_state(), "OFFLINE");
}

// A method that hangs is ended at its time-out; zrgmd keeps its presence
// while it waits and serves the next request.
TEST_F(RgmTest, AHangingMethodTimesOutAndZrgmdCarriesOn)
{
    must("resource set web -p START_TIMEOUT=1 -p STOP_TIMEOUT=1");
    start_zrgmd();
    clear_calls();
    hang("start", "web", true);
    hang("stop", "web", true);
    RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(r_state("web"), "START_FAILED");
    EXPECT_TRUE(logged(LOG_ERR, "START of resource web failed: timed out after 1 s"));
    RunResult off = zrctl("offline rg1");
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(r_state("web"), "STOP_FAILED");
    EXPECT_TRUE(logged(LOG_ERR, "STOP of resource web failed: timed out after 1 s"));
    {
        std::unique_ptr<zr::Store> s;
        ASSERT_EQ(zr::open_store(false, s), 0);
        bool up = false;
        ASSERT_EQ(s->read([&] { return zr::rgm_up(*s, host, zr::wall_ms(), up); }), 0);
        EXPECT_TRUE(up);
    }
    hang("start", "web", false);
    hang("stop", "web", false);
    must("offline rg1");
    EXPECT_EQ(rg_state(), "OFFLINE");
}

TEST_F(RgmTest, KilledAndStartedAgainWhileOnlineLeavesTheGroupRunning)
{
    start_zrgmd();
    must("online rg1");
    EXPECT_EQ(stop_zrgmd(SIGKILL), 128 + SIGKILL);
    clear_calls();
    start_zrgmd();
    EXPECT_EQ(rg_state(), "ONLINE");
    // The first methods it runs are those of the offline: nothing started again.
    must("offline rg1");
    EXPECT_EQ(calls(), (std::vector<std::string>{line("mstop", "web"), line("stop", "web"), line("stop", "lh")}));
}

TEST_F(RgmTest, KilledHalfWayThroughAStartItFinishesTheStartWhenItComesBack)
{
    start_zrgmd();
    hang("start", "web", true);
    int64_t id = ask("ONLINE", "rg1");
    ASSERT_NE(id, 0);
    ASSERT_TRUE(wait_calls(3));
    EXPECT_EQ(calls().back(), line("start", "web"));
    stop_zrgmd(SIGKILL);
    EXPECT_EQ(rg_state(), "PENDING_ONLINE");
    EXPECT_EQ(r_state("web"), "STARTING");
    hang("start", "web", false); // the orphaned START ends
    clear_calls();
    start_zrgmd();
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 20000)) << rg_state();
    // What the interrupted start left is stopped before the start runs again.
    EXPECT_EQ(calls(), (std::vector<std::string>{line("stop", "web"), line("validate", "web"), line("start", "web"),
                                                 line("mstart", "web")}));
    EXPECT_EQ(ended(id), "done");
    EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 was left PENDING_ONLINE on node " + host + ": carrying on"));
}

// The node fences itself while a group comes online here (the lease of its
// presence revoked while the address's START runs): the fence ends that
// START, and nothing of the work begun before it goes on, even though the
// node rejoins at once on a new lease: no START runs, no state of it is
// recorded over the rejoin's (the group offline here), and the request
// fails. The group comes online again only as the rejoin brings it back,
// once the node kept its presence for a lease time.
TEST_F(RgmTest, NoStartRunsAfterTheNodeFencedItselfInTheMiddleOfAnOnline)
{
    zr::StoreConfig cfg;
    std::string why;
    ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
    if (cfg.backend != "etcd")
        GTEST_SKIP() << "nodes fence themselves on the etcd store only";
    std::unique_ptr<zr::Kv> etcd;
    ASSERT_EQ(zr::open_etcd_kv(cfg, etcd, why), 0) << why;
    start_zrgmd();
    hang("start", "lh", true);
    int64_t id = ask("ONLINE", "rg1");
    ASSERT_NE(id, 0);
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(calls().back(), line("start", "lh"));
    std::vector<zr::KvItem> presence;
    int64_t rev = 0;
    ASSERT_EQ(etcd->range(cfg.prefix + "rgm/" + zr::kv_escape(host), "", 0, presence, rev), 0) << etcd->last_error();
    ASSERT_EQ(presence.size(), 1u);
    ASSERT_EQ(etcd->lease_revoke(presence[0].lease), 0) << etcd->last_error();
    const std::string fence = "node " + host + " found the lease of its presence in the cluster store ended: fencing "
                              "itself before another node may take its groups over";
    ASSERT_TRUE(zrtest::wait_until([&] { return logged_starting(LOG_ERR, fence); }, 20000)) << "no fence";
    hang("start", "lh", false);
    // (A waiter that saw the presence gone took the request for one no zrgmd carries out.)
    EXPECT_TRUE(zrtest::wait_until([&] { return logged(LOG_INFO, "request " + std::to_string(id) + ": failed"); },
                                   20000));
    EXPECT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 30000)) << rg_state();
    // In this order: the fence, the START it ended, the state not
    // recorded, the rejoin's online, and only then a START of the web
    // server.
    const std::string since = " on node " + host + " is not recorded: node " + host + " fenced itself since this work began";
    std::vector<std::string> steps = {fence,
                                      "a method of resource lh is ended (process group ",
                                      "START of resource lh failed: killed by signal 9",
                                      "the state of resource lh" + since,
                                      "resource group rg1 is held by no other node: it comes online on node " + host +
                                          " again",
                                      "running START of resource web: "};
    size_t at = 0;
    for (const auto &r : root->syslog()) {
        if (r.ident != "zrgmd")
            continue;
        if (at < steps.size() && r.message.rfind(steps[at], 0) == 0) {
            ++at;
        } else if (at < 5) {
            EXPECT_NE(r.message.rfind("running START of resource web", 0), 0u) << "a START ran after the fence";
        }
    }
    EXPECT_EQ(at, steps.size()) << "missing: " << (at < steps.size() ? steps[at] : "");
}

// zrgmd killed -9 while a STOP hangs in the middle of an offline: the STOP
// it left runs on, and the next zrgmd ends it (it would hang for ever)
// before it carries the offline through.
TEST_F(RgmTest, KilledHalfWayThroughAnOfflineItEndsTheLeftStopAndFinishesTheOffline)
{
    start_zrgmd();
    must("online rg1");
    clear_calls();
    hang("stop", "web", true);
    int64_t id = ask("OFFLINE", "rg1");
    ASSERT_NE(id, 0);
    ASSERT_TRUE(wait_calls(2));
    EXPECT_EQ(calls().back(), line("stop", "web"));
    // The STOP may log its call before zrgmd has recorded it.
    pid_t left = 0;
    ASSERT_TRUE(zrtest::wait_until(
        [&] {
            left = static_cast<pid_t>(std::atoi(read_file(root->rooted("/var/cluster/run/methods/web.run")).c_str()));
            return left > 0;
        },
        10000));
    stop_zrgmd(SIGKILL);
    EXPECT_EQ(kill(left, 0), 0) << "the STOP outlives its zrgmd";
    EXPECT_EQ(rg_state(), "PENDING_OFFLINE");
    start_zrgmd();
    EXPECT_TRUE(zrtest::wait_until([&] { return kill(left, 0) != 0; }, 10000)) << "the left STOP still runs";
    EXPECT_TRUE(logged(LOG_NOTICE, "a method of resource web still runs from the zrgmd before this one (process group " +
                                       std::to_string(left) + "): ended"));
    hang("stop", "web", false);
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state() == "OFFLINE"; }, 20000)) << rg_state();
    EXPECT_EQ(r_state("web"), "OFFLINE");
    EXPECT_EQ(r_state("lh"), "OFFLINE");
    EXPECT_EQ(ended(id), "done");
}

// A method gets its standard streams and nothing else of zrgmd's: no store
// connection, lock, socket or pipe of zrgmd's outlives zrgmd in a method
// (or in what the method leaves running) or is held open by it.
TEST_F(RgmTest, AMethodInheritsNoDescriptorOfZrgmd)
{
    start_zrgmd();
    hang("start", "web", true);
    int64_t id = ask("ONLINE", "rg1");
    ASSERT_NE(id, 0);
    // The START's record (the VALIDATE before it had one too).
    pid_t method = 0;
    ASSERT_TRUE(zrtest::wait_until(
        [&] {
            method = static_cast<pid_t>(std::atoi(read_file(root->rooted("/var/cluster/run/methods/web.run")).c_str()));
            std::string cmdline = read_file("/proc/" + std::to_string(method) + "/cmdline");
            return method > 0 && cmdline.find(std::string("/start\0-R\0web", 13)) != std::string::npos;
        },
        20000));
    std::string fds = "/proc/" + std::to_string(method) + "/fd";
    std::string script = std::filesystem::canonical(root->rooted("/opt/zt/bin/m")).string();
    // The descriptors that are not the method's own three streams (standard
    // input on /dev/null, output and error into zrgmd's pipe) nor its
    // script. The shell opens some for a moment (a command substitution's
    // pipe, a redirection's saved stream): what zrgmd passed on stays.
    auto unexpected = [&] {
        std::string list;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
            int fd = std::atoi(e.path().filename().c_str());
            std::error_code gone;
            std::string target = std::filesystem::read_symlink(e.path(), gone).string();
            bool own = (fd == 0 && target == "/dev/null") || ((fd == 1 || fd == 2) && target.rfind("pipe:", 0) == 0) ||
                       target == script;
            if (!own)
                list += std::to_string(fd) + " -> " + target + "\n";
        }
        return ec ? fds + ": " + ec.message() : list;
    };
    std::string left;
    EXPECT_TRUE(zrtest::wait_until([&] { return (left = unexpected()).empty(); }, 10000))
        << "descriptors of the method (pid " << method << ") besides its own:\n" << left;
    hang("start", "web", false);
    EXPECT_EQ(ended(id), "done");
}

// The store's pages overwritten while a group comes online: the zrgmd that
// runs says at LOG_ERR that the store is malformed, and neither a new zrgmd
// nor zrctl node start starts on it.
TEST_F(RgmTest, AMalformedStoreIsReportedAndNothingStartsOnIt)
{
    if (!zrtest::etcd_fixture_dir().empty())
        GTEST_SKIP() << "a malformed file is a fault of the SQLite store";
    start_zrgmd();
    hang("start", "web", true);
    ASSERT_NE(ask("ONLINE", "rg1"), 0);
    ASSERT_TRUE(wait_calls(3));
    std::string db = root->rooted("/var/cluster/zr/cluster.db");
    {
        struct stat st {};
        ASSERT_EQ(stat(db.c_str(), &st), 0);
        ASSERT_GT(st.st_size, 4096);
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f << std::string(static_cast<size_t>(st.st_size) - 4096, 'Z');
    }
    hang("start", "web", false);
    std::string malformed = "the cluster store " + db + " is malformed: ";
    EXPECT_TRUE(zrtest::wait_until([&] { return logged_starting(LOG_ERR, malformed); }, 30000))
        << "the running zrgmd said nothing";
    stop_zrgmd(SIGKILL);

    RunResult again = root->run({root->rooted("/usr/cluster/bin/zrgmd"), "-f"}, "", 20);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("zrgmd: " + malformed, 0), 0u) << again.err;
    RunResult node = zrctl("node start");
    EXPECT_EQ(node.status, 1);
    EXPECT_EQ(node.out, "");
    EXPECT_EQ(node.err.rfind("zrctl: " + malformed, 0), 0u) << node.err;
    EXPECT_NE(node.err.find(": the node is not started\n"), std::string::npos) << node.err;
}

// The store's folder on a small tmpfs of this test's own mount namespace
// (the store moved there), so that the test can fill the disk.
class SmallDisk {
public:
    // Empty why: mounted.
    SmallDisk(const std::string &dir, std::string &why) : dir_(dir)
    {
        if (geteuid() != 0) {
            why = "filling a disk needs root (a tmpfs of the test's own)";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no mount namespace of the test's own: ") + strerror(errno);
            return;
        }
        std::string keep = dir + ".keep";
        if (rename(dir.c_str(), keep.c_str()) != 0 || mkdir(dir.c_str(), 0700) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
            why = std::string("cannot mount a tmpfs: ") + strerror(errno);
            return;
        }
        mounted_ = true;
        for (const char *f : {"/cluster.db", "/cluster.db-wal", "/cluster.db-shm"}) {
            std::ifstream in(keep + f, std::ios::binary);
            if (in)
                std::ofstream(dir + f, std::ios::binary) << in.rdbuf();
        }
        chmod((dir + "/cluster.db").c_str(), 0600);
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    // Fills what is left of it; empty() frees it again.
    void fill()
    {
        std::ofstream out(dir_ + "/filler", std::ios::binary);
        std::string block(64 * 1024, 'f');
        for (int i = 0; i < 64 && out.write(block.data(), static_cast<std::streamsize>(block.size())); ++i)
            out.flush();
    }
    void empty() { unlink((dir_ + "/filler").c_str()); }

private:
    std::string dir_;
    bool mounted_ = false;
};

// The disk full while a group comes online: zrgmd cannot record what it
// did (logged), zrctl says that its zrgmd no longer renews its presence
// (not that it went down), and once there is room again every state and
// the request are recorded without an operator.
TEST_F(RgmTest, ADiskFullInTheMiddleOfAnOnlineLeavesNothingHalfWritten)
{
    if (!zrtest::etcd_fixture_dir().empty())
        GTEST_SKIP() << "the disk of a SQLite store";
    std::string why;
    SmallDisk disk(root->rooted("/var/cluster/zr"), why);
    if (!why.empty())
        GTEST_SKIP() << why;
    start_zrgmd();
    hang("start", "web", true);
    RunResult on;
    std::thread asker([&] { on = zrctl("online rg1"); });
    ASSERT_TRUE(wait_calls(3));
    disk.fill();
    hang("start", "web", false);
    asker.join();
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.err, "zrctl: the resource group manager of node " + host +
                          " runs but no longer renews its presence in the cluster store (the system log says why)\n");
    EXPECT_TRUE(logged_starting(LOG_ERR, "cannot renew the presence of node " + host + ": "));
    EXPECT_TRUE(logged_starting(LOG_ERR, "cannot record the state of resource web in the cluster store: "));
    disk.empty();
    EXPECT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 20000)) << rg_state();
    EXPECT_EQ(r_state("web"), "ONLINE");
    EXPECT_EQ(r_state("lh"), "ONLINE");
    EXPECT_TRUE(logged_starting(LOG_NOTICE, "the state of resource web on node " + host + " is recorded after all: "));
    EXPECT_TRUE(zrtest::wait_until(
        [&] { return zrctl("events").out.find(" resource group rg1: request 1: ONLINE done\n") != std::string::npos; },
        20000))
        << zrctl("events").out;
    // It serves the next request as ever.
    must("offline rg1");
    EXPECT_EQ(rg_state(), "OFFLINE");
}

// Each method killed -9 in the middle of an online or an offline: the
// request ends at once, the states say what failed, and the group goes
// offline (and online) again as ever.
TEST_F(RgmTest, EachMethodKilledMidRunEndsItsRequestWithStatesThatSayWhatFailed)
{
    start_zrgmd();
    struct Case {
        const char *prog, *method;
        bool offline; // killed during the offline, else during the online
        const char *r_state, *rg_state;
    } cases[] = {
        {"validate", "VALIDATE", false, "START_FAILED", "ONLINE_FAULTED"},
        {"start", "START", false, "START_FAILED", "ONLINE_FAULTED"},
        {"mstart", "MONITOR_START", false, "MONITOR_FAILED", "ONLINE_FAULTED"},
        {"mstop", "MONITOR_STOP", true, "STOP_FAILED", "ERROR_STOP_FAILED"},
        {"stop", "STOP", true, "STOP_FAILED", "ERROR_STOP_FAILED"},
    };
    std::string record = root->rooted("/var/cluster/run/methods/web.run");
    for (const auto &c : cases) {
        if (c.offline)
            must("online rg1");
        clear_calls();
        hang(c.prog, "web", true);
        RunResult r;
        std::thread asker([&] { r = zrctl(c.offline ? "offline rg1" : "online rg1"); });
        std::string call = std::string(c.prog) + " -R web ";
        // The method may log its call before zrgmd has written its run record.
        pid_t pid = 0;
        bool runs = zrtest::wait_until(
            [&] {
                if (calls().empty() || calls().back().rfind(call, 0) != 0)
                    return false;
                pid = static_cast<pid_t>(std::atoi(read_file(record).c_str()));
                return pid > 0;
            },
            20000);
        if (runs && pid > 0)
            kill(pid, SIGKILL);
        asker.join();
        hang(c.prog, "web", false);
        ASSERT_TRUE(runs && pid > 0) << c.prog;
        EXPECT_EQ(r.status, 1) << c.prog;
        EXPECT_EQ(r_state("web"), c.r_state) << c.prog;
        EXPECT_EQ(rg_state(), c.rg_state) << c.prog;
        EXPECT_TRUE(logged(LOG_ERR, std::string(c.method) + " of resource web failed: killed by signal 9 (Killed)"))
            << c.prog;
        EXPECT_TRUE(zrtest::wait_until([&] { return kill(pid, 0) != 0; }, 5000)) << c.prog;
        EXPECT_NE(access(record.c_str(), F_OK), 0) << c.prog << ": the run record is left";
        must("offline rg1");
        EXPECT_EQ(rg_state(), "OFFLINE") << c.prog;
    }
    must("online rg1");
    EXPECT_EQ(rg_state(), "ONLINE");
}

TEST_F(RgmTest, OneZrgmdPerNodeAndTermEndsItCleanly)
{
    start_zrgmd();
    RunResult second = root->run({root->rooted("/usr/cluster/bin/zrgmd"), "-f"}, "", 20);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "zrgmd: a zrgmd runs already for node " + host + " (pid " + std::to_string(zrgmd) + ")\n");
    pid_t pid = zrgmd;
    // ZRGMD, then PMFD (none runs here).
    EXPECT_NE(zrctl("status").out.find("up (pid " + std::to_string(pid) + ")  down\n"), std::string::npos)
        << zrctl("status").out;
    EXPECT_EQ(stop_zrgmd(SIGTERM), 0);
    EXPECT_NE(zrctl("status").out.find("  down   down\n"), std::string::npos) << zrctl("status").out;
    EXPECT_TRUE(logged(LOG_NOTICE, "zrgmd starts on node " + host + " (pid " + std::to_string(pid) + ")"));
    EXPECT_TRUE(logged(LOG_NOTICE, "zrgmd ends on node " + host));
    RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.err, "zrctl: no node of resource group rg1 runs a resource group manager (zrctl node start starts "
                      "one)\n");
}

TEST(RgmStart, ANodeOutsideTheClusterRunsNoZrgmd)
{
    PrivateRoot root({{"elsewhere", 1}});
    RunResult r = root.run({root.rooted("/usr/cluster/bin/zrgmd"), "-f"}, "", 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zrgmd: node " + zrtest::hostname() + " is not a member of the cluster\n");
    RunResult bad = root.run({root.rooted("/usr/cluster/bin/zrgmd"), "-x"}, "", 20);
    EXPECT_EQ(bad.status, 2);
}

} // namespace

} // namespace rgmtest
