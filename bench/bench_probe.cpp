// bench_probe.cpp - probes per second of svc_probe against a real web server
// (nginx) on 127.0.0.1, beside the same number of plain connect, write,
// read and close calls made directly (the floor).
//
// The benchmark starts its own nginx with a minimal configuration in a
// temporary directory (daemon off, master process on, pid and logs in that
// directory, a free port on 127.0.0.1) and stops it by its pid at the end.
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

#include "cvn.h"

namespace {

namespace fs = std::filesystem;

const char kNginx[] = "/usr/sbin/nginx";
const char kRequest[] = "HEAD / HTTP/1.0\n\n";

fs::path nginx_dir;
pid_t nginx_pid = -1;
int nginx_port = 0;

bool start_nginx();
void stop_nginx();

// The server, started at first use and stopped (by pid) when the program ends.
struct Nginx {
    bool up;
    Nginx() : up(start_nginx())
    {
        if (!up)
            fprintf(stderr, "bench_probe: cannot start %s on 127.0.0.1\n", kNginx);
    }
    ~Nginx() { stop_nginx(); }
};

bool nginx_up()
{
    static Nginx server;
    return server.up;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool start_nginx()
{
    char tmpl[] = "/tmp/zrbnXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    nginx_dir = tmpl;
    nginx_port = free_port();
    fs::create_directories(nginx_dir / "tmp");
    std::string d = nginx_dir.string();
    std::ofstream conf(nginx_dir / "nginx.conf");
    conf << "daemon off;\n"
         << "master_process on;\n"
         << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/tmp;\n"
         << "  proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp;\n"
         << "  uwsgi_temp_path " << d << "/tmp;\n"
         << "  scgi_temp_path " << d << "/tmp;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << nginx_port << ";\n"
         << "    location / { return 200 \"ok\\n\"; }\n"
         << "  }\n"
         << "}\n";
    conf.close();

    nginx_pid = fork();
    if (nginx_pid < 0)
        return false;
    if (nginx_pid == 0) {
        std::string conf_path = d + "/nginx.conf";
        std::string err_path = d + "/error.log";
        execl(kNginx, kNginx, "-p", d.c_str(), "-e", err_path.c_str(), "-c", conf_path.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Ready when the port accepts a connection: poll with a deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connect_loopback(nginx_port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (waitpid(nginx_pid, nullptr, WNOHANG) == nginx_pid) {
            nginx_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void stop_nginx()
{
    if (nginx_pid > 0) {
        kill(nginx_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool reaped = false;
        while (!reaped && std::chrono::steady_clock::now() < deadline) {
            reaped = waitpid(nginx_pid, nullptr, WNOHANG) == nginx_pid;
            if (!reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!reaped) {
            kill(nginx_pid, SIGKILL);
            waitpid(nginx_pid, nullptr, 0);
        }
        nginx_pid = -1;
    }
    if (!nginx_dir.empty())
        fs::remove_all(nginx_dir);
}

void BM_SvcProbe(benchmark::State &state)
{
    zrds_extprop_t ext{};
    ext.probe_timeout = 5;
    zrds_sysdef_prop_t sys{};
    zrds_r_info_t r{};
    r.extprop = &ext;
    r.sysdef = &sys;
    zrds_ptable_t pt{};
    pt.r_name = "bench";
    pt.rg_name = "bench-rg";
    pt.rt_name = "ORNX.cvn";
    pt.r_info = &r;
    uint32_t ip = htonl(INADDR_LOOPBACK);
    if (!nginx_up()) {
        state.SkipWithError("no web server");
        return;
    }
    for (auto _ : state) {
        float result = svc_probe(ip, nginx_port, 0, &pt, 1);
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
    if (!nginx_up()) {
        state.SkipWithError("no web server");
        return;
    }
    for (auto _ : state) {
        int fd = connect_loopback(nginx_port);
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
