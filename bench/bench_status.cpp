// zrctl status as a whole process on a cluster of two nodes, 20 groups and
// 200 resources (online on the first node, with a server each): the JSON
// document a script reads and the table a person reads. Aim: under 20 ms.
//
// ZR_BENCH_RESOURCES=N: N resources instead (ten to a group); ZR_BENCH_ETCD=1
// or 3: the store on that many etcd members of the benchmark's own, the
// first node's zrgmd running (zrctl reads through its view).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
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
#include "zr_store.h"
#include "zr_store_config.h"
#include "zrha.h"
#include "zrtest_etcd.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

constexpr int kPerGroup = 10;

int groups()
{
    const char *n = getenv("ZR_BENCH_RESOURCES");
    return n != nullptr && atoi(n) >= kPerGroup ? atoi(n) / kPerGroup : 20;
}

std::string zrctl() { return std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl"; }

// Runs words to their end, standard output on /dev/null: the exit status, -1
// when it cannot run.
int run(const std::vector<std::string> &words)
{
    return zrtest::wait_exit(zrtest::spawn(words, {.out = zrtest::kDevNull}));
}

class StatusRoot {
public:
    StatusRoot()
    {
        setenv("ZR_ROOT", dir_.c_str(), 1);
        if (const char *members = getenv("ZR_BENCH_ETCD"); members != nullptr && *members != '\0') {
            etcd_ = std::make_unique<zrtest::EtcdMembers>(dir_ + "/etcd", atoi(members));
            setenv("ZR_STORE", "etcd", 1);
            setenv("ZR_ETCD_ENDPOINTS", etcd_->endpoints().c_str(), 1);
            setenv("ZR_ETCD_PREFIX", "/zrbench/", 1);
            char host[256] = "";
            gethostname(host, sizeof host - 1);
            n1_ = host; // the node of the zrgmd that runs
        }
        std::ofstream(dir_ + "/t.reg") << "type B.srv\nrt RT_basedir string /bin\nresource Retry_interval int 300\n"
                                          "extension Confdir_list stringarray\n";
        for (const std::string &cmd : std::vector<std::string>{"cluster create bench", "node add " + n1_ + " 1",
                                      "node add n2 2", "type register " + dir_ + "/t.reg"})
            if (run(zrtest::words(zrctl() + " " + cmd)) != 0)
                abort();
        std::unique_ptr<zr::Store> s;
        if (zr::open_store(false, s) != 0)
            abort();
        // A group a change: a change of the etcd store holds at most 128 keys.
        for (int g = 0; g < groups(); ++g)
            if (s->write([&] { return make_group(*s, g); }) != 0)
                abort();
        s.reset();
        if (etcd_ != nullptr)
            start_zrgmd();
    }
    ~StatusRoot()
    {
        if (zrgmd_ > 0) {
            kill(zrgmd_, SIGTERM);
            zrtest::wait_exit(zrgmd_);
        }
        etcd_.reset();
    }

private:
    // Group g: its values and its resources with theirs.
    int make_group(zr::Store &s, int g)
    {
        zr::Object go;
        go.kind = zr::Kind::Group;
        go.name = "rg" + std::to_string(g);
        if (int r = s.create_object(go); r != 0)
            return r;
        s.set_value(zr::Kind::Group, go.name, zr::Scope::System, "Nodelist", "", n1_ + ",n2");
        s.set_value(zr::Kind::Group, go.name, zr::Scope::System, "RG_state", n1_, std::to_string(ZRHA_RGSTATE_ONLINE));
        for (int i = 0; i < kPerGroup; ++i) {
            zr::Object ro;
            ro.kind = zr::Kind::Resource;
            ro.name = "r" + std::to_string(g) + "_" + std::to_string(i);
            ro.group = go.name;
            ro.type = "B.srv";
            if (int r = s.create_object(ro); r != 0)
                return r;
            auto set = [&](const char *p, const std::string &v) {
                s.set_value(zr::Kind::Resource, ro.name, zr::Scope::System, p, n1_, v);
            };
            set("Resource_state", std::to_string(ZRHA_RSTATE_ONLINE));
            set("Status", std::to_string(ZRHA_RSTATUS_OK));
            set("Status_msg", "Service is online.");
            set("Pmf_runtime", "0:" + std::to_string(10000 + g * kPerGroup + i) + ":1766400000:0");
            set("Last_failure", "1766390000 Service daemon not running.");
        }
        return 0;
    }

    void start_zrgmd()
    {
        zrgmd_ = zrtest::spawn({std::string(ZR_BUILD_DIR) + "/src/platform/rgm/zrgmd", "-f"},
                               {.out = zrtest::kDevNull, .err = zrtest::kDevNull});
        std::string sock = dir_ + "/var/cluster/run/zrgmd." + n1_ + ".store.sock";
        for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; ++i)
            usleep(10000);
        if (access(sock.c_str(), F_OK) != 0)
            abort();
    }

    zrtest::TempDir tmp_{"zrsb"};
    std::string dir_ = tmp_.path();
    std::string n1_ = "n1";
    std::unique_ptr<zrtest::EtcdMembers> etcd_;
    pid_t zrgmd_ = -1;
};

StatusRoot *root()
{
    static StatusRoot r;
    return &r;
}

void status(benchmark::State &state, const std::vector<std::string> &words)
{
    root();
    for (auto _ : state)
        if (run(words) != 0)
            state.SkipWithError("zrctl status failed");
    state.counters["resources"] = groups() * kPerGroup;
}

void BM_StatusJson(benchmark::State &state) { status(state, {zrctl(), "status", "-o", "json"}); }
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusTable(benchmark::State &state) { status(state, {zrctl(), "status"}); }
BENCHMARK(BM_StatusTable)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
