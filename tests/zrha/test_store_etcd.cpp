// The store's settings, and the etcd store when it cannot serve: members
// that are not there, a peer that is not etcd, members killed during
// changes. Each is one line from zrctl, exit 1, and nothing half-written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scripted_server.h"
#include "zr_kv.h"
#include "zr_store_config.h"
#include "zrha.h"
#include "zrtest_etcd.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace zrtest {

namespace {

// Two levels are tested: the settings parser and the etcd client are called in-process, while
// zrctl runs as a child process whose exit status, output and error text are compared. Settings
// reach both through environment variables and a store.conf under ZR_ROOT, so the tests share
// process-wide state that the fixtures set up and clear again. One fixture gives an empty root, a
// second adds three etcd members on top of it, and a third moves an existing cluster between
// stores with export and import. Servers must be running before their endpoints are put in the
// environment, and must end before the directory that holds their data is removed.
std::string zrctl_path() { return std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl"; }

TEST(StoreConfig, ParsesTheSettingsFileAndNamesTheLineOfAMistake)
{
    // The text is parsed under the file name "F", so an expected message starts with "F:" and the
    // number of the faulty line. The endpoint case that begins with an empty line therefore
    // expects "F:2:".
    struct Case {
        const char *text;
        const char *why; // "" when the text is good
    } cases[] = {
        {"", ""},
        {"# only a comment\n\n", ""},
        {"backend = etcd\nendpoints = http://a:2379, https://b:2379/\nprefix = /zr/prod\nlease_ttl = 2\n", ""},
        {"ca_file = /etc/zr/ca.pem # the CA\ncert_file=/etc/zr/c.pem\nkey_file=/etc/zr/k.pem\n", ""},
        {"backend = mysql\n", "F:1: backend must be sqlite or etcd, not \"mysql\""},
        {"\nendpoints = a:2379\n", "F:2: endpoint \"a:2379\" is not an http:// or https:// URL"},
        {"endpoints = ,\n", "F:1: endpoint \"\" is not an http:// or https:// URL"},
        {"prefix = zr\n", "F:1: prefix must start with '/', not \"zr\""},
        {"lease_ttl = 1\n", "F:1: lease_ttl must be a whole number of seconds from 2 to 3600, not \"1\""},
        {"lease_ttl = 3s\n", "F:1: lease_ttl must be a whole number of seconds from 2 to 3600, not \"3s\""},
        {"ca_file = ca.pem\n", "F:1: ca_file must be an absolute path, not \"ca.pem\""},
        {"timeout = 3\n", "F:1: unknown setting \"timeout\""},
        {"backend etcd\n", "F:1: expected \"key = value\""},
    };
    for (const auto &c : cases) {
        // A new config for each case, so that nothing a former text set can carry over.
        zr::StoreConfig cfg;
        std::string why;
        bool ok = zr::parse_store_config(c.text, "F", cfg, why);
        EXPECT_EQ(ok, *c.why == '\0') << c.text;
        if (!ok) {
            EXPECT_EQ(why, c.why) << c.text;
        }
    }
    zr::StoreConfig cfg;
    std::string why;
    ASSERT_TRUE(zr::parse_store_config(cases[2].text, "F", cfg, why));
    EXPECT_EQ(cfg.backend, "etcd");
    EXPECT_EQ(cfg.endpoints, (std::vector<std::string>{"http://a:2379", "https://b:2379"}));
    EXPECT_EQ(cfg.prefix, "/zr/prod/");
    EXPECT_EQ(cfg.lease_ttl, 2);
}

// Sets the environment of the store for one test and takes it back after.
class StoreEnv : public ::testing::Test {
protected:
    // The three store variables are cleared first because they win over store.conf: one left in
    // the caller's shell would silently override what a test writes to the file.
    void SetUp() override
    {
        setenv("ZR_ROOT", dir_.c_str(), 1);
        for (const char *n : {"ZR_STORE", "ZR_ETCD_ENDPOINTS", "ZR_ETCD_PREFIX"})
            unsetenv(n);
    }
    // The variables are unset, not put back to earlier values. A derived fixture must stop
    // whatever still writes below dir_ before it calls this. With the error_code, a failed removal
    // is reported as a test failure instead of being thrown.
    void TearDown() override
    {
        for (const char *n : {"ZR_ROOT", "ZR_STORE", "ZR_ETCD_ENDPOINTS", "ZR_ETCD_PREFIX"})
            unsetenv(n);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        EXPECT_FALSE(ec) << dir_ << ": " << ec.message();
    }
    // Replaces the whole file at each call. The stream is a temporary, closed at the end of its
    // statement, so the text is complete before a zrctl started next reads it. The ASSERT returns
    // from this helper only: the calling test goes on after a failure.
    void write_conf(const std::string &text)
    {
        zrtest::make_dirs(dir_ + "/etc/cluster/zr");
        ASSERT_TRUE(std::filesystem::is_directory(dir_ + "/etc/cluster/zr"));
        std::ofstream(dir_ + "/etc/cluster/zr/store.conf") << text;
    }
    // The arguments go in as separate strings with no shell between, so a value needs no quoting.
    // The settings are not passed here: zrctl finds them in the environment and in store.conf.
    RunResult zrctl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {zrctl_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }
    static RunResult run_command(const std::vector<std::string> &argv) { return zrtest::run(argv, 60000); }
    // Must stay declared before dir_, which is initialised from it: members are initialised in the
    // order of their declaration.
    zrtest::TempDir tmp_{"zrs"};
    std::string dir_ = tmp_.path();
};

TEST_F(StoreEnv, EnvironmentWinsOverTheFile)
{
    write_conf("backend = etcd\nendpoints = http://127.0.0.1:1\nprefix = /file/\nlease_ttl = 7\n");
    zr::StoreConfig cfg;
    std::string why;
    ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
    EXPECT_EQ(cfg.backend, "etcd");
    EXPECT_EQ(cfg.prefix, "/file/");
    EXPECT_EQ(cfg.lease_ttl, 7);
    // From here the file is unchanged and only the environment differs. The second load goes into
    // the same cfg and must replace backend, endpoints and prefix, while lease_ttl, for which no
    // variable is set, stays at the file's 7.
    setenv("ZR_STORE", "sqlite", 1);
    setenv("ZR_ETCD_ENDPOINTS", "http://127.0.0.1:2,http://127.0.0.1:3", 1);
    setenv("ZR_ETCD_PREFIX", "/env", 1);
    ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
    EXPECT_EQ(cfg.backend, "sqlite");
    EXPECT_EQ(cfg.endpoints, (std::vector<std::string>{"http://127.0.0.1:2", "http://127.0.0.1:3"}));
    EXPECT_EQ(cfg.prefix, "/env/");
    EXPECT_EQ(cfg.lease_ttl, 7);
    // A bad value from the environment is reported under the variable's name, where one from the
    // file carries path and line.
    setenv("ZR_STORE", "etc", 1);
    EXPECT_FALSE(zr::load_store_config(cfg, why));
    EXPECT_EQ(why, "ZR_STORE: backend must be sqlite or etcd, not \"etc\"");
    // A mistake in the file stops every command, in one line.
    unsetenv("ZR_STORE");
    // The bad value stands on the second line, hence ":2:" in the message below. The endpoints and
    // prefix are still set in the environment at this point, and they do not make up for a file
    // that fails to parse.
    write_conf("backend = etcd\nlease_ttl = 0\n");
    RunResult res = zrctl({"status"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "zrctl: " + dir_ +
                           "/etc/cluster/zr/store.conf:2: lease_ttl must be a whole number of seconds from 2 to 3600, "
                           "not \"0\"\n");
}

// A peer that answers every request with a web server's 404.
class NotEtcd {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
    // thread starts last because serve() uses fd_. As the socket listens by then, a client may
    // connect as soon as the constructor returns: it waits in the backlog until it is accepted.
    NotEtcd()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread has to be joined before fd_ is closed, or serve() could poll a
    // closed descriptor, or one whose number was given out again. The join takes as long as the
    // turn in progress.
    ~NotEtcd()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    // Serves one connection at a time, on its own thread. A client that connects meanwhile waits
    // in the backlog.
    void serve()
    {
        // Bounded by stop_: each turn waits at most 50 ms.
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string got;
            char buf[4096];
            // Reads up to the blank line that ends the request's header, without looking at its
            // content. There are at most 20 turns of up to 50 ms each, so a client that sends
            // nothing is answered after about a second and cannot hold up the destructor for
            // longer.
            for (int i = 0; i < 20 && got.find("\r\n\r\n") == std::string::npos; ++i) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 50) > 0) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, static_cast<size_t>(n));
                }
            }
            // The body "not found" is the 9 bytes that Content-Length announces, and sizeof answer
            // - 1 leaves the string's closing NUL out of the write.
            const char answer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
            ssize_t n = write(c, answer, sizeof answer - 1);
            (void)n;
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on one thread while serve() reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(StoreEnv, AStoreThatCannotBeReachedIsOneLineAndNothingIsMade)
{
    // Two kinds of failure are set up, a port where the connection fails and a peer that speaks
    // HTTP but not etcd's protocol. With both in the list, the line names the whole list and gives
    // the second endpoint's answer as the reason.
    NotEtcd web;
    int nobody = refused_port();
    std::string down = "http://127.0.0.1:" + std::to_string(nobody);
    std::string other = "http://127.0.0.1:" + std::to_string(web.port());
    struct Case {
        std::string endpoints;
        std::string want; // the line zrctl prints
    } cases[] = {
        {down, "zrctl: cannot reach the cluster store at " + down + ": "},
        {other, "zrctl: cannot reach the cluster store at " + other + ": the answer is not etcd's (HTTP 404)\n"},
        {down + "," + other,
         "zrctl: cannot reach the cluster store at " + down + "," + other + ": the answer is not etcd's (HTTP 404)\n"},
    };
    setenv("ZR_STORE", "etcd", 1);
    for (const auto &c : cases) {
        setenv("ZR_ETCD_ENDPOINTS", c.endpoints.c_str(), 1);
        // A command that makes the cluster, one that only reads and one that changes it: each has
        // to fail in the same way.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"cluster", "create", "c1"},
                                                     {"status"},
                                                     {"group", "create", "rg"}}) {
            RunResult res = zrctl(args);
            EXPECT_EQ(res.status, 1) << c.endpoints << " " << args[0];
            // rfind with position 0 tests for a prefix. The first case needs that, as its text
            // stops before the reason for the failed connection. The newline count below then
            // makes sure that nothing follows the one line.
            EXPECT_EQ(res.err.rfind(c.want, 0), 0u) << res.err;
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
        }
    }
    EXPECT_NE(access((dir_ + "/var").c_str(), F_OK), 0) << "no SQLite file is made";
}

// Members started by the test itself, so that it can kill them.
class EtcdOwn : public StoreEnv {
protected:
    // The base goes first: it clears the ZR_ETCD variables and would wipe the settings made here.
    // The endpoints can only be exported once the members exist.
    void SetUp() override
    {
        StoreEnv::SetUp();
        members = std::make_unique<EtcdMembers>(dir_ + "/etcd", 3);
        setenv("ZR_STORE", "etcd", 1);
        setenv("ZR_ETCD_ENDPOINTS", members->endpoints().c_str(), 1);
        setenv("ZR_ETCD_PREFIX", "/own/", 1);
    }
    // The reverse of SetUp: the members keep their data under dir_, which the base removes.
    void TearDown() override
    {
        members.reset();
        StoreEnv::TearDown();
    }
    std::unique_ptr<EtcdMembers> members;
};

TEST_F(EtcdOwn, AMemberKilledMovesTheClientOnAndQuorumLostRefusesInOneLine)
{
    ASSERT_EQ(zrctl({"cluster", "create", "c1"}).status, 0);
    ASSERT_EQ(zrctl({"node", "add", hostname(), "1"}).status, 0);
    members->kill_member(0); // the endpoint every client tries first
    // When it led, the two left refuse every call until they elect another.
    ASSERT_TRUE(wait_until([&] { return zrctl({"type", "list"}).status == 0; }, 20000));
    RunResult res = zrctl({"group", "create", "rg1", "-p", "Nodelist=" + hostname()});
    EXPECT_EQ(res.status, 0) << res.err;
    RunResult show = zrctl({"group", "show", "rg1"});
    EXPECT_NE(show.out.find("Nodelist=" + hostname()), std::string::npos) << show.out;
    members->kill_member(1); // one of three left: no quorum
    // The name is a new one, so that the refusal can only come from the lost quorum and not from a
    // group that exists already.
    res = zrctl({"group", "create", "rg2"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err.rfind("zrctl: cannot reach the cluster store at " + members->endpoints() + ": ", 0), 0u)
        << res.err;
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
}

TEST_F(EtcdOwn, AMemberKilledDuringChangesLosesNoneThatWasAcknowledged)
{
    std::string host = hostname();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"cluster", "create", "c1"}, {"node", "add", host, "1"},
          {"type", "register", std::string(ZR_SOURCE_DIR) + "/types/ORNX.lhost"}, {"group", "create", "rg"},
          {"resource", "create", "r", "-g", "rg", "-t", "ORNX.lhost", "-x", "HostnameList=127.0.0.1"}}) {
        RunResult res = zrctl(args);
        ASSERT_EQ(res.status, 0) << args[0] << ": " << res.err;
    }
    // Status writes one after the other; the member every client tries first dies half way.
    std::string cmd = std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool status r rg 1 200 2>" + dir_ + "/err";
    // popen, not zrctl(), because the test has to act while the program is still writing: it reads
    // each number as it is printed. Standard error goes to a file, so that it does not mix with
    // the numbers.
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    int last = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        last = atoi(line);
        // 50 of 200, so that changes lie both before and after the member's death.
        if (last == 50)
            members->kill_member(0);
    }
    int st = pclose(p);
    std::string err = read_file(dir_ + "/err");
    if (WEXITSTATUS(st) != 0) // only a change in flight when the member died may fail, and says so
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    else
        EXPECT_EQ(last, 200);
    // The two members left elect a leader, which may take them longer than
    // one read waits for it.
    RunResult show;
    wait_until([&] { return (show = zrctl({"resource", "show", "r"})).status == 0; }, 20000);
    ASSERT_EQ(show.status, 0) << show.err;
    std::string want = "Status_msg@" + host + "=m";
    size_t at = show.out.find(want);
    ASSERT_NE(at, std::string::npos) << show.out;
    // Reads the number behind the "m": "Status_msg@host=m57" gives 57.
    int stored = atoi(show.out.c_str() + at + want.size());
    // Every acknowledged change is there; the one that failed may be too.
    EXPECT_TRUE(stored == last || stored == last + 1) << stored << " after " << last << ": " << err;
}

// Leader elections are not seen: reads and guarded changes made one after
// the other while the leadership moves, and while the leader is killed and
// the two left elect another, all succeed. Once no majority is left, a read
// and a change each fail with ZRHA_ERR_CLUSTER within a bounded time, in
// one line.
TEST_F(EtcdOwn, ALeaderElectionIsNotSeenAndQuorumLossIsToldInBoundedTime)
{
    zr::StoreConfig cfg;
    std::string why;
    ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
    cfg.direct = true;
    std::unique_ptr<zr::Kv> kv;
    ASSERT_EQ(zr::open_etcd_kv(cfg, kv, why), 0) << why;
    const std::string key = "/own/election";
    // over and done are used by both threads and are atomic. failures is a plain vector: only the
    // client thread touches it until join(), after which this thread may read it. The same goes
    // for kv.
    std::atomic<bool> over{false};
    std::atomic<int> done{0};
    std::vector<std::string> failures;
    std::thread client([&] {
        for (int i = 0; !over && i < 100000; ++i) {
            std::vector<zr::KvItem> items;
            int64_t rev = 0;
            // A failed read skips the count at the end of the turn, whereas a failed transaction
            // is still counted. done therefore shows that the loop moves on, and failures shows
            // whether it went well.
            if (kv->range(key, "", 0, items, rev) != 0) {
                failures.push_back("range: " + kv->last_error());
                continue;
            }
            // The write is guarded by what was just read: the key must still be absent, or still
            // be at the revision seen. This thread is the only writer, so a failed comparison
            // means that the key changed behind its back, for instance by a change applied
            // although it was not reported.
            zr::KvCompare cmp{zr::KvCompare::Test::Absent, key, "", 0};
            if (!items.empty())
                cmp = {zr::KvCompare::Test::ModEqual, key, "", items[0].mod_rev};
            bool ok = false;
            if (kv->txn({cmp}, {{zr::KvOp::Type::Put, key, std::to_string(i), 0, ""}}, ok, rev) != 0)
                failures.push_back("txn: " + kv->last_error());
            else if (!ok)
                failures.push_back("txn: its comparison failed, with no other writer");
            ++done;
        }
    });
    // Waits for further turns from the present count on: with done at 37 and more at 10, it
    // returns once done reaches 47. Turns made before the event under test thus do not count.
    auto calls_go_on = [&](int more) {
        int from = done;
        return wait_until([&] { return done >= from + more; }, 60000);
    };
    // Until the join, the checks are EXPECT and not ASSERT: an early return would destroy a thread
    // that is still joinable, and that ends the whole program.
    EXPECT_TRUE(calls_go_on(10));
    // The last move makes member 1 the leader, which is why it is the one killed next.
    for (int m : {1, 2, 1}) { // leadership moved while the calls go on
        EXPECT_TRUE(members->lead(m)) << m;
        EXPECT_TRUE(calls_go_on(10));
    }
    members->kill_member(1); // the leader: the two left elect another
    EXPECT_TRUE(wait_until([&] { return members->leader() >= 0; }, 30000));
    EXPECT_TRUE(calls_go_on(20));
    over = true;
    client.join();
    EXPECT_EQ(failures, std::vector<std::string>{});

    members->kill_member(2); // one of three left: no quorum
    // One clock for both calls: the read and the change together have to fail within the 60
    // seconds.
    auto began = std::chrono::steady_clock::now();
    std::vector<zr::KvItem> items;
    int64_t rev = 0;
    bool ok = false;
    EXPECT_EQ(kv->range(key, "", 0, items, rev), ZRHA_ERR_CLUSTER);
    // Copied before the next call, which may replace the client's last error.
    std::string read_err = kv->last_error();
    EXPECT_EQ(kv->txn({}, {{zr::KvOp::Type::Put, key, "x", 0, ""}}, ok, rev), ZRHA_ERR_CLUSTER);
    std::string change_err = kv->last_error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    for (const std::string &err : {read_err, change_err}) {
        EXPECT_EQ(err.rfind("cannot reach the cluster store at ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

// A member that answered nothing to one client of a process (hung: its
// kernel still takes connections and requests) is passed over by the
// others: a change that cannot be sent again is made on another member,
// where it would otherwise wait out its time-out there and fail as maybe
// applied, and a watch would start on another member. Once the member
// serves again, a new client starts at it again.
TEST_F(EtcdOwn, AMemberOneClientFoundSilentIsPassedOverByTheOthers)
{
    zr::StoreConfig cfg;
    std::string why;
    ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
    cfg.direct = true;
    ASSERT_TRUE(members->lead(1)); // the hung member leads nothing
    ASSERT_EQ(kill(members->pid(0), SIGSTOP), 0); // the first endpoint of every client
    std::unique_ptr<zr::Kv> first, second;
    ASSERT_EQ(zr::open_etcd_kv(cfg, first, why), 0) << why;
    ASSERT_EQ(zr::open_etcd_kv(cfg, second, why), 0) << why;
    std::vector<zr::KvItem> items;
    int64_t rev = 0;
    // This read has to come first: through it one client finds that member 0 does not answer. It
    // must still succeed, on another member.
    EXPECT_EQ(first->range("/own/silent", "", 0, items, rev), 0) << first->last_error();
    // The second client has been asked for nothing yet and still points past the silent member, so
    // what the first one learnt is shared within the process.
    EXPECT_EQ(second->at(), members->endpoint(1));
    bool ok = false;
    EXPECT_EQ(second->txn({}, {{zr::KvOp::Type::Put, "/own/silent", "once", 0, ""}}, ok, rev), 0)
        << second->last_error();
    EXPECT_TRUE(ok);
    EXPECT_EQ(first->range("/own/silent", "", 0, items, rev), 0) << first->last_error();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].value, "once");
    EXPECT_EQ(items[0].create_rev, items[0].mod_rev); // written once

    ASSERT_EQ(kill(members->pid(0), SIGCONT), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            // A new client at each poll, since the question is where a client starts, not whether
            // an old one returns.
            std::unique_ptr<zr::Kv> fresh;
            return zr::open_etcd_kv(cfg, fresh, why) == 0 && fresh->at() == members->endpoint(0);
        },
        30000));
}

} // namespace

} // namespace zrtest

namespace zrtest {

namespace {

// A cluster moves from SQLite to etcd and back, whole: the export of each
// is the same document.
class StoreMove : public ::testing::Test {
protected:
    // Gives the export something to lose at each level: two nodes, a group with a node list, a
    // resource with its own properties, and a state that belongs to one node only.
    void SetUp() override
    {
        root = std::make_unique<PrivateRoot>(std::vector<std::pair<std::string, int>>{{hostname(), 1}, {"nodeb", 2}});
        root->register_type("ORNX.lhost");
        for (const std::string &args : std::vector<std::string>{"group create rg -p Nodelist=" + hostname() + ",nodeb",
                                       "resource create r -g rg -t ORNX.lhost -x HostnameList=127.0.0.1 -p Retry_count=4",
                                       "group set rg --force -p RG_state@nodeb=ONLINE"}) {
            RunResult res = root->zrctl(args);
            ASSERT_EQ(res.status, 0) << args << ": " << res.err;
        }
        members = std::make_unique<EtcdMembers>(root->path() + "/etcd", 1);
    }
    // The member's data lies inside the root's directory, so the member ends before the root is
    // removed.
    void TearDown() override
    {
        for (const char *n : {"ZR_STORE", "ZR_ETCD_ENDPOINTS", "ZR_ETCD_PREFIX"})
            unsetenv(n);
        members.reset();
        root.reset();
    }
    // Takes effect for each zrctl started afterwards. The prefix keeps the tests' clusters apart
    // on a member.
    void on_etcd(const std::string &prefix)
    {
        setenv("ZR_STORE", "etcd", 1);
        setenv("ZR_ETCD_ENDPOINTS", members->endpoints().c_str(), 1);
        setenv("ZR_ETCD_PREFIX", prefix.c_str(), 1);
    }
    // The etcd variables stay set: ZR_STORE alone picks the backend.
    void on_sqlite() { setenv("ZR_STORE", "sqlite", 1); }
    // SQLite may keep a write-ahead log and its index beside the database, and neither may be left
    // for a new database of the same name. Results are ignored because a file may well be absent.
    void drop_sqlite_store()
    {
        for (const char *f : {"", "-wal", "-shm"})
            unlink(root->rooted(std::string("/var/cluster/zr/cluster.db") + f).c_str());
    }
    std::string file(const std::string &name) const { return root->path() + "/" + name; }
    std::unique_ptr<PrivateRoot> root;
    std::unique_ptr<EtcdMembers> members;
};

TEST_F(StoreMove, FromSqliteToEtcdAndBackTheClusterStaysWhole)
{
    RunResult res = root->zrctl("store export " + file("a.json"));
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "cluster zrt exported to " + file("a.json") + "\n");
    on_etcd("/moved/");
    res = root->zrctl("store import " + file("a.json"));
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "cluster zrt imported from " + file("a.json") + "\n");
    ASSERT_EQ(root->zrctl("store export " + file("b.json")).status, 0);
    // The files are compared byte for byte, so the export must write its entries in an order that
    // does not depend on the backend.
    EXPECT_EQ(read_file(file("b.json")), read_file(file("a.json")));
    RunResult show = root->zrctl("group show rg");
    EXPECT_NE(show.out.find("RG_state@nodeb=ONLINE"), std::string::npos) << show.out;
    // A store that holds a cluster takes no import.
    res = root->zrctl("store import " + file("a.json"));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "zrctl: a cluster store exists already at " + members->endpoints() + " under /moved/\n");
    on_sqlite();
    // The old database has to go first, since an import refuses a store that holds a cluster.
    drop_sqlite_store();
    ASSERT_EQ(root->zrctl("store import " + file("b.json")).status, 0);
    ASSERT_EQ(root->zrctl("store export " + file("c.json")).status, 0);
    EXPECT_EQ(read_file(file("c.json")), read_file(file("a.json")));
}

TEST_F(StoreMove, ABadFileIsOneLineAndNothingIsImported)
{
    ASSERT_EQ(root->zrctl("store export " + file("a.json")).status, 0);
    std::string good = read_file(file("a.json"));
    std::string orphan = good;
    size_t at = orphan.find("\"group\": \"rg\"");
    ASSERT_NE(at, std::string::npos) << good;
    // The 13 characters replaced are the whole text "group": "rg" with its quotes, colon and
    // blank. The document stays valid JSON, and only the resource's reference points nowhere.
    orphan.replace(at, 13, "\"group\": \"rx\"");
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {"not json", "bad.json is not a store export: not a JSON document"},
        {"{\"format\": \"other/1\"}", "bad.json is not a store export: its format is not zrcluster-store/1"},
        {"{\"format\": \"zrcluster-store/1\", \"cluster\": \"c\"}", "bad.json is not a store export: "},
        {orphan, "resource r is in group rx, which the file does not hold"},
    };
    for (const auto &c : cases) {
        std::ofstream(file("bad.json")) << c.text;
        // Each bad file is tried on both backends. The SQLite store made in SetUp has to be
        // dropped first, while nothing ever gets stored under /bad/, as each import there fails.
        for (bool etcd : {true, false}) {
            if (etcd) {
                on_etcd("/bad/");
            } else {
                on_sqlite();
                drop_sqlite_store();
            }
            RunResult res = root->zrctl("store import " + file("bad.json"));
            EXPECT_EQ(res.status, 1) << c.text;
            // A reason that starts with "b" begins with the file's name and is expected with its
            // full path. The one about the resource stands directly after "zrctl: ".
            std::string want = c.why[0] == 'b' ? "zrctl: " + file(c.why) : "zrctl: " + c.why;
            EXPECT_EQ(res.err.rfind(want, 0), 0u) << res.err;
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
            RunResult st = root->zrctl("status");
            EXPECT_EQ(st.status, 1) << "nothing was imported: " << st.out;
            EXPECT_NE(st.err.find("no cluster store at "), std::string::npos) << st.err;
        }
    }
}

TEST_F(StoreMove, AClusterOfMoreKeysThanOneEtcdTransactionTakesMovesWhole)
{
    // g0 to g79 and rg make 81 groups. With one key for the group and one for its Nodelist that is
    // 162, over etcd's default limit of 128 operations in a transaction, so the import cannot be a
    // single one.
    for (int i = 0; i < 80; ++i) // with their Nodelist values: well past 128 keys
        ASSERT_EQ(root->zrctl("group create g" + std::to_string(i) + " -p Nodelist=nodeb").status, 0);
    ASSERT_EQ(root->zrctl("store export " + file("a.json")).status, 0);
    on_etcd("/big/");
    RunResult res = root->zrctl("store import " + file("a.json"));
    ASSERT_EQ(res.status, 0) << res.err;
    ASSERT_EQ(root->zrctl("store export " + file("b.json")).status, 0);
    EXPECT_EQ(read_file(file("b.json")), read_file(file("a.json")));
}

} // namespace

} // namespace zrtest

namespace zrtest {

namespace {

// Members that want TLS with client certificates: a client with the wrong
// certificate, or none, or that does not trust the members, is refused in
// one line and changes nothing.
TEST_F(StoreEnv, AWrongCertificateIsOneLineAndChangesNothing)
{
    std::string pki = dir_ + "/pki";
    ASSERT_EQ(mkdir(pki.c_str(), 0700), 0);
    // Two authorities: "ca" signs the member and the good client, "other" signs the stranger. Each
    // must exist before the certificates it signs.
    make_ca(pki, "ca");
    make_ca(pki, "other");
    make_cert(pki, "ca", "member", true);
    make_cert(pki, "ca", "client", false);
    make_cert(pki, "other", "stranger", false);
    EtcdTls tls{pki + "/ca.pem", pki + "/member.pem", pki + "/member-key.pem"};
    // A local of the test, so the member has ended by the time TearDown removes the directory its
    // data is in.
    EtcdMembers members(dir_ + "/etcd", 1, &tls);
    std::string url = members.endpoint(0);
    struct Case {
        std::string conf; // TLS lines of store.conf
        bool works;
    } cases[] = {
        {"ca_file = " + pki + "/ca.pem\ncert_file = " + pki + "/stranger.pem\nkey_file = " + pki + "/stranger-key.pem\n",
         false},
        {"ca_file = " + pki + "/ca.pem\n", false},
        {"ca_file = " + pki + "/other.pem\ncert_file = " + pki + "/client.pem\nkey_file = " + pki + "/client-key.pem\n",
         false},
        {"ca_file = " + pki + "/ca.pem\ncert_file = " + pki + "/client.pem\nkey_file = " + pki + "/client-key.pem\n",
         true},
    };
    // The case that works must stay last. Its create would be refused if one of the earlier
    // attempts had made the cluster, so its success also shows that those left nothing behind.
    for (const auto &c : cases) {
        write_conf("backend = etcd\nendpoints = " + url + "\n" + c.conf);
        RunResult res = zrctl({"cluster", "create", "c1"});
        if (c.works) {
            EXPECT_EQ(res.status, 0) << c.conf << res.err;
            continue;
        }
        EXPECT_EQ(res.status, 1) << c.conf;
        EXPECT_EQ(res.err.rfind("zrctl: cannot reach the cluster store at " + url + ": ", 0), 0u) << res.err;
        EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    }
    // Only the last one made the cluster, and it holds nothing else.
    RunResult st = zrctl({"store", "export", dir_ + "/c.json"});
    // The export runs with the store.conf of the last case, the one whose certificate is accepted.
    ASSERT_EQ(st.status, 0) << st.err;
    std::string doc = read_file(dir_ + "/c.json");
    EXPECT_NE(doc.find("\"cluster\": \"c1\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"nodes\": []"), std::string::npos) << doc;
    EXPECT_NE(access((dir_ + "/var").c_str(), F_OK), 0) << "no SQLite file is made";
}

} // namespace

} // namespace zrtest
