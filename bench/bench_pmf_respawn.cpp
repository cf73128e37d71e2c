// pmfd's own side of a restart: the time from SIGKILL of a tag's command to
// the first instruction of the new command's main (bench_pmf_stamp, a
// static program that reports the monotonic clock at once), without any
// server's start. Side by side, in one interleaved loop: pmfd restarting
// the tag itself (-n -1), pmfd with an action program that allows it at
// once (/bin/true), and runit's runsv running the same program as its run.
// Usage: bench_pmf_respawn [ROUNDS (default 15)]; medians and ranges.
// ZR_BENCH_PMFD names another pmfd to run (pmfadm stays this build's), for
// comparing two builds of it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_supervised.h"

namespace {

const std::string kStamp = std::string(ZR_BUILD_DIR) + "/bench/bench_pmf_stamp";

int64_t mono_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The datagram socket a command's stamps arrive on.
class StampSocket {
public:
    explicit StampSocket(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof sa.sun_path)
            return;
        strcpy(sa.sun_path, path.c_str());
        struct timeval limit {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ok_ = bind(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~StampSocket()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // The next stamp (pid, monotonic ns); false after 10 s without one.
    bool next(pid_t &pid, int64_t &at)
    {
        char buf[64];
        ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0)
            return false;
        buf[n] = '\0';
        long long ns = 0;
        int p = 0;
        if (sscanf(buf, "%d %lld", &p, &ns) != 2)
            return false;
        pid = p;
        at = ns;
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// One supervised stamp program: its socket and the pid of its current run.
struct Variant {
    std::string name;
    std::unique_ptr<StampSocket> stamps;
    pid_t pid = -1;
    std::vector<double> us;
    bool failed = false;

    bool first()
    {
        int64_t at = 0;
        return stamps->next(pid, at);
    }
    // SIGKILL of the current run to the new run's stamp, in microseconds; -1 on a time-out.
    double once()
    {
        int64_t t0 = mono_ns();
        if (pid <= 0 || kill(pid, SIGKILL) != 0)
            return -1;
        pid_t next = -1;
        int64_t at = 0;
        if (!stamps->next(next, at) || next == pid)
            return -1;
        pid = next;
        return static_cast<double>(at - t0) / 1000.0;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (argc > 2 || rounds < 1 || rounds > 1000) {
        fprintf(stderr, "usage: bench_pmf_respawn [ROUNDS (1 to 1000, default 15)]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    zrtest::TempDir tmp("pmfr");
    std::string dir = tmp.path();
    std::string pmfadm = "ZR_ROOT=" + dir + " " + bench::kPmfadm;
    const char *other = getenv("ZR_BENCH_PMFD");
    pid_t pmfd = bench::spawn_detached({other != nullptr && *other != '\0' ? other : bench::kPmfd, "-f"}, dir);
    bool pmfd_up = false;
    for (int i = 0; i < 1000 && !pmfd_up; ++i) {
        pmfd_up = system((pmfadm + " -q probe 2>/dev/null; [ $? -eq 1 ]").c_str()) == 0;
        if (!pmfd_up)
            usleep(10000);
    }
    std::vector<Variant> variants;
    auto add = [&](const std::string &name, const std::string &sock) {
        Variant v;
        v.name = name;
        v.stamps = std::make_unique<StampSocket>(sock);
        variants.push_back(std::move(v));
        return variants.back().stamps->ok();
    };
    bool ok = pmfd_up;
    ok = ok && add("pmfd, restarting the tag itself (-n -1)", dir + "/bare.sock") &&
         system((pmfadm + " -c bare -n -1 " + kStamp + " " + dir + "/bare.sock").c_str()) == 0;
    ok = ok && add("pmfd, action program /bin/true", dir + "/act.sock") &&
         system((pmfadm + " -c act -a /bin/true " + kStamp + " " + dir + "/act.sock").c_str()) == 0;
    pid_t runsv = -1;
    std::string service = dir + "/service";
    bool have_runit = access(bench::kRunsv, X_OK) == 0;
    if (have_runit) {
        mkdir(service.c_str(), 0755);
        symlink(kStamp.c_str(), (service + "/run").c_str());
        ok = ok && add("runsv", service + "/stamp.sock");
        runsv = bench::spawn_detached({bench::kRunsv, service});
    } else {
        printf("skipped: runsv: peer not found: %s (apt install runit)\n", bench::kRunsv);
    }
    for (Variant &v : variants)
        ok = ok && v.first();
    if (!ok) {
        fprintf(stderr, "bench_pmf_respawn: the supervised programs did not start\n");
    } else {
        for (int round = 0; round < rounds; ++round) {
            // Both supervisors hold back a restart of a run that died
            // within a second of its start.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            for (size_t k = 0; k < variants.size(); ++k) {
                Variant &v = variants[(k + static_cast<size_t>(round)) % variants.size()];
                if (v.failed)
                    continue;
                double us = v.once();
                if (us < 0) {
                    printf("failed: %s: no new run within 10 s, row dropped\n", v.name.c_str());
                    v.failed = true;
                    continue;
                }
                v.us.push_back(us);
            }
        }
        printf("\n%d rounds, SIGKILL of the command to the new command's main, medians (min-max)\n", rounds);
        printf("| supervisor | median | min-max | ratio to runsv |\n|---|---|---|---|\n");
        double peer = have_runit && !variants.back().failed ? median(variants.back().us) : 0;
        for (const Variant &v : variants) {
            if (v.failed || v.us.empty())
                continue;
            double m = median(v.us);
            auto [lo, hi] = std::minmax_element(v.us.begin(), v.us.end());
            printf("| %s | %.0f us | %.0f-%.0f us | %s |\n", v.name.c_str(), m, *lo, *hi,
                   peer > 0 ? (std::to_string(m / peer).substr(0, 4) + "x").c_str() : "-");
        }
    }
    system((pmfadm + " -s bare KILL -w 5 >/dev/null 2>&1").c_str());
    system((pmfadm + " -s act KILL -w 5 >/dev/null 2>&1").c_str());
    if (pmfd > 0) {
        kill(pmfd, SIGTERM);
        waitpid(pmfd, nullptr, 0);
    }
    if (runsv > 0) {
        kill(runsv, SIGTERM); // runsv ends its run with TERM, then itself
        waitpid(runsv, nullptr, 0);
    }
    return ok ? 0 : 1;
}
