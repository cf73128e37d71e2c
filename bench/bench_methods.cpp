// The method programs as whole processes, as a resource group manager runs
// them, under a private root with a warm store: cvn_validate and
// cvn_monitor_check on a resource with one network resource and two nginx
// instances, and START until it returns with every instance answering,
// beside the same two servers brought up by their start scripts alone; and
// one HA API get on an open handle, in this process.
//
// With ZR_BENCH_ETCD=1 or 3 the store is on that many etcd members of the
// benchmark's own (loopback, free ports), and the node's zrgmd runs, so
// that the programs reach the store through its view; with
// ZR_BENCH_ETCD_TLS=1 as well, the members take TLS with client
// certificates, as scripts/cluster.sh --store etcd makes them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "bench_root.h"
#include "zrha.h"

namespace {

using bench::now_ms;
using bench::root;
using bench::run;
using bench::spawn;

// Whether 127.0.0.1:port answers "HEAD /" (plain) or accepts (secure).
bool answers(int port, bool connect_only)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    if (ok && !connect_only) {
        char buf[256];
        ok = send(fd, "HEAD / HTTP/1.0\n\n", 17, MSG_NOSIGNAL) == 17 && recv(fd, buf, sizeof buf, 0) > 0;
    }
    close(fd);
    return ok;
}

void method_once(benchmark::State &state, const char *program)
{
    if (!root().ok()) {
        state.SkipWithError("cannot make the private root");
        return;
    }
    std::vector<std::string> argv = root().method(program);
    for (auto _ : state) {
        if (run(argv) != 0) {
            state.SkipWithError("the method failed");
            break;
        }
    }
}

void BM_Validate(benchmark::State &state) { method_once(state, "cvn_validate"); }
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MonitorCheck(benchmark::State &state) { method_once(state, "cvn_monitor_check"); }
BENCHMARK(BM_MonitorCheck)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One get of an int property on an open handle.
void BM_Get(benchmark::State &state)
{
    zrha_resource_t h = nullptr;
    if (!root().ok() || zrha_resource_open("web", nullptr, &h) != 0) {
        state.SkipWithError("cannot open the resource");
        return;
    }
    for (auto _ : state) {
        int v = 0;
        if (zrha_resource_get(h, "Retry_count", &v) != 0) {
            state.SkipWithError("the get failed");
            break;
        }
    }
    zrha_resource_close(h);
}
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A status message written, then read back on an open handle (on etcd: one
// change through zrgmd, and the read waits until its view holds it).
void BM_StatusWriteRead(benchmark::State &state)
{
    if (!root().ok()) {
        state.SkipWithError("cannot make the private root");
        return;
    }
    long n = 0;
    for (auto _ : state) {
        std::string msg = "bench " + std::to_string(++n);
        zrha_resource_t h = nullptr;
        char *got = nullptr;
        bool ok = zrha_resource_setstatus("web", root().group.c_str(), ZRHA_RSTATUS_OK, msg.c_str()) == 0 &&
                  zrha_resource_open("web", nullptr, &h) == 0 && zrha_resource_get(h, "Status_msg", &got) == 0 &&
                  got != nullptr && msg == got;
        zrha_resource_close(h);
        if (!ok) {
            state.SkipWithError("the status was not read back");
            break;
        }
    }
}
BENCHMARK(BM_StatusWriteRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

bool both_answer()
{
    return answers(root().ports[0], false) && answers(root().ports[1], true);
}

bool both_gone(int64_t deadline)
{
    while (now_ms() < deadline) {
        if (!answers(root().ports[0], true) && !answers(root().ports[1], true))
            return true;
        usleep(5000);
    }
    return false;
}

// START returns once both instances answer on the resource's address.
void BM_StartUntilAnswering(benchmark::State &state)
{
    if (!root().ok()) {
        state.SkipWithError("cannot make the private root");
        return;
    }
    std::vector<std::string> start = root().method("cvn_svc_start"), stop = root().method("cvn_svc_stop");
    for (auto _ : state) {
        if (run(start) != 0 || !both_answer()) {
            state.SkipWithError("START failed");
            break;
        }
        state.PauseTiming();
        bool stopped = run(stop) == 0 && both_gone(now_ms() + 10000);
        state.ResumeTiming();
        if (!stopped) {
            state.SkipWithError("STOP failed");
            break;
        }
    }
}
BENCHMARK(BM_StartUntilAnswering)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

// The same two servers from their start scripts, polled every millisecond
// until both answer.
void BM_StartScriptsAlone(benchmark::State &state)
{
    if (!root().ok()) {
        state.SkipWithError("cannot make the private root");
        return;
    }
    std::string plain = root().dirs[0] + "/start 2>/dev/null";
    std::string secure = root().dirs[1] + "/start < " + root().dirs[1] + "/keypass 2>/dev/null";
    for (auto _ : state) {
        pid_t a = spawn({"/bin/sh", "-c", plain});
        pid_t b = spawn({"/bin/sh", "-c", secure});
        bool up = false;
        for (int64_t end = now_ms() + 10000; !up && now_ms() < end;) {
            up = both_answer();
            if (!up)
                usleep(1000);
        }
        state.PauseTiming();
        // Each shell waits for its server, its child: end the servers.
        for (pid_t shell : {a, b}) {
            std::string list = "/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children";
            FILE *f = fopen(list.c_str(), "r");
            int child = 0;
            while (f != nullptr && fscanf(f, "%d", &child) == 1)
                kill(child, SIGTERM);
            if (f != nullptr)
                fclose(f);
        }
        waitpid(a, nullptr, 0);
        waitpid(b, nullptr, 0);
        bool gone = both_gone(now_ms() + 10000);
        state.ResumeTiming();
        if (!up || !gone) {
            state.SkipWithError("the servers did not come up or go");
            break;
        }
    }
}
BENCHMARK(BM_StartScriptsAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
