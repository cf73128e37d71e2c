// On the etcd store the node's zrgmd serves the store to the node's
// programs: they load no etcd client of their own while it runs, read what
// they and zrgmd wrote, and reach etcd themselves, with the same answers,
// when it does not run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "zrgmd_fixture.h"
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
class Follower {
public:
    explicit Follower(const std::vector<std::string> &argv)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Follower()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // What it printed so far.
    const std::string &out()
    {
        char buf[256];
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
            text_.append(buf, static_cast<size_t>(n));
        return text_;
    }
    // Its exit status once it ended within timeout_ms, else -1.
    int wait(int timeout_ms)
    {
        int st = 0;
        if (!zrtest::wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout_ms))
            return -1;
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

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

} // namespace

} // namespace rgmtest
