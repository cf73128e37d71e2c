// The probe history's evaluation at steady state (a full window, the oldest
// record reused each cycle), and the cost of running a program through
// hatimerun compared with running it directly.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "zrds.h"
#include "zrtest_run.h"

namespace {

int bench_now = 0;
int bench_clock() { return bench_now; }

// Cycles one second apart in a window of state.range(0) seconds: the window
// holds range(0) + 1 records, and every evaluation walks them.
void BM_EvaluateFullWindow(benchmark::State &state)
{
    zrds_fm_clock_fn previous = zrds_fm_set_clock(bench_clock);
    zrds_sysdef_prop_t sysdef{};
    sysdef.retry_count = 1000000;
    sysdef.retry_interval = static_cast<int>(state.range(0));
    zrds_r_info_t r_info{};
    r_info.sysdef = &sysdef;
    zrds_ptable_t pt{};
    pt.r_info = &r_info;
    zrds_probe_summary_t *s = nullptr;
    zrds_fm_init(&s, &pt);
    bench_now = 0;
    for (int64_t i = 0; i <= state.range(0) + 1; ++i, ++bench_now)
        zrds_fm_evaluate(s, 0.5f, 10.0f);
    for (auto _ : state) {
        ++bench_now;
        benchmark::DoNotOptimize(zrds_fm_evaluate(s, 0.5f, 10.0f));
    }
    zrds_fm_close(&s);
    zrds_fm_set_clock(previous);
}
BENCHMARK(BM_EvaluateFullWindow)->Arg(5)->Arg(60)->Arg(600);

void run(const std::vector<std::string> &args) { zrtest::wait_exit(zrtest::spawn(args)); }

void BM_RunTrueDirectly(benchmark::State &state)
{
    for (auto _ : state)
        run({"/bin/true"});
}
BENCHMARK(BM_RunTrueDirectly)->UseRealTime();

void BM_RunTrueUnderHatimerun(benchmark::State &state)
{
    const std::string runner = ZR_BUILD_DIR "/src/platform/hatimerun/hatimerun";
    for (auto _ : state)
        run({runner, "-t", "10", "/bin/true"});
}
BENCHMARK(BM_RunTrueUnderHatimerun)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
