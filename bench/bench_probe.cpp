// bench_probe.cpp - probes per second of svc_probe against a real web server
// (nginx) on 127.0.0.1, beside the same number of plain connect, write,
// read and close calls made directly (the floor).
//
// The benchmark starts its own nginx (bench_nginx.h) and stops it by its
// pid at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_nginx.h"
#include "cvn.h"

namespace {

const char kRequest[] = "HEAD / HTTP/1.0\n\n";

bench::Nginx &server()
{
    static bench::Nginx n(false);
    if (!n.up())
        fprintf(stderr, "bench_probe: cannot start nginx on 127.0.0.1\n");
    return n;
}

void BM_SvcProbe(benchmark::State &state)
{
    bench::ProbeTable t;
    uint32_t ip = htonl(INADDR_LOOPBACK);
    if (!server().up()) {
        state.SkipWithError("no web server");
        return;
    }
    for (auto _ : state) {
        float result = svc_probe(ip, server().port(), 0, &t.pt, 1);
        if (result != 0.0f) {
            state.SkipWithError("probe failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SvcProbe)->UseRealTime();

// The same conversation with no alarm, no handler and no clock: the floor.
void BM_PlainFloor(benchmark::State &state)
{
    char reply[1024];
    if (!server().up()) {
        state.SkipWithError("no web server");
        return;
    }
    for (auto _ : state) {
        int fd = bench::connect_loopback(server().port());
        if (fd < 0 || send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) {
            if (fd >= 0)
                close(fd);
            state.SkipWithError("plain exchange failed");
            break;
        }
        ssize_t n;
        do
            n = recv(fd, reply, 1023, 0);
        while (n == 1023);
        close(fd);
        if (n < 0) {
            state.SkipWithError("plain read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFloor)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
