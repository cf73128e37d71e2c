// pmfd through faults: no daemon, a second daemon, malformed requests,
// clients that vanish, concurrent requests on one tag, the background start.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "pmf_fixture.h"

namespace {

using pmftest::Root;
using pmftest::wait_until;

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes, ends the sending side, returns what pmfd answered.
std::string talk(const std::string &sock, const std::string &bytes)
{
    int fd = connect_to(sock);
    if (fd < 0)
        return "no connection";
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)n;
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[512];
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

TEST(PmfdFaults, PmfadmWithoutPmfdSaysSoInOneLine)
{
    Root root;
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-q", "t"}, {"-c", "t", "/bin/true"}, {"-s", "t", "-w", "1", "TERM"}, {"-k", "t", "CONT"}}) {
        auto r = root.pmfadm(args);
        EXPECT_EQ(r.status, 3) << args[0];
        EXPECT_EQ(r.err, "pmfadm: pmfd is not running (cannot connect to " + root.path() +
                             "/var/cluster/run/pmfd.sock: No such file or directory)\n")
            << args[0];
    }
}

TEST(PmfdFaults, UsageErrorsExitTwo)
{
    Root root;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-q", "t", "extra"},
        {"-c", "t"},
        {"-k", "t"},
        {"-k", "t", "NOSUCH"},
        {"-s", "t", "TERM", "KILL"},
        {"-q", "t", "-w", "3"},
        {"-s", "t", "-n", "3"},
        {"-c", "t", "-n", "-2", "/bin/true"},
        {"-c", "t", "-w", "x", "/bin/true"},
        {"-q", "a", "-q", "b"},
        {"-c"},
        {"-K", "extra"},
        {"-K", "-q", "t"},
        {"-D"},
        {"-D", "x"},
        {"-D", "-1"},
        {"-D", "1.2345"},
        {"-D", "86400.001"},
        {"-D", "2."},
        {"-D", "2", "-w", "3"},
        {"-D", "2", "-K"},
    };
    for (const auto &args : cases) {
        auto r = root.pmfadm(args);
        std::string shown = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find("Try 'pmfadm --help'."), std::string::npos) << shown;
    }
    auto help = root.pmfadm({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *text : {"-t PERIOD  the window, in minutes,", "-1 unlimited", "Exit status:", "3  pmfd is not"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

TEST(PmfdFaults, SecondPmfdOnTheSameRootIsRefused)
{
    Root root;
    root.start_pmfd();
    auto r = pmftest::run({PMFD_PATH, "-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pmfd: already running for this root (" + root.path() +
                         "/var/cluster/run/pmfd.lock is locked)\n");
    // Without -f the same refusal comes back from the background start.
    r = pmftest::run({PMFD_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(root.pmfadm({"-q", "t"}).status, 1); // the first one still serves
}

TEST(PmfdFaults, BackgroundStartReturnsOnceTheSocketAccepts)
{
    Root root;
    auto r = pmftest::run({PMFD_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(root.pmfadm({"-c", "t", "/bin/sleep", "300"}).status, 0);
    EXPECT_TRUE(root.logged("6|pmfd|pmfd started: socket " + root.path() + "/var/cluster/run/pmfd.sock"));
    // End the background pmfd: it is the process holding the root's lock.
    std::string pids = pmftest::run({"/bin/sh", "-c", "fuser " + root.path() + "/var/cluster/run/pmfd.lock 2>/dev/null"}).out;
    int pid = atoi(pids.c_str());
    ASSERT_GT(pid, 1);
    kill(pid, SIGTERM);
    // It ends (its socket first); the root is removed only after that.
    EXPECT_TRUE(wait_until([&] { return !pmftest::alive(pid); }, 10000));
    EXPECT_EQ(root.pmfadm({"-q", "t"}).status, 3);
}

TEST(PmfdFaults, MalformedRequestsAndVanishingClientsLeaveItServing)
{
    Root root;
    root.start_pmfd();
    ASSERT_EQ(root.pmfadm({"-c", "keep", "/bin/sleep", "300"}).status, 0);
    std::string sock = root.path() + "/var/cluster/run/pmfd.sock";
    using namespace std::string_literals;
    EXPECT_EQ(talk(sock, "hello"), "2\nmalformed request: request not made of words");
    EXPECT_EQ(talk(sock, "pmf1\0c\0t\0--\0"s), "2\nmalformed request: no command");
    EXPECT_EQ(talk(sock, ""), "2\nmalformed request: not a request");
    EXPECT_EQ(talk(sock, std::string(300 * 1024, 'x')), "2\nmalformed request: too large");
    // Clients that go away: before sending, halfway, and while waiting for an answer.
    close(connect_to(sock));
    int half = connect_to(sock);
    ASSERT_GE(half, 0);
    ASSERT_EQ(send(half, "pmf1\0q", 6, MSG_NOSIGNAL), 6);
    close(half);
    int waiting = connect_to(sock);
    std::string req = "pmf1\0s\0keep\0w=1\0g=19\0--\0"s; // SIGSTOP: the tree stays, the wait runs
    ASSERT_EQ(send(waiting, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    shutdown(waiting, SHUT_WR);
    close(waiting);
    EXPECT_TRUE(root.wait_logged("4|pmfd|malformed request: no command", 2000));
    // Still serving, and still holding the tag.
    auto r = root.pmfadm({"-q", "keep"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(root.pmfadm({"-s", "keep", "-w", "10", "KILL"}).status, 0);
    EXPECT_EQ(root.pmfadm({"-q", "keep"}).status, 1);
}

// A request on a tag waits for the one before it on the same tag; other
// tags are served meanwhile.
TEST(PmfdFaults, RequestsOnOneTagAreServedInTurn)
{
    Root root;
    root.start_pmfd();
    ASSERT_EQ(root.pmfadm({"-c", "slow", "/bin/sh", "-c", "trap 'sleep 0.5; exit 0' TERM; while :; do sleep 0.05; done"})
                  .status,
              0);
    ASSERT_EQ(root.pmfadm({"-c", "other", "/bin/sleep", "300"}).status, 0);
    pmftest::Result stop;
    std::thread t([&] { stop = root.pmfadm({"-s", "slow", "-w", "10", "TERM"}); });
    ASSERT_TRUE(root.wait_logged("tag <slow>: stop requested", 5000));
    EXPECT_EQ(root.pmfadm({"-q", "other"}).status, 0); // another tag: not held up
    // Served only after the stop: the tag is gone by then.
    EXPECT_EQ(root.pmfadm({"-q", "slow"}).status, 1);
    t.join();
    EXPECT_EQ(stop.status, 0) << stop.err;
}

// Only the daemon's own uid and root are served. The socket is owner-only;
// opened up here, a peer of another uid still gets a refusal.
TEST(PmfdFaults, PeersOfAnotherUidAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another uid";
    Root root;
    root.start_pmfd();
    std::string sock = root.path() + "/var/cluster/run/pmfd.sock";
    struct stat st {};
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    chmod(root.path().c_str(), 0755);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        using namespace std::string_literals;
        std::string answer = talk(sock, "pmf1\0q\0t\0--\0"s);
        ssize_t n = write(fds[1], answer.data(), answer.size());
        _exit(n >= 0 ? 0 : 1);
    }
    close(fds[1]);
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(answer, "3\npermission denied");
    EXPECT_TRUE(root.wait_logged("4|pmfd|refused a request from uid 65534", 2000));
}

// Out of descriptors, pmfd neither spins nor stops: it serves again once
// the clients are gone.
TEST(PmfdFaults, RunningOutOfDescriptorsIsSurvived)
{
    Root root;
    root.start_pmfd();
    std::string pid = std::to_string(root.pmfd_pid());
    ASSERT_EQ(pmftest::run({"prlimit", "--nofile=24", "--pid", pid}).status, 0);
    std::string sock = root.path() + "/var/cluster/run/pmfd.sock";
    std::vector<int> held;
    for (int i = 0; i < 40; i++) {
        int fd = connect_to(sock);
        if (fd >= 0)
            held.push_back(fd);
    }
    // pmfd takes connections until its descriptors run out (its log lines
    // then cannot reach the capture file either).
    auto open_fds = [&pid] {
        return pmftest::run({"/bin/sh", "-c", "ls /proc/" + pid + "/fd | wc -l"}).out;
    };
    EXPECT_TRUE(wait_until([&] { return atoi(open_fds().c_str()) >= 24; }, 5000)) << open_fds();
    auto cpu = [&pid] {
        std::string st = pmftest::read_file("/proc/" + pid + "/stat");
        std::istringstream in(st.substr(st.rfind(')') + 2));
        std::string f;
        long ticks = 0;
        for (int i = 3; i <= 15 && in >> f; i++) {
            if (i >= 14)
                ticks += atol(f.c_str()); // utime and stime
        }
        return ticks;
    };
    long before = cpu();
    usleep(500 * 1000); // a spinning loop would burn these
    EXPECT_LT(cpu() - before, 20) << "clock ticks used while out of descriptors";
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(wait_until([&] { return root.pmfadm({"-q", "t"}).status == 1; }, 10000));
}

} // namespace
