// The cost of escaping log values: a status-like message formatted by the
// C library beside the same message through the escaping formatter, with
// plain values and with a value holding control characters.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "zrds_util_logfmt.h"

namespace {

std::string escaped(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string escaped(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string s = zrds_log_format(format, ap);
    va_end(ap);
    return s;
}

const char kDir[] = "/srv/web/instances/plain-8080";
const char kDirWithNewline[] = "/srv/web/instances/plain-8080\nZR[ORNX.cvn]: forged";

void BM_Vsnprintf(benchmark::State &state)
{
    char buf[2048];
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "File %s/config/ostrel.conf is not readable: %s (%d).", kDir,
                         "No such file or directory", 2);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Vsnprintf);

void BM_Escaped(benchmark::State &state)
{
    const char *dir = state.range(0) == 0 ? kDir : kDirWithNewline;
    for (auto _ : state) {
        std::string s = escaped("File %s/config/ostrel.conf is not readable: %s (%d).", dir,
                                "No such file or directory", 2);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_Escaped)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
