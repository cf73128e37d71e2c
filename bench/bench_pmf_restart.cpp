// Time from SIGKILL of a supervised web server's whole process group to its
// port answering again: the server under pmfd (with an action program that
// answers 0 at once) and the same server under runit's runsv, side by side.
// Servers: a tiny one (this program with --tiny-server PORT) and nginx.
// Run by hand: build-*/bench/bench_pmf_restart (medians in the report).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bench_supervised.h"

namespace {

using namespace bench;

void BM_Restart(benchmark::State &state, bool under_pmfd, bool nginx)
{
    if (nginx && access(kNginx, X_OK) != 0) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    if ((!under_pmfd && access(kRunsv, X_OK) != 0) || access(kChpst, X_OK) != 0) {
        state.SkipWithError("runit is not installed");
        return;
    }
    Setup setup(under_pmfd, nginx);
    if (!setup.ok()) {
        state.SkipWithError("the server did not come up");
        return;
    }
    for (auto _ : state) {
        double s = setup.once();
        if (s < 0) {
            state.SkipWithError("the server did not come back");
            return;
        }
        state.SetIterationTime(s);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_Restart, tiny_pmfd, true, false)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Restart, tiny_runsv, false, false)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Restart, nginx_pmfd, true, true)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Restart, nginx_runsv, false, true)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    char cwd[4096] = "";
    bench::self_path = argv[0][0] == '/' ? argv[0] : std::string(getcwd(cwd, sizeof cwd)) + "/" + argv[0];
    if (argc == 3 && strcmp(argv[1], "--tiny-server") == 0)
        bench::tiny_server(atoi(argv[2]));
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
