// The cluster store's costs on a warm store under a private root: opening
// the store, one get, open + 20 gets + close of a resource, a status write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_store.h"
#include "zrha.h"
#include "zrtest_util.h"

namespace {

// Times four store operations against one store that a process-wide fixture builds at first use.
// The registration text below is parsed into the type of resource r1, and the property names in
// the read benchmarks come partly from it. Each benchmark first calls bench_root(), which points
// ZR_ROOT at a temporary folder and fills the store. After that the benchmarks use their own
// handles, through zr::open_store or the zrha calls, and find the store through the environment.
const char *const kType = R"(type BENCH.web
rt RT_basedir string /opt/BENCH/bin
rt START string start
rt STOP string stop
rt Failover boolean TRUE
rt API_version int 2
resource Retry_count int 2
resource Retry_interval int 300
resource Thorough_probe_interval int 60
resource Cheap_probe_interval int 30
resource Failover_mode enum(NONE|HARD|SOFT) SOFT
resource Port_list stringarray
resource Network_resources_used stringarray
resource START_TIMEOUT int 300
resource STOP_TIMEOUT int 300
resource MONITOR_STOP_TIMEOUT int 300
resource Scalable boolean FALSE
extension Confdir_list stringarray
extension Probe_timeout int 30
extension Monitor_retry_count int 4
extension Monitor_retry_interval int 2
)";

// A private root with one cluster node (this host), the type, a group and a resource.
class BenchRoot {
public:
    BenchRoot()
    {
        // Has to come before open_store, so that the store is made under the temporary folder.
        setenv("ZR_ROOT", dir_.c_str(), 1);
        std::unique_ptr<zr::Store> s;
        char host[256] = "";
        // The array starts zeroed and its last byte is held back, so the name stays terminated
        // even when it fills 255 bytes.
        gethostname(host, sizeof host - 1);
        zr::TypeDef def;
        std::string why;
        if (zr::open_store(true, s) != 0 || !zr::parse_registration(kType, def, why))
            abort();
        // The whole set-up is one write. Each step runs only while e is 0: if add_type returned 5,
        // the later calls would be skipped and the lambda would return 5. The type and the group
        // come before r1, which names both.
        int rc = s->write([&] {
            zr::Object g, r;
            g.kind = zr::Kind::Group;
            g.name = "rg1";
            r.kind = zr::Kind::Resource;
            r.name = "r1";
            r.group = "rg1";
            r.type = "BENCH.web";
            int e = s->add_node(host, 1);
            e = e ? e : s->add_type(def);
            e = e ? e : s->create_object(g);
            e = e ? e : s->set_value(zr::Kind::Group, "rg1", zr::Scope::System, "Nodelist", "", host);
            e = e ? e : s->create_object(r);
            e = e ? e : s->set_value(zr::Kind::Resource, "r1", zr::Scope::System, "Port_list", "", "8080/tcp");
            return e ? e : s->set_value(zr::Kind::Resource, "r1", zr::Scope::Extension, "Confdir_list", "", "/a");
        });
        if (rc != 0)
            abort();
    }
    ~BenchRoot()
    {
        unsetenv("ZR_ROOT");
    }

private:
    zrtest::TempDir tmp_{"zrb"};
    // Initialised from tmp_, so it must stay declared after it.
    std::string dir_ = tmp_.path();
};

BenchRoot &bench_root()
{
    static BenchRoot root;
    return root;
}

void BM_StoreOpen(benchmark::State &state)
{
    bench_root();
    for (auto _ : state) {
        // Declared inside the loop, so destroying the store handle is timed along with opening it.
        std::unique_ptr<zr::Store> s;
        if (zr::open_store(false, s) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(s.get());
    }
}

void BM_Get(benchmark::State &state)
{
    bench_root();
    zrha_resource_t h = nullptr;
    // Opened once outside the loop, which leaves just the get in the measured time.
    if (zrha_resource_open("r1", "rg1", &h) != 0)
        state.SkipWithError("open failed");
    for (auto _ : state) {
        int v = 0;
        if (zrha_resource_get(h, "Retry_count", &v) != 0)
            state.SkipWithError("get failed");
        benchmark::DoNotOptimize(v);
    }
    zrha_resource_close(h);
}

// What a method program reads of its resource, roughly.
void BM_OpenGet20Close(benchmark::State &state)
{
    bench_root();
    // 13 names here, 3 lists and 4 extensions make the 20 gets. The enum Failover_mode and the
    // boolean Scalable are read through an int as well.
    const char *ints[] = {"On_off_switch", "Monitored_switch", "Status", "Resource_state",
                          "Cheap_probe_interval", "Thorough_probe_interval", "Retry_count", "Retry_interval",
                          "Failover_mode", "START_TIMEOUT", "STOP_TIMEOUT", "MONITOR_STOP_TIMEOUT", "Scalable"};
    const char *lists[] = {"Resource_dependencies", "Resource_dependencies_weak", "Port_list"};
    const char *exts[] = {"Confdir_list", "Probe_timeout", "Monitor_retry_count", "Monitor_retry_interval"};
    for (auto _ : state) {
        zrha_resource_t h = nullptr;
        int rc = zrha_resource_open("r1", "rg1", &h);
        for (const char *t : ints) {
            int v = 0;
            // Return codes are ORed together, so one failed read leaves rc nonzero until the check
            // after the close.
            rc |= zrha_resource_get(h, t, &v);
        }
        for (const char *t : lists) {
            zrha_str_array_t *a = nullptr;
            rc |= zrha_resource_get(h, t, &a);
        }
        for (const char *t : exts) {
            zrha_extprop_value_t *e = nullptr;
            rc |= zrha_resource_get(h, "Extension", t, &e);
        }
        zrha_resource_close(h);
        if (rc != 0)
            state.SkipWithError("a read failed");
    }
}

void BM_SetStatus(benchmark::State &state)
{
    bench_root();
    for (auto _ : state)
        if (zrha_resource_setstatus("r1", "rg1", ZRHA_RSTATUS_OK, "Service is online.") != 0)
            state.SkipWithError("setstatus failed");
}

// The console shows just the aggregates of the five repetitions, while a file output still holds
// the single runs.
BENCHMARK(BM_StoreOpen)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Get)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_OpenGet20Close)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_SetStatus)->Repetitions(5)->DisplayAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
