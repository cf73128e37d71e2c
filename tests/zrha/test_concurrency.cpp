// The store shared by processes: changes by another process under an open
// handle, readers beside a writer, a writer killed in the middle.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "zr_api.h"
#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_store.h"
#include "zrha_fixture.h"

namespace zrtest {
namespace {

std::string tool() { return std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool"; }

TEST_F(StoreTest, ChangeByAnotherProcessAnswersSeqidUntilReopened)
{
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    zrha_str_array_t *ports = nullptr;
    ASSERT_EQ(zrha_resource_get(h, "Port_list", &ports), 0);
    zrha_resourcegroup_t g = nullptr;
    ASSERT_EQ(zrha_resourcegroup_open("rg1", &g), 0);
    zrha_cluster_t c = nullptr;
    ASSERT_EQ(zrha_cluster_open(&c), 0);

    must("resource set r1 -p Retry_count=7 -p Port_list=9090/tcp"); // zrctl: another process
    int v = 0;
    EXPECT_EQ(zrha_resource_get(h, "Retry_count", &v), ZRHA_ERR_SEQID);
    EXPECT_EQ(zrha_resource_get(h, "Resource_state", &v), ZRHA_ERR_SEQID);
    // What was read stays valid, as it was, until the close.
    ASSERT_EQ(ports->count, 2u);
    EXPECT_STREQ(ports->values[0], "8080/tcp");
    // Another object's handle is untouched by the change.
    EXPECT_EQ(zrha_resourcegroup_get(g, "Maximum_primaries", &v), 0);
    zrha_resource_close(h);

    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    EXPECT_EQ(zrha_resource_get(h, "Retry_count", &v), 0);
    EXPECT_EQ(v, 7);
    ASSERT_EQ(zrha_resource_get(h, "Port_list", &ports), 0);
    ASSERT_EQ(ports->count, 1u);
    EXPECT_STREQ(ports->values[0], "9090/tcp");
    zrha_resource_close(h);

    // A new resource changes its group and the cluster configuration.
    must("resource create r2 -g rg1 -t TEST.web");
    zrha_str_array_t *list = nullptr;
    EXPECT_EQ(zrha_resourcegroup_get(g, "Resource_list", &list), ZRHA_ERR_SEQID);
    EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", "nodeb", &v), ZRHA_ERR_SEQID);
    zrha_resourcegroup_close(g);
    zrha_cluster_close(c);
    ASSERT_EQ(zrha_resourcegroup_open("rg1", &g), 0);
    ASSERT_EQ(zrha_resourcegroup_get(g, "Resource_list", &list), 0);
    EXPECT_EQ(list->count, 2u);
    zrha_resourcegroup_close(g);
}

// Reads that share one transaction while nothing changes (a property
// table's) see every change committed before each of them, by another
// process or through this one's own connection, as reads of their own do.
TEST_F(StoreTest, SharedReadsSeeEveryChangeMadeBeforeThem)
{
    struct Case {
        const char *what;
        std::function<void()> change;
        int retry_count; // as a handle opened after the change reads it
        const char *status_msg;
        bool seqid; // a handle opened before the change answers ZRHA_ERR_SEQID
    };
    std::vector<Case> cases = {
        {"nothing changed", [] {}, 2, "", false},
        {"zrctl set Retry_count", [&] { must("resource set r1 -p Retry_count=7"); }, 7, "", true},
        {"another process's status",
         [&] {
             RunResult res = root->run({tool(), "status", "r1", "rg1", "1", "1"});
             ASSERT_EQ(res.status, 0) << res.err;
         },
         7, "m1", false},
        {"this process's status", [] { ASSERT_EQ(zrha_resource_setstatus("r1", "rg1", 1, "mine"), 0); }, 7, "mine",
         false},
        {"zrctl set Retry_count again", [&] { must("resource set r1 -p Retry_count=9"); }, 9, "mine", true},
    };
    zr::SharedReads burst;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zrha_resource_t before = nullptr;
        ASSERT_EQ(zrha_resource_open("r1", "rg1", &before), 0);
        int v = -1;
        ASSERT_EQ(zrha_resource_get(before, "Retry_count", &v), 0);
        c.change();
        EXPECT_EQ(zrha_resource_get(before, "Retry_count", &v), c.seqid ? ZRHA_ERR_SEQID : 0);
        zrha_resource_close(before);

        zrha_resource_t after = nullptr;
        ASSERT_EQ(zrha_resource_open("r1", "rg1", &after), 0);
        for (int i = 0; i < 2; ++i) { // the second read as the first
            v = -1;
            ASSERT_EQ(zrha_resource_get(after, "Retry_count", &v), 0);
            EXPECT_EQ(v, c.retry_count);
            char *msg = nullptr;
            ASSERT_EQ(zrha_resource_get(after, "Status_msg", &msg), 0);
            EXPECT_STREQ(msg, c.status_msg);
        }
        zrha_resource_close(after);
    }
}

TEST_F(StoreTest, StateAndStatusChangesKeepHandlesValid)
{
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    RunResult res = root->run({tool(), "status", "r1", "rg1", "1", "1"});
    ASSERT_EQ(res.status, 0) << res.err;
    must("resource set r1 --force -p Resource_state@" + hostname() + "=ONLINE");
    char *msg = nullptr;
    ASSERT_EQ(zrha_resource_get(h, "Status_msg", &msg), 0);
    EXPECT_STREQ(msg, "m1");
    int v = -1;
    ASSERT_EQ(zrha_resource_get(h, "Resource_state", &v), 0);
    EXPECT_EQ(v, ZRHA_RSTATE_ONLINE);
    zrha_resource_close(h);
}

TEST_F(StoreTest, ReadersBesideWritersMeetNoBusyStore)
{
    constexpr int kReaders = 4;
    constexpr int kStatusWrites = 300;
    std::vector<RunResult> readers(kReaders);
    RunResult writer;
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back([&, i] { readers[i] = root->run({tool(), "read", "r1", "2"}); });
    threads.emplace_back([&] {
        writer = root->run({tool(), "status", "r1", "rg1", "1", std::to_string(kStatusWrites)});
    });
    // Configuration changes at the same time: readers see SEQID, never busy.
    std::vector<RunResult> changes;
    for (int i = 0; i < 10; ++i)
        changes.push_back(root->zrctl("resource set r1 -p Retry_count=" + std::to_string(i)));
    for (auto &t : threads)
        t.join();
    for (const auto &r : readers) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(atol(r.out.c_str()), 0) << r.out;
    }
    EXPECT_EQ(writer.status, 0) << writer.err;
    for (const auto &c : changes)
        EXPECT_EQ(c.status, 0) << c.err;
    RunResult final_read = root->run({tool(), "get", "r1", "Retry_count"});
    EXPECT_EQ(final_read.out, "0 9\n");
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    char *msg = nullptr;
    ASSERT_EQ(zrha_resource_get(h, "Status_msg", &msg), 0);
    EXPECT_EQ(std::string(msg), "m" + std::to_string(kStatusWrites));
    zrha_resource_close(h);
}

// Starts the status writer with its output on a pipe; returns its pid.
pid_t start_writer(int &out_fd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = spawn({tool(), "status", "r1", "rg1", "1", "1000000"}, {.out = p[1]});
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    out_fd = p[0];
    return pid;
}

TEST_F(StoreTest, WriterKilledMidChangeLeavesEveryCommittedChange)
{
    // A few rounds, each killed after a different number of commits.
    for (int round = 1; round <= 3; ++round) {
        int fd = -1;
        pid_t pid = start_writer(fd);
        ASSERT_GT(pid, 0);
        std::string out;
        // The last number the writer printed: it prints after each commit.
        auto last_printed = [&] {
            size_t end = out.rfind('\n');
            if (end == std::string::npos)
                return 0;
            size_t start = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
            return atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
        };
        auto drain = [&] {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            return n;
        };
        bool enough = wait_until([&] { return drain() == 0 || last_printed() >= 40 * round; }, 20000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        while (drain() > 0) {
        }
        close(fd);
        int last = last_printed();
        ASSERT_TRUE(enough);
        ASSERT_GE(last, 40 * round) << "the writer stopped early";

        // Every change it reported is there; the one in flight may be too.
        zrha_resource_t h = nullptr;
        ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
        char *msg = nullptr;
        ASSERT_EQ(zrha_resource_get(h, "Status_msg", &msg), 0);
        int found = atoi(msg + 1);
        EXPECT_TRUE(found == last || found == last + 1) << msg << " after " << last;
        zrha_resource_close(h);

        std::unique_ptr<zr::Store> s;
        ASSERT_EQ(zr::open_store(false, s), 0);
        std::string report;
        EXPECT_EQ(s->read([&] { return s->integrity_check(report); }), 0);
        EXPECT_EQ(report, "ok");
        RunResult status = root->zrctl("status");
        EXPECT_EQ(status.status, 0) << status.err;
        ASSERT_EQ(zrha_resource_setstatus("r1", "rg1", ZRHA_RSTATUS_OK, "after"), 0);
    }
}

} // namespace
} // namespace zrtest
