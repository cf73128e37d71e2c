// On the etcd store the node's zrgmd serves the store to the node's
// programs: they load no etcd client of their own while it runs, read what
// they and zrgmd wrote, and reach etcd themselves, with the same answers,
// when it does not run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "syslog_capture.h"
#include "zr_kv.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zr_store_kv.h"
#include "zrgmd_fixture.h"
#include "zrgmd_store_view.h"
#include "zrha.h"
#include "zrtest_etcd.h"
#include "zrtest_root.h"

namespace rgmtest {

namespace {

class StoreViewTest : public ZrgmdTest {
protected:
    void SetUp() override
    {
        if (zrtest::etcd_fixture_dir().empty())
            GTEST_SKIP() << "zrgmd serves the store only on etcd";
        host = zrtest::hostname();
        root = std::make_unique<zrtest::PrivateRoot>();
        root->register_type("ORNX.lhost");
        must("group create rg -p Nodelist=" + host);
        must("resource create r -g rg -t ORNX.lhost -x HostnameList=127.0.0.1 -p Retry_count=3");
    }
    void TearDown() override
    {
        stop_zrgmd();
        root.reset();
    }
    std::string tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        zrtest::RunResult res = root->run(argv);
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    }
};

// A program of the root's environment running beside the test, its
// standard output gathered as it comes.
using Follower = zrtest::Background;

TEST_F(StoreViewTest, ProgramsGoThroughZrgmdWhileItRunsAndToEtcdWhenItDoesNot)
{
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 3\netcd-client 1\n");
    start_zrgmd();
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 3\netcd-client 0\n");
    // A change through zrgmd is read back at once, by another program.
    must("resource set r -p Retry_count=7");
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 7\netcd-client 0\n");
    EXPECT_EQ(tool({"status", "r", "rg", "1", "3"}), "1\n2\n3\n");
    EXPECT_EQ(state("resource", "r", "Status_msg"), "m3");
    ASSERT_EQ(stop_zrgmd(), 0);
    EXPECT_EQ(access(root->rooted("/var/cluster/run/zrgmd." + host + ".store.sock").c_str(), F_OK), -1);
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 7\netcd-client 1\n");
}

// A program that keeps reading in one process answers from its last read
// while nothing changed, and still hears of every change: one made through
// zrgmd, one made around it (straight to etcd, heard by zrgmd's watch), and
// one made after zrgmd was killed.
TEST_F(StoreViewTest, ALongLivedProgramHearsOfEveryChangeWhereverItIsMade)
{
    start_zrgmd();
    Follower f({std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool", "follow", "r", "Retry_count", "9"});
    ASSERT_TRUE(zrtest::wait_until([&] { return f.out() == "3\n"; }, 10000)) << f.out();
    must("resource set r -p Retry_count=7");
    ASSERT_TRUE(zrtest::wait_until([&] { return f.out() == "3\n7\n"; }, 10000)) << f.out();
    // With the socket out of its place, zrctl reaches etcd itself.
    std::string sock = root->rooted("/var/cluster/run/zrgmd." + host + ".store.sock");
    ASSERT_EQ(rename(sock.c_str(), (sock + ".aside").c_str()), 0);
    zrtest::RunResult set = zrctl("resource set r -p Retry_count=8");
    ASSERT_EQ(rename((sock + ".aside").c_str(), sock.c_str()), 0);
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_TRUE(zrtest::wait_until([&] { return f.out() == "3\n7\n8\n"; }, 10000)) << f.out();
    ASSERT_EQ(stop_zrgmd(SIGKILL), 128 + SIGKILL);
    must("resource set r -p Retry_count=9");
    EXPECT_EQ(f.wait(30000), 0);
    EXPECT_EQ(f.out(), "3\n7\n8\n9\n");
}

// A zrgmd that is there but answers nothing (stopped) holds zrctl up for a
// bounded time only: zrctl then reads etcd itself, where the node's
// presence has lapsed, and says so.
TEST_F(StoreViewTest, AZrgmdThatAnswersNothingHoldsZrctlUpForABoundedTimeOnly)
{
    start_zrgmd();
    must("group show rg"); // served through zrgmd
    ASSERT_EQ(kill(zrgmd, SIGSTOP), 0);
    // Without a bound on its wait, zrctl would be killed here (status 137).
    zrtest::RunResult on = root->run({std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl", "online", "rg"}, "",
                                     120);
    // Still stopped, or something else resumed it (the answers below then say nothing of zrctl's bound).
    EXPECT_EQ(zrtest::proc_state(zrgmd), 'T') << "zrgmd was resumed while zrctl waited, by another process";
    kill(zrgmd, SIGCONT);
    EXPECT_EQ(on.status, 1) << on.err;
    EXPECT_EQ(on.err, "zrctl: no node of resource group rg runs a resource group manager (zrctl node start starts "
                      "one)\n");
    EXPECT_EQ(on.out, "");
}

// The local ports of pid's established TCP connections to 127.0.0.1:port.
std::set<int> connections_to(pid_t pid, int port)
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // the heading
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        char want[16];
        snprintf(want, sizeof want, ":%04X", port);
        if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == want && inodes.count(inode) != 0)
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

// Over TLS the node's zrgmd reaches its member over one connection, the
// watch's stream and its calls side by side, kept across watch slices,
// while the node's programs change the store through it.
class StoreViewTlsTest : public ZrgmdTest {
protected:
    void TearDown() override
    {
        stop_zrgmd();
        members.reset();
        root.reset();
    }
    std::unique_ptr<zrtest::EtcdMembers> members;
};

TEST_F(StoreViewTlsTest, ZrgmdHoldsOneConnectionToItsMember)
{
    if (!zrtest::etcd_fixture_dir().empty())
        GTEST_SKIP() << "the shared members of this run serve plain HTTP";
    host = zrtest::hostname();
    root = std::make_unique<zrtest::PrivateRoot>();
    std::string pki = root->rooted("/pki");
    ASSERT_EQ(mkdir(pki.c_str(), 0700), 0);
    zrtest::make_ca(pki, "ca");
    zrtest::make_cert(pki, "ca", "member", true);
    zrtest::make_cert(pki, "ca", "client", false);
    zrtest::EtcdTls tls{pki + "/ca.pem", pki + "/member.pem", pki + "/member-key.pem"};
    members = std::make_unique<zrtest::EtcdMembers>(root->rooted("/etcd"), 1, &tls);
    std::string url = members->endpoint(0);
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::filesystem::create_directories(root->rooted("/etc/cluster/zr"));
    std::ofstream conf(root->rooted("/etc/cluster/zr/store.conf"));
    conf << "backend = etcd\nendpoints = " << url << "\nprefix = /tls/\nca_file = " << pki
         << "/ca.pem\ncert_file = " << pki << "/client.pem\nkey_file = " << pki << "/client-key.pem\n";
    conf.close();
    ASSERT_TRUE(conf.good());
    must("cluster create tls");
    must("node add " + host + " 1");
    root->register_type("ORNX.lhost");
    must("group create rg -p Nodelist=" + host);
    must("resource create r -g rg -t ORNX.lhost -x HostnameList=127.0.0.1");
    start_zrgmd();
    ASSERT_TRUE(zrtest::wait_until([&] { return !connections_to(zrgmd, port).empty(); }, 10000));
    // Changes for three watch slices (a second each), every one read back.
    std::set<int> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    std::string tool = std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool";
    for (int i = 1; i <= 1000 && std::chrono::steady_clock::now() < end; ++i) {
        zrtest::RunResult res = root->run({tool, "status", "r", "rg", std::to_string(i), std::to_string(i)});
        ASSERT_EQ(res.status, 0) << res.err;
        ASSERT_EQ(state("resource", "r", "Status_msg"), "m" + std::to_string(i));
        for (int p : connections_to(zrgmd, port))
            seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 1u) << "zrgmd's connections to " << url;
}

// A view of three members of the test's own, as a node's zrgmd keeps it
// (its own member first), and a client of another node (on the third).
class StoreViewMembersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zrtest::etcd_fixture_dir().empty())
            GTEST_SKIP() << "runs once, on members of its own";
        root = std::make_unique<zrtest::PrivateRoot>();
        members = std::make_unique<zrtest::EtcdMembers>(root->rooted("/etcd"), 3);
        cfg.backend = "etcd";
        cfg.prefix = "/view/";
        cfg.direct = true;
        for (int i = 0; i < 3; ++i)
            cfg.endpoints.push_back(members->endpoint(i));
        zr::StoreConfig other = cfg;
        other.endpoints = {members->endpoint(2)}; // never hung nor killed
        std::string why;
        ASSERT_EQ(zr::open_etcd_kv(other, elsewhere, why), 0) << why;
        // The members hung or killed below do not lead: no election comes in between.
        ASSERT_TRUE(members->lead(2));
        ASSERT_EQ(view.start(cfg, "n1", why), 0) << why;
    }
    void TearDown() override
    {
        for (pid_t p : stopped)
            kill(p, SIGCONT);
        view.stop();
        members.reset();
        root.reset();
    }
    // Member i answers nothing (as if cut off) until resume(i).
    void hang(int i)
    {
        stopped.insert(members->pid(i));
        ASSERT_EQ(kill(members->pid(i), SIGSTOP), 0);
    }
    void resume(int i)
    {
        stopped.erase(members->pid(i));
        ASSERT_EQ(kill(members->pid(i), SIGCONT), 0);
    }
    // A change made by the other node; whether the view, with its watch
    // running, serves it within a (generous) while.
    bool seen_after_change(const std::string &value)
    {
        bool ok = false;
        int64_t rev = 0;
        if (elsewhere->txn({}, {{zr::KvOp::Type::Put, "/view/k", value, 0, ""}}, ok, rev) != 0 || !ok) {
            ADD_FAILURE() << "the change " << value << " was not made: " << elsewhere->last_error();
            return false;
        }
        return zrtest::wait_until(
            [&] {
                std::vector<zr::KvItem> items;
                std::string err;
                return view.current() && view.range("/view/k", "", 0, items, rev, err) == 0 && items.size() == 1 &&
                       items[0].value == value;
            },
            30000);
    }
    // The view's log lines at priority since the last clear that start with text.
    std::vector<std::string> logged(int priority, const std::string &text)
    {
        std::vector<std::string> out;
        for (const auto &r : zrtest::syslog_records())
            if (r.priority == priority && r.message.rfind(text, 0) == 0)
                out.push_back(r.message);
        return out;
    }

    std::unique_ptr<zrtest::PrivateRoot> root;
    std::unique_ptr<zrtest::EtcdMembers> members;
    zr::StoreConfig cfg;
    std::unique_ptr<zr::Kv> elsewhere;
    rgm::StoreView view;
    std::set<pid_t> stopped;
};

// The view holds a change made on another node while its member serves,
// when that member hangs (the watch moves on), and once it serves again
// the watch is back on it: a later hang of the member it had moved to
// leaves the view unbroken. A member killed for good never draws the watch
// back.
TEST_F(StoreViewMembersTest, TheWatchFollowsChangesThroughMemberFailuresAndComesBackToTheNodesOwnMember)
{
    const std::string failed = "the watch of the cluster store failed: ";
    const std::string moved = "the watch of the cluster store goes on at ";
    const std::string back = "the watch of the cluster store is back on the node's own member ";
    zrtest::syslog_clear();
    EXPECT_TRUE(seen_after_change("1"));

    // Whether the watch moved off the node's own member (to another, never to it).
    auto moved_off = [&] {
        std::vector<std::string> lines = logged(LOG_NOTICE, moved);
        for (const auto &l : lines)
            if (l == moved + cfg.endpoints[0])
                return false;
        return !lines.empty();
    };
    hang(0);
    EXPECT_TRUE(seen_after_change("2"));
    // The change can be seen through another member before the watch's own
    // asks to the hung one have gone unanswered.
    ASSERT_TRUE(zrtest::wait_until([&] { return !logged(LOG_ERR, failed).empty(); }, 30000));
    EXPECT_EQ(logged(LOG_ERR, failed)[0].rfind(failed + "cannot reach the cluster store at " + cfg.endpoints[0] + ": ", 0),
              0u)
        << logged(LOG_ERR, failed)[0];
    EXPECT_TRUE(zrtest::wait_until(moved_off, 30000));
    EXPECT_EQ(logged(LOG_NOTICE, back), std::vector<std::string>{});

    resume(0);
    // A member that comes back may call an election (etcd 3.4 asks no
    // pre-vote); once the leader is the third again, the watch is back on
    // the node's own member for good.
    ASSERT_TRUE(members->lead(2));
    auto last_move = [&] {
        std::string last;
        for (const auto &r : zrtest::syslog_records())
            if (r.message.rfind(moved, 0) == 0 || r.message.rfind(back, 0) == 0 || r.message.rfind(failed, 0) == 0)
                last = r.message;
        return last;
    };
    EXPECT_TRUE(zrtest::wait_until([&] { return last_move() == back + cfg.endpoints[0]; }, 30000)) << last_move();
    for (const auto &line : logged(LOG_NOTICE, back))
        EXPECT_EQ(line, back + cfg.endpoints[0]);
    EXPECT_TRUE(seen_after_change("3"));
    zrtest::syslog_clear();
    hang(1); // the member the watch had moved to
    EXPECT_TRUE(seen_after_change("4"));
    resume(1);
    EXPECT_EQ(logged(LOG_ERR, failed), std::vector<std::string>{});

    members->kill_member(0);
    EXPECT_TRUE(seen_after_change("5"));
    // Changes for a while longer than the watch takes to come back to a
    // member that serves: each one seen, the watch never back on the dead one.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    for (int i = 6; i < 200 && std::chrono::steady_clock::now() < until; ++i)
        ASSERT_TRUE(seen_after_change(std::to_string(i)));
    EXPECT_TRUE(moved_off());
    EXPECT_EQ(logged(LOG_NOTICE, back), std::vector<std::string>{});
}

} // namespace

// Every change through the view checks the node's own lease: once it is
// gone (etcd ends it when it is not renewed; revoked here behind the
// node's back), neither zrgmd nor a program of the node changes anything,
// and zrgmd's next renewal is told before it takes a new lease; once the
// presence is renewed on the new lease, changes go through again.
TEST_F(StoreViewTest, ChangesOfTheNodeAreRefusedOnceItsLeaseIsGone)
{
    zr::StoreConfig cfg;
    std::string why;
    ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
    cfg.direct = true;
    rgm::StoreView view; // as zrgmd's, in this process
    ASSERT_EQ(view.start(cfg, host, why), 0) << why;
    int lapses = 0;
    view.on_lapse([&] { ++lapses; });
    std::unique_ptr<zr::Store> store;
    ASSERT_EQ(zr::KvStore::open(view.local_kv(), cfg, false, store, why), 0) << why;
    auto beat = [&] { return store->write([&] { return zr::rgm_beat(*store, host, 42, zr::wall_ms()); }); };
    auto set = [&](int st) {
        return store->write([&] { return zr::rgm_set_state(*store, zr::Kind::Group, "rg", host, st); });
    };
    auto state_now = [&] {
        int st = -1;
        store->read([&] { return zr::rgm_state(*store, zr::Kind::Group, "rg", host, st); });
        return st;
    };
    std::unique_ptr<zr::Kv> etcd;
    ASSERT_EQ(zr::open_etcd_kv(cfg, etcd, why), 0) << why;
    std::string key = cfg.prefix + "rgm/" + zr::kv_escape(host);
    auto presence_lease = [&] {
        std::vector<zr::KvItem> items;
        int64_t rev = 0;
        EXPECT_EQ(etcd->range(key, "", 0, items, rev), 0) << etcd->last_error();
        return items.empty() ? int64_t{0} : items[0].lease;
    };

    // Renewals on the same lease and changes between them all go through.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(beat(), 0) << store->last_error();
        ASSERT_EQ(set(i % 2 == 0 ? ZRHA_RGSTATE_ONLINE : ZRHA_RGSTATE_PENDING_ONLINE), 0) << store->last_error();
    }
    ASSERT_EQ(set(ZRHA_RGSTATE_ONLINE), 0) << store->last_error();
    EXPECT_EQ(tool({"status", "r", "rg", "1", "1"}), "1\n"); // a program, through the view
    int64_t first = presence_lease();
    ASSERT_NE(first, 0);

    zrtest::syslog_clear();
    ASSERT_EQ(etcd->lease_revoke(first), 0) << etcd->last_error();
    std::string refused = "the presence of node " + host + " in the cluster store at " + view.where() +
                          " lapsed: no change is made for the node until its zrgmd renews it";
    EXPECT_EQ(set(ZRHA_RGSTATE_PENDING_OFFLINE), ZRHA_ERR_CLUSTER);
    EXPECT_EQ(store->last_error(), refused);
    EXPECT_EQ(set(ZRHA_RGSTATE_OFFLINE), ZRHA_ERR_CLUSTER);
    EXPECT_EQ(state_now(), ZRHA_RGSTATE_ONLINE);
    zrtest::RunResult prog = root->run({std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool", "status", "r", "rg", "2", "2"});
    EXPECT_EQ(prog.status, 1);
    EXPECT_EQ(prog.err, "setstatus answered " + std::to_string(ZRHA_ERR_CLUSTER) + ": " +
                            zrha_strerror(ZRHA_ERR_CLUSTER) + "\n");
    EXPECT_EQ(state("resource", "r", "Status_msg"), "m1");
    int errors = 0;
    for (const auto &r : zrtest::syslog_records())
        errors += r.priority == LOG_ERR && r.message == refused;
    EXPECT_EQ(errors, 1); // once, however many changes it refuses

    // The renewal hears the lease ended, then takes a new one.
    EXPECT_EQ(lapses, 0);
    ASSERT_EQ(beat(), 0) << store->last_error();
    EXPECT_EQ(lapses, 1);
    int64_t second = presence_lease();
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(set(ZRHA_RGSTATE_OFFLINE), 0) << store->last_error();
    EXPECT_EQ(state_now(), ZRHA_RGSTATE_OFFLINE);
    EXPECT_EQ(tool({"status", "r", "rg", "3", "3"}), "3\n");
    ASSERT_EQ(beat(), 0) << store->last_error();
    EXPECT_EQ(lapses, 1);
    store.reset();
    view.stop();
}

} // namespace rgmtest
