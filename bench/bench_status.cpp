// zrctl status as a whole process on a cluster of two nodes, 20 groups and
// 200 resources (online on the first node, with a server each): the JSON
// document a script reads and the table a person reads. Aim: under 20 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

constexpr int kGroups = 20;
constexpr int kPerGroup = 10;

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
        std::ofstream(dir_ + "/t.reg") << "type B.srv\nrt RT_basedir string /bin\nresource Retry_interval int 300\n"
                                          "extension Confdir_list stringarray\n";
        for (const std::string &cmd : std::vector<std::string>{"cluster create bench", "node add n1 1", "node add n2 2",
                                      "type register " + dir_ + "/t.reg"})
            if (run(zrtest::words(zrctl() + " " + cmd)) != 0)
                abort();
        std::unique_ptr<zr::Store> s;
        if (zr::open_store(false, s) != 0)
            abort();
        int rc = s->write([&] {
            for (int g = 0; g < kGroups; ++g) {
                zr::Object go;
                go.kind = zr::Kind::Group;
                go.name = "rg" + std::to_string(g);
                if (int r = s->create_object(go); r != 0)
                    return r;
                s->set_value(zr::Kind::Group, go.name, zr::Scope::System, "Nodelist", "", "n1,n2");
                s->set_value(zr::Kind::Group, go.name, zr::Scope::System, "RG_state", "n1",
                             std::to_string(ZRHA_RGSTATE_ONLINE));
                for (int i = 0; i < kPerGroup; ++i) {
                    zr::Object ro;
                    ro.kind = zr::Kind::Resource;
                    ro.name = "r" + std::to_string(g) + "_" + std::to_string(i);
                    ro.group = go.name;
                    ro.type = "B.srv";
                    if (int r = s->create_object(ro); r != 0)
                        return r;
                    auto set = [&](const char *p, const std::string &node, const std::string &v) {
                        s->set_value(zr::Kind::Resource, ro.name, zr::Scope::System, p, node, v);
                    };
                    set("Resource_state", "n1", std::to_string(ZRHA_RSTATE_ONLINE));
                    set("Status", "n1", std::to_string(ZRHA_RSTATUS_OK));
                    set("Status_msg", "n1", "Service is online.");
                    set("Pmf_runtime", "n1", "0:" + std::to_string(10000 + g * kPerGroup + i) + ":1766400000:0");
                    set("Last_failure", "n1", "1766390000 Service daemon not running.");
                }
            }
            return 0;
        });
        if (rc != 0)
            abort();
    }

private:
    zrtest::TempDir tmp_{"zrsb"};
    std::string dir_ = tmp_.path();
};

StatusRoot *root()
{
    static StatusRoot r;
    return &r;
}

void BM_StatusJson200(benchmark::State &state)
{
    root();
    for (auto _ : state)
        if (run({zrctl(), "status", "-o", "json"}) != 0)
            state.SkipWithError("zrctl status -o json failed");
}
BENCHMARK(BM_StatusJson200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusTable200(benchmark::State &state)
{
    root();
    for (auto _ : state)
        if (run({zrctl(), "status"}) != 0)
            state.SkipWithError("zrctl status failed");
}
BENCHMARK(BM_StatusTable200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
