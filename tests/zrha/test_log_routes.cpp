// Where the platform's programs' log lines go, as the system log is found:
// journald's socket (structured fields), else /dev/log (the C library's
// syslog, untouched), else ROOT/var/cluster/log/messages.log instead of the
// console; and pmfd's own file whatever the log does, rotated by size.
// The programs run here without the test's syslog capture.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zrtest_root.h"
#include "zrtest_util.h"

namespace zrtest {
namespace {

std::string probe() { return std::string(ZR_BUILD_DIR) + "/tests/zrha/log_probe"; }

// Each test gets a root of its own, and the programs see only the environment that plain() builds.
// A test picks the log's route by the socket paths it passes: one where nothing exists rules that
// route out.
class LogRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::make_unique<PrivateRoot>();
        logdir = root->rooted("/var/cluster/log");
    }
    // Starts argv with ZR_ROOT and the given settings only (no preload),
    // its output into files of the root.
    pid_t start_plain(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        int out = open((root->path() + "/plain.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open((root->path() + "/plain.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = spawn(argv, plain(env, out, err));
        // Only this process's copies are closed; the program, which may run on as a daemon, keeps
        // writing to its own.
        close(out);
        close(err);
        return pid;
    }
    // Runs argv to its end and hands back its status and output, where start_plain returns at once
    // with the pid of a program that the caller must stop and reap.
    RunResult run_plain(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        return run(argv, 60000, "", plain(env));
    }
    Spawn plain(const std::vector<std::string> &env, int out = kInherit, int err = kInherit) const
    {
        Spawn how;
        how.out = out;
        how.err = err;
        how.env = {"ZR_ROOT=" + root->path(), "PATH=/usr/bin:/bin"};
        how.env.insert(how.env.end(), env.begin(), env.end());
        // Nothing is inherited from the test's own environment; a preload set there would
        // otherwise capture the lines before they take the route under test.
        how.env_only = true;
        return how;
    }
    std::unique_ptr<PrivateRoot> root;
    std::string logdir;
};

TEST_F(LogRoutes, WithoutALogSocketTheLinesLandInTheClustersLogFile)
{
    // The first argument is the identity to log under, and each one after it is a message, so this
    // run logs two lines. Neither socket path exists, which leaves the file as the only route.
    RunResult r = run_plain({probe(), "ZR[ORNX.cvn,web-rg,web,cvn_probe]", "Service daemon not running.", "two"},
                            {"ZR_LOG_SOCKET=" + root->path() + "/no-dev-log", "ZR_JOURNAL_SOCKET=" + root->path() + "/none"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string text = read_file(logdir + "/messages.log");
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        EXPECT_TRUE(starts_with_time(l)) << l;
        // The time takes 23 characters and a space, as in "2000-01-01 00:00:00.000 ", so the
        // node's name starts at 24. The next space ends the name, and rest begins with the
        // identity.
        std::string rest = l.size() > 24 ? l.substr(l.find(' ', 24) + 1) : "";
        std::string id = "ZR[ORNX.cvn,web-rg,web,cvn_probe][";
        EXPECT_EQ(rest.compare(0, id.size(), id), 0) << l;
        // The pid in brackets varies and is skipped: the first "] " is the one that closes it, as
        // the identity's own "]" is followed by "[".
        std::string tail = rest.substr(rest.find("] ") + 2);
        EXPECT_TRUE(tail == "err: Service daemon not running." || tail == "err: two") << l;
        ++n;
    }
    // Also catches an empty file, for which the loop above checks nothing.
    EXPECT_EQ(n, 2) << text;
}

TEST_F(LogRoutes, UnderJournaldEachLineCarriesTheResourceGroupMethodAndNode)
{
    std::string path = root->path() + "/journal.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    // The test plays journald. The socket has to be bound before the program runs; the datagram
    // then waits in its queue, so no thread need be reading meanwhile.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    RunResult r = run_plain({probe(), "ZR[ORNX.cvn,web-rg,web,cvn_probe]", "line one\nline two"},
                            {"ZR_JOURNAL_SOCKET=" + path});
    EXPECT_EQ(r.status, 0);
    char buf[8192];
    // The program has ended, so its record is already queued. MSG_DONTWAIT turns a record that was
    // never sent into a failure instead of a hang. One call takes one datagram, here the whole
    // record.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    close(fd);
    ASSERT_GT(n, 0);
    std::string d(buf, static_cast<size_t>(n));
    // A multi-line value goes as KEY, newline, its length (64 bits, little endian), the value.
    std::string msg = "MESSAGE\n" + std::string("\x11\0\0\0\0\0\0\0", 8) + "line one\nline two\n";
    // The length 0x11 is 17: eight characters, a newline and eight more. The message must come
    // first, at offset 0, because the parsing below starts right behind it.
    EXPECT_EQ(d.find(msg), 0u) << d;
    std::map<std::string, std::string> f;
    std::istringstream in(d.substr(msg.size()));
    std::string l;
    // The other fields are single lines of KEY=value, split at the first '=', so a value may
    // itself contain one.
    while (std::getline(in, l))
        f[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
    // Syslog's number for err, the level that the file route writes out as "err:"; the 23 below is
    // its facility local7.
    EXPECT_EQ(f["PRIORITY"], "3");
    EXPECT_EQ(f["SYSLOG_FACILITY"], "23");
    EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "ZR[ORNX.cvn,web-rg,web,cvn_probe]");
    EXPECT_FALSE(f["SYSLOG_PID"].empty());
    // The four names between the brackets of the identity, separated by commas, come back as type,
    // group, resource and method in that order.
    EXPECT_EQ(f["ZR_TYPE"], "ORNX.cvn");
    EXPECT_EQ(f["ZR_GROUP"], "web-rg");
    EXPECT_EQ(f["ZR_RESOURCE"], "web");
    EXPECT_EQ(f["ZR_METHOD"], "cvn_probe");
    EXPECT_EQ(f["ZR_NODE"], hostname());
    EXPECT_EQ(read_file(logdir + "/messages.log"), "") << "journald has it";
}

TEST_F(LogRoutes, PmfdKeepsItsOwnLogRotatedBySize)
{
    std::string pmfd = root->rooted("/usr/cluster/bin/pmfd"), pmfadm = root->rooted("/usr/cluster/bin/pmfadm");
    // A limit of 600 bytes makes a few rounds enough to rotate the file. With both sockets absent,
    // a line of pmfd's that went to the system log would show up in messages.log, which is checked
    // below.
    std::vector<std::string> env = {"ZR_LOG_MAX_BYTES=600", "ZR_LOG_SOCKET=" + root->path() + "/none",
                                    "ZR_JOURNAL_SOCKET=" + root->path() + "/none"};
    pid_t daemon = start_plain({pmfd, "-f"}, env);
    // The socket file shows that the daemon is up; a pmfadm run before that could find nobody to
    // talk to.
    ASSERT_TRUE(wait_until([&] { return access(root->rooted("/var/cluster/run/pmfd.sock").c_str(), F_OK) == 0; },
                           10000));
    for (int i = 0; i < 12; ++i) {
        std::string tag = "t" + std::to_string(i);
        ASSERT_EQ(run_plain({pmfadm, "-c", tag, "/bin/sleep", "60"}, env).status, 0);
        ASSERT_EQ(run_plain({pmfadm, "-s", tag, "-w", "5", "KILL"}, env).status, 0);
    }
    // Joined from the oldest to the newest, so that the last tag's line is found whichever file
    // the rotation left it in.
    std::string all = read_file(logdir + "/pmfd.log.2") + read_file(logdir + "/pmfd.log.1") +
                      read_file(logdir + "/pmfd.log");
    EXPECT_NE(all.find(" pmfd["), std::string::npos) << all;
    EXPECT_NE(all.find("tag <t11>: registered: /bin/sleep 60"), std::string::npos) << all;
    EXPECT_EQ(access((logdir + "/pmfd.log.3").c_str(), F_OK), -1) << "two old files are kept";
    // The limit is not exact: the file may run up to 200 bytes over it, 800 in all.
    EXPECT_LE(read_file(logdir + "/pmfd.log").size(), 600u + 200u);
    EXPECT_EQ(read_file(logdir + "/messages.log").find("pmfd"), std::string::npos);
    kill(daemon, SIGTERM);
    int st = 0;
    // Reaps the daemon too. WNOHANG keeps the wait bounded, so a daemon that ignores SIGTERM fails
    // the test instead of blocking it.
    EXPECT_TRUE(wait_until([&] { return waitpid(daemon, &st, WNOHANG) == daemon; }, 10000));
}

TEST_F(LogRoutes, ZrctlLogShowsTheLinesOfOneObjectFromTheClustersFiles)
{
    std::string reg = root->path() + "/t.reg";
    std::ofstream(reg) << "type T.x\nrt RT_basedir string /bin\n";
    // The order matters: the type has to be registered before a resource of it is created, and
    // each group before its resource.
    root->register_type(reg);
    for (const char *cmd : {"group create rg1", "resource create r1 -g rg1 -t T.x", "group create web-rg",
                            "resource create web -g web-rg -t T.x"})
        ASSERT_EQ(root->zrctl(cmd).status, 0) << cmd;
    std::vector<std::string> env = {"ZR_LOG_SOCKET=" + root->path() + "/none",
                                    "ZR_JOURNAL_SOCKET=" + root->path() + "/none"};
    ASSERT_EQ(run_plain({probe(), "ZR[T.x,rg1,r1,start]", "r1 says one"}, env).status, 0);
    ASSERT_EQ(run_plain({probe(), "ZR[T.x,web-rg,web,start]", "web says one"}, env).status, 0);
    ASSERT_EQ(run_plain({probe(), "ZR[T.x,rg1,r1,stop]", "r1 says two"}, env).status, 0);
    // zrgmd's own lines (its file, as zrgmd writes it).
    std::ofstream(logdir + "/zrgmd.log") << "2000-01-01 00:00:00.000 n zrgmd[1] info: running START of resource r1: x\n"
                                            "2000-01-01 00:00:00.001 n zrgmd[1] info: running START of resource r10: x\n"
                                            "2000-01-01 00:00:00.002 n zrgmd[1] notice: resource group rg1 on node n: "
                                            "OFFLINE -> PENDING_ONLINE\n";
    // The zrgmd lines are dated 2000 and so sort ahead of the probe's, which carry the present
    // time, although they were written last. The r10 line is there because its name begins with
    // r1: a match on part of a name would let it in.
    RunResult r1 = root->zrctl("log r1");
    EXPECT_EQ(r1.status, 0) << r1.err;
    std::vector<std::string> got;
    std::istringstream in(r1.out);
    std::string l;
    while (std::getline(in, l))
        got.push_back(l.substr(l.find(' ', 24) + 1)); // past the time and the node
    ASSERT_EQ(got.size(), 3u) << r1.out; // not r10's, not web's, in time order
    EXPECT_EQ(got[0], "zrgmd[1] info: running START of resource r1: x");
    EXPECT_NE(got[1].find("ZR[T.x,rg1,r1,start]"), std::string::npos);
    EXPECT_NE(got[1].find(" err: r1 says one"), std::string::npos);
    EXPECT_NE(got[2].find(" err: r1 says two"), std::string::npos);
    // A group's log takes in its resources' lines as well: r1's carry rg1 in their identity, while
    // web's carry web-rg.
    RunResult g = root->zrctl("log rg1");
    EXPECT_NE(g.out.find("resource group rg1 on node n"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("r1 says two"), std::string::npos) << g.out;
    EXPECT_EQ(g.out.find("web says"), std::string::npos) << g.out;
    // The count is taken from the end of the merged lines: r1's "two" was logged after web's line.
    RunResult last = root->zrctl("log -n 1");
    EXPECT_NE(last.out.find("r1 says two"), std::string::npos) << last.out;
    EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 1);
    // r2 was never created, and an unknown name is an error with status 1, not an empty log. A
    // malformed count, below, answers 2.
    RunResult none = root->zrctl("log r2");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "zrctl: no resource group or resource r2\n");
    EXPECT_EQ(root->zrctl("log -n many").status, 2);
}

} // namespace
} // namespace zrtest
