// The method programs as whole processes, as a resource group manager runs
// them, under a private root with a warm store: cvn_validate and
// cvn_monitor_check on a resource with one network resource and two nginx
// instances, and START until it returns with every instance answering,
// beside the same two servers brought up by their start scripts alone; and
// one HA API get on an open handle, in this process.
//
// With ZR_BENCH_ETCD=1 or 3 the store is on that many etcd members of the
// benchmark's own (loopback, free ports), and the node's zrgmd runs, so
// that the programs reach the store through its view.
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

#include "zrha.h"
#include "zrtest_etcd.h"

extern char **environ;

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pid_t spawn(const std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int run(const std::vector<std::string> &words)
{
    pid_t pid = spawn(words);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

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

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// A private root with the store, the web server type, its programs and a
// running pmfd; one plain and one secure instance. Made once, removed at exit.
class Root {
public:
    Root()
    {
        char tmpl[] = "/tmp/zrbm.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        setenv("ZR_ROOT", dir_.c_str(), 1);
        if (const char *members = getenv("ZR_BENCH_ETCD"); members != nullptr && *members != '\0') {
            try {
                etcd_ = std::make_unique<zrtest::EtcdMembers>(dir_ + "/etcd", atoi(members));
            } catch (const std::exception &e) {
                fprintf(stderr, "%s\n", e.what());
                return;
            }
            setenv("ZR_STORE", "etcd", 1);
            setenv("ZR_ETCD_ENDPOINTS", etcd_->endpoints().c_str(), 1);
            setenv("ZR_ETCD_PREFIX", "/zrbench/", 1);
        }
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        for (const char *d : {"/usr/cluster/bin", "/var/cluster/run", "/opt/ORNX/cvn/bin"})
            std::filesystem::create_directories(dir_ + d);
        std::string build = ZR_BUILD_DIR;
        for (const char *p : {"pmf/pmfd", "pmf/pmfadm", "hatimerun/hatimerun"})
            link(build + "/src/platform/" + p, "/usr/cluster/bin/");
        for (const char *p : {"cvn_svc_start", "cvn_svc_stop", "cvn_validate", "cvn_update", "cvn_monitor_start",
                              "cvn_monitor_stop", "cvn_monitor_check", "cvn_probe", "cvn_pmf_action"})
            link(build + "/src/cmd/ha-services/qvhttp/" + p, "/opt/ORNX/cvn/bin/");
        group = "bm" + std::to_string(getpid());
        ports[0] = free_port();
        ports[1] = free_port();
        dirs[0] = dir_ + "/plain";
        dirs[1] = dir_ + "/secure";
        std::string kit = std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance";
        ok_ = run({kit, dirs[0], std::to_string(ports[0])}) == 0 &&
              run({kit, "-s", dirs[1], std::to_string(ports[1])}) == 0 && zrctl("cluster create bench") &&
              zrctl(std::string("node add ") + host + " 1") &&
              zrctl("type register " + std::string(ZR_SOURCE_DIR) + "/types/ORNX.cvn") &&
              zrctl("type register " + std::string(ZR_SOURCE_DIR) + "/types/ORNX.lhost") &&
              zrctl("group create " + group + " -p Nodelist=" + host) &&
              zrctl("resource create lh -g " + group + " -t ORNX.lhost -x HostnameList=127.0.0.1") &&
              zrctl("resource create web -g " + group + " -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=lh " +
                    "-p Port_list=" + std::to_string(ports[0]) + "/tcp," + std::to_string(ports[1]) +
                    "/tcp -x Confdir_list=" + dirs[0] + "," + dirs[1]) &&
              start_pmfd() && (etcd_ == nullptr || start_zrgmd(host));
    }
    ~Root()
    {
        if (zrgmd_ > 0) {
            kill(zrgmd_, SIGTERM);
            waitpid(zrgmd_, nullptr, 0);
        }
        if (pmfd_ > 0) {
            kill(pmfd_, SIGTERM);
            waitpid(pmfd_, nullptr, 0);
        }
        etcd_.reset();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> method(const char *program) const
    {
        return {dir_ + "/opt/ORNX/cvn/bin/" + program, "-R", "web", "-T", "ORNX.cvn", "-G", group};
    }

    std::string group;
    int ports[2] = {0, 0};
    std::string dirs[2];

private:
    void link(const std::string &target, const std::string &in) const
    {
        std::string name = target.substr(target.rfind('/') + 1);
        symlink(target.c_str(), (dir_ + in + name).c_str());
    }
    bool zrctl(const std::string &args) const
    {
        std::string cmd = std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl " + args + " >/dev/null 2>&1";
        int rc = system(cmd.c_str());
        return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    bool start_pmfd()
    {
        pmfd_ = spawn({dir_ + "/usr/cluster/bin/pmfd", "-f"});
        std::string pmfadm = dir_ + "/usr/cluster/bin/pmfadm";
        for (int64_t end = now_ms() + 10000; now_ms() < end;) {
            // Any answer from pmfd (the tag is not there: 1) means it runs.
            if (run({pmfadm, "-q", "bench-probe-tag"}) == 1)
                return true;
            usleep(10000);
        }
        return false;
    }

    bool start_zrgmd(const std::string &host)
    {
        zrgmd_ = spawn({std::string(ZR_BUILD_DIR) + "/src/platform/rgm/zrgmd", "-f"});
        std::string sock = dir_ + "/var/cluster/run/zrgmd." + host + ".sock";
        for (int64_t end = now_ms() + 10000; now_ms() < end; usleep(10000))
            if (access(sock.c_str(), F_OK) == 0)
                return true;
        return false;
    }

    std::string dir_;
    pid_t pmfd_ = -1;
    pid_t zrgmd_ = -1;
    std::unique_ptr<zrtest::EtcdMembers> etcd_;
    bool ok_ = false;
};

Root &root()
{
    static Root r;
    return r;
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
