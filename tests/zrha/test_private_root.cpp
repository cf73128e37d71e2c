// The test support itself: a private root's environment, programs, runs
// with a deadline, pmfd, and what the destructor leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "zrha.h"
#include "zrtest_etcd.h"
#include "zrtest_root.h"

namespace zrtest {
namespace {

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

TEST(TestRoot, SetsItsEnvironmentAndRestoresTheOldOne)
{
    setenv("ASAN_OPTIONS", "halt_on_error=1:detect_leaks=0", 1);
    unsetenv("ZR_ROOT");
    std::string dir;
    {
        PrivateRoot root;
        dir = root.path();
        EXPECT_EQ(dir.rfind("/tmp/zrt.", 0), 0u);
        EXPECT_EQ(getenv("ZR_ROOT"), dir);
        EXPECT_EQ(getenv("ZR_FAULTS"), dir + "/faults");
        EXPECT_EQ(getenv("ZR_TEST_SYSLOG"), dir + "/syslog");
        std::string preload = getenv("LD_PRELOAD");
        EXPECT_NE(preload.find("libzrtest_syslog_preload.so"), std::string::npos) << preload;
        EXPECT_NE(preload.find("libzrtest_fault_preload.so"), std::string::npos) << preload;
        EXPECT_STREQ(getenv("ASAN_OPTIONS"), "halt_on_error=1:verify_asan_link_order=0:detect_leaks=0");
        EXPECT_TRUE(exists(root.rooted("/usr/cluster/bin/zrctl")));
        if (zrtest::etcd_fixture_dir().empty()) {
            EXPECT_TRUE(exists(root.rooted("/var/cluster/zr/cluster.db")));
        } else { // the cluster lives in etcd under the root's own prefix, and no SQLite file is made
            EXPECT_STREQ(getenv("ZR_STORE"), "etcd");
            EXPECT_EQ(getenv("ZR_ETCD_PREFIX"), "/zrt/" + dir.substr(5) + "/");
            EXPECT_FALSE(exists(root.rooted("/var/cluster/zr/cluster.db")));
            EXPECT_FALSE(exists(root.rooted("/var/cluster/zr")));
        }
        // The default node is this host, id 1.
        zrha_cluster_t c = nullptr;
        ASSERT_EQ(zrha_cluster_open(&c), 0);
        int id = 0;
        EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", hostname().c_str(), &id), 0);
        EXPECT_EQ(id, 1);
        zrha_cluster_close(c);
    }
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(getenv("ZR_ROOT"), nullptr);
    EXPECT_EQ(getenv("ZR_FAULTS"), nullptr);
    EXPECT_EQ(getenv("ZR_ETCD_PREFIX"), nullptr);
    EXPECT_STREQ(getenv("ASAN_OPTIONS"), "halt_on_error=1:detect_leaks=0");
}

TEST(TestRoot, RunCollectsOutputAndEndsAChildPastItsDeadline)
{
    PrivateRoot root({{"n1", 1}, {"n2", 2}});
    RunResult res = root.run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "input\n");
    EXPECT_EQ(res.status, 3);
    EXPECT_EQ(res.out, "input\n");
    EXPECT_EQ(res.err, "err\n");
    // A grandchild holding the pipes open is ended with its group.
    auto start = std::chrono::steady_clock::now();
    res = root.run({"/bin/sh", "-c", "sleep 30 & sleep 30"}, "", 1);
    EXPECT_EQ(res.status, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    res = root.zrctl("status");
    EXPECT_EQ(res.status, 0);
    std::stringstream table(res.out);
    std::string line;
    bool row = false;
    while (std::getline(table, line)) {
        std::stringstream cells(line);
        std::string name, id;
        cells >> name >> id;
        row = row || (name == "n2" && id == "2");
    }
    EXPECT_TRUE(row) << res.out;
}

TEST(TestRoot, StartsPmfdAndEndsItWithTheRoot)
{
    std::string sock;
    pid_t pmfd = 0;
    {
        PrivateRoot root;
        if (!exists(root.rooted("/usr/cluster/bin/pmfd")))
            GTEST_SKIP() << "pmfd is not built";
        root.start_pmfd();
        sock = root.rooted("/var/cluster/run/pmfd.sock");
        EXPECT_TRUE(exists(sock));
        pmfd = root.pmfd_pid();
        ASSERT_GT(pmfd, 0);
        EXPECT_EQ(kill(pmfd, 0), 0);
        EXPECT_EQ(getpgid(pmfd), pmfd); // a test may stop it: kOwnGroup
    }
    EXPECT_FALSE(exists(sock));
    EXPECT_NE(kill(pmfd, 0), 0); // ended and reaped by the destructor
}

// What kOwnGroup is for. A session of the test's own plays the machine:
// in it a shell leads a group (as the shell that starts ctest does) and its
// child, the runner (ctest and a test, ignoring SIGHUP as under nohup),
// stops two children, one in the runner's group and one in a group of its
// own. Once the shell ends, the runner's group has no process whose parent
// is outside it: the kernel resumes the first child, the second stays
// stopped.
TEST(TestRoot, AStoppedChildInAGroupOfItsOwnStaysStoppedWhenTheRunnersGroupIsOrphaned)
{
    int go[2], pids[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
    pid_t session = fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
        setsid();
        if (fork() == 0) { // the shell
            setpgid(0, 0);
            if (fork() == 0) { // the runner
                signal(SIGHUP, SIG_IGN);
                pid_t same = spawn({"sleep", "60"});
                pid_t own = spawn({"sleep", "60"}, kOwnGroup);
                kill(same, SIGSTOP);
                kill(own, SIGSTOP);
                wait_until([&] { return proc_state(same) == 'T' && proc_state(own) == 'T'; }, 10000);
                pid_t out[3] = {getpid(), same, own};
                ssize_t n = write(pids[1], out, sizeof out);
                (void)n;
                sleep(60); // ended by the test; its children stay its own meanwhile
                _exit(0);
            }
            char c;
            ssize_t n = read(go[0], &c, 1); // the runner's children are stopped: the shell ends
            _exit(n == 1 ? 0 : 1);
        }
        // The session's leader outlives the shell: the shell's group has its
        // outside parent until the shell ends.
        int st = 0;
        wait(&st);
        _exit(0);
    }
    close(go[0]);
    close(pids[1]);
    pid_t runner[3] = {0, 0, 0};
    bool ready = read(pids[0], runner, sizeof runner) == static_cast<ssize_t>(sizeof runner);
    EXPECT_TRUE(ready) << "the runner did not start and stop its children";
    EXPECT_EQ(proc_state(runner[1]), 'T');
    EXPECT_EQ(proc_state(runner[2]), 'T');
    EXPECT_EQ(write(go[1], "x", 1), 1);
    int st = 0;
    waitpid(session, &st, 0);
    EXPECT_TRUE(wait_until([&] { return proc_state(runner[1]) != 'T'; }, 10000)) << "resumed by the kernel";
    EXPECT_EQ(proc_state(runner[2]), 'T');
    for (pid_t p : {runner[2], runner[1], runner[0]}) // the runner last: its children are its own till then
        if (p > 0)
            kill(p, SIGKILL);
    close(go[1]);
    close(pids[0]);
}

TEST(TestRoot, WaitUntilPollsToItsDeadline)
{
    int calls = 0;
    EXPECT_TRUE(wait_until([&] { return ++calls == 3; }, 5000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_until([] { return false; }, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

} // namespace
} // namespace zrtest
