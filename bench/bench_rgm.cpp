// The resource group manager's costs under a private root with a running
// zrgmd: a request carried out and answered (a group online then offline,
// with methods that do nothing and without methods), and the control calls
// a fault monitor makes (CHECK_RESTART, a GIVEOVER refused on one node).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <filesystem>

#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_rgm.h"
#include "zr_store.h"
#include "zrha.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

// Two groups: "bare" with a resource whose type has no methods, "runs" with
// one whose START, STOP, MONITOR_START and MONITOR_STOP are /bin/true (given
// whole: an RT_basedir is taken under the root).
class RgmRoot {
public:
    RgmRoot()
    {
        setenv("ZR_ROOT", dir_.c_str(), 1);
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        node_ = host;
        std::ofstream(dir_ + "/bare.reg") << "type B.bare\nrt RT_basedir string /bin\n";
        std::ofstream(dir_ + "/runs.reg") << "type B.runs\nrt RT_basedir string /bin\nrt START string /bin/true\n"
                                             "rt STOP string /bin/true\nrt MONITOR_START string /bin/true\n"
                                             "rt MONITOR_STOP string /bin/true\n";
        const std::vector<std::string> cmds = {"cluster create bench", "node add " + node_ + " 1", "type register " + dir_ + "/bare.reg",
              "type register " + dir_ + "/runs.reg", "group create bare -p Nodelist=" + node_,
              "group create runs -p Nodelist=" + node_, "resource create rb -g bare -t B.bare",
              "resource create rr -g runs -t B.runs"};
        for (const auto &cmd : cmds)
            if (zrtest::wait_exit(zrtest::spawn(zrtest::words(std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl " + cmd),
                                                {.out = zrtest::kDevNull})) != 0)
                abort();
        std::string prog = std::string(ZR_BUILD_DIR) + "/src/platform/rgm/zrgmd";
        pid_ = zrtest::spawn({prog, "-f"});
        std::string sock = zr::rgm_socket(node_);
        for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; ++i)
            usleep(10000);
        if (zr::open_store(false, store_) != 0)
            abort();
    }
    ~RgmRoot()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        store_.reset();
    }
    // One request carried out; false when it did not end "done".
    bool ask(const std::string &tag, const std::string &group)
    {
        int64_t id = 0;
        std::string st;
        return zr::rgm_ask(*store_, node_, tag, group, "", id) == 0 && zr::rgm_wait(*store_, id, 60000, st) == 0 &&
               st == "done";
    }

private:
    zrtest::TempDir tmp_{"zrgb"};
    std::string dir_ = tmp_.path(), node_;
    pid_t pid_ = 0;
    std::unique_ptr<zr::Store> store_;
};

RgmRoot &root()
{
    static RgmRoot r;
    return r;
}

void online_offline(benchmark::State &state, const char *group)
{
    RgmRoot &r = root();
    for (auto _ : state)
        if (!r.ask("ONLINE", group) || !r.ask("OFFLINE", group))
            state.SkipWithError("a request failed");
}

void BM_OnlineOfflineNoMethods(benchmark::State &state) { online_offline(state, "bare"); }
void BM_OnlineOfflineFourMethods(benchmark::State &state) { online_offline(state, "runs"); }

void BM_CheckRestart(benchmark::State &state)
{
    RgmRoot &r = root();
    if (!r.ask("ONLINE", "runs"))
        state.SkipWithError("online failed");
    for (auto _ : state)
        if (zrha_control("CHECK_RESTART", "runs", "rr") != 0)
            state.SkipWithError("restart not allowed");
    r.ask("OFFLINE", "runs");
}

void BM_GiveoverRefused(benchmark::State &state)
{
    RgmRoot &r = root();
    if (!r.ask("ONLINE", "runs"))
        state.SkipWithError("online failed");
    for (auto _ : state)
        if (zrha_control("GIVEOVER", "runs", "rr") != ZRHA_ERR_NOTARGET)
            state.SkipWithError("not refused");
    r.ask("OFFLINE", "runs");
}

BENCHMARK(BM_OnlineOfflineNoMethods)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnlineOfflineFourMethods)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckRestart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GiveoverRefused)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
