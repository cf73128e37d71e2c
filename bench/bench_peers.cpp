// bench_peers - the data service beside the programs a user would pick
// instead, measured in one interleaved loop (each round runs every row, ours
// and the peer's in turn, the order swapped every round; the probe rows
// take ten such pairs of 20-call samples a round) and reported as medians,
// ranges and ratios:
//
//   validate       cvn_validate        beside the resource agent's validate-all
//   monitor        cvn_monitor_check   beside its monitor at depth 0
//   restart        SIGKILL of a tiny server to answering again: pmfd with
//                  cvn_pmf_action as the action program, beside runit's runsv
//   connect probe  the connect-only probe (secure instances) beside a bare
//                  connect and close
//   HTTP probe     the HTTP probe beside a bare connect, write, read, close
//
// The peers are Debian's (apt install resource-agents runit): the agent
// /usr/lib/ocf/resource.d/heartbeat/nginx runs with OCF_ROOT and its
// OCF_RESKEY_* settings pointing at a private nginx on loopback, which it
// starts and stops itself. A row whose peer is not installed is skipped,
// saying so. Run by hand: build/bench/bench_peers [ROUNDS [WORD]] (15
// rounds by default; WORD keeps only the rows whose figure holds it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_nginx.h"
#include "bench_root.h"
#include "bench_supervised.h"
#include "cvn.h"
#include "zrds_net_tcp.h"
#include "zrtest_util.h"

namespace {

constexpr const char *kAgent = "/usr/lib/ocf/resource.d/heartbeat/nginx";
// The probe rows: a sample is the mean of kProbeBatch calls, and a round
// takes kProbePairs pairs of samples, ours and the peer's in turn, so that
// both sides meet the same load on a shared machine.
constexpr int kProbeBatch = 20;
constexpr int kProbePairs = 10;

// Seconds that fn takes; fn's false makes the sample -1 (a failed run).
double timed(const std::function<bool()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? s : -1;
}

struct Row {
    std::string figure;
    bool peer_over_ours; // the ratio as the peer's time over ours (else ours over the peer's)
    std::string aim;
    double unit; // seconds per shown unit
    const char *unit_name;
    std::function<double()> ours, peer;
    std::string skipped; // why the row is not measured
    std::vector<double> ours_s{}, peer_s{};
    bool failed = false;
    int pairs = 1; // pairs of samples per round
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string shown(double seconds, const Row &r)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f %s", seconds / r.unit < 10 ? 2 : 1, seconds / r.unit, r.unit_name);
    return buf;
}

// The agent's private nginx: its own configuration, pid file, logs and
// temporary files in a folder of its own, on a free loopback port.
class AgentServer {
public:
    AgentServer()
    {
        int port = bench::free_port();
        std::filesystem::create_directories(dir_ + "/tmp");
        std::filesystem::create_directories(dir_ + "/rsctmp");
        std::ofstream(dir_ + "/nginx.conf")
            << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
            << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << dir_ << "/tmp/b;\n proxy_temp_path " << dir_ << "/tmp/p;\n"
            << " fastcgi_temp_path " << dir_ << "/tmp/f;\n uwsgi_temp_path " << dir_ << "/tmp/u;\n"
            << " scgi_temp_path " << dir_ << "/tmp/s;\n"
            << " server { listen 127.0.0.1:" << port << "; location / { return 200 \"ok\\n\"; } }\n}\n";
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        setenv("OCF_ROOT", "/usr/lib/ocf", 1);
        setenv("OCF_RESOURCE_INSTANCE", "benchweb", 1);
        setenv("OCF_RESKEY_configfile", (dir_ + "/nginx.conf").c_str(), 1);
        setenv("OCF_RESKEY_httpd", "/usr/sbin/nginx", 1);
        setenv("OCF_RESKEY_port", std::to_string(port).c_str(), 1);
        setenv("OCF_RESKEY_status10url", url.c_str(), 1);
        setenv("OCF_CHECK_LEVEL", "0", 1);
        setenv("HA_RSCTMP", (dir_ + "/rsctmp").c_str(), 1);
        up_ = bench::run({kAgent, "start"}) == 0;
    }
    ~AgentServer()
    {
        if (bench::run({kAgent, "stop"}) != 0) {
            pid_t pid = bench::read_pid(dir_ + "/nginx.pid");
            if (pid > 0)
                kill(pid, SIGTERM);
        }
    }
    bool up() const { return up_; }

private:
    zrtest::TempDir tmp_{"zrpeer"};
    std::string dir_ = tmp_.path();
    bool up_ = false;
};

// The per-call time of kProbeBatch calls of fn; -1 when one fails.
double batch(const std::function<bool()> &fn)
{
    double s = timed([&] {
        for (int i = 0; i < kProbeBatch; ++i)
            if (!fn())
                return false;
        return true;
    });
    return s < 0 ? s : s / kProbeBatch;
}

bool floor_exchange(int port, bool converse)
{
    static const char request[] = "HEAD / HTTP/1.0\n\n";
    int fd = bench::connect_loopback(port);
    if (fd < 0)
        return false;
    bool ok = true;
    if (converse) {
        char reply[1024];
        ok = send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0;
        ssize_t n = 0;
        while (ok && (n = recv(fd, reply, sizeof reply - 1, 0)) > 0) {
        }
        ok = ok && n == 0;
    }
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    char cwd[4096] = "";
    bench::self_path = argv[0][0] == '/' ? argv[0] : std::string(getcwd(cwd, sizeof cwd)) + "/" + argv[0];
    if (argc == 3 && strcmp(argv[1], "--tiny-server") == 0)
        bench::tiny_server(atoi(argv[2]));
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1 || rounds > 1000 || argc > 3) {
        fprintf(stderr, "usage: bench_peers [ROUNDS (1 to 1000, default 15) [WORD (only the rows whose figure "
                        "holds it)]]\n");
        return 2;
    }
    const char *only = argc > 2 ? argv[2] : nullptr;
    signal(SIGPIPE, SIG_IGN);

    bench::Root &root = bench::root();
    if (!root.ok()) {
        fprintf(stderr, "bench_peers: cannot make the private root\n");
        return 1;
    }
    bool have_agent = access(kAgent, X_OK) == 0;
    bool have_runit = access(bench::kRunsv, X_OK) == 0 && access(bench::kChpst, X_OK) == 0;
    std::unique_ptr<AgentServer> agent;
    if (have_agent)
        agent = std::make_unique<AgentServer>();
    std::string no_agent = !have_agent        ? std::string("peer not found: ") + kAgent + " (apt install resource-agents)"
                           : !agent->up()      ? "the resource agent could not start its nginx"
                                               : "";
    std::unique_ptr<bench::Setup> ours_sv, peer_sv;
    std::string no_runit = have_runit ? "" : "peer not found: runsv and chpst (apt install runit)";
    if (have_runit) {
        std::string action = std::string(ZR_BUILD_DIR) + "/src/cmd/ha-services/qvhttp/cvn_pmf_action";
        ours_sv = std::make_unique<bench::Setup>(true, false, action, root.group + ",web,0.svc");
        peer_sv = std::make_unique<bench::Setup>(false, false);
        if (!ours_sv->ok() || !peer_sv->ok())
            no_runit = "a supervised server did not come up";
    }
    bench::Nginx web(false);
    std::string no_web = web.up() ? "" : "cannot start nginx on 127.0.0.1";

    bench::ProbeTable table("web", root.group.c_str());
    uint32_t ip = htonl(INADDR_LOOPBACK);

    auto method = [&](const char *program) {
        std::vector<std::string> words = root.method(program);
        return [words] { return timed([&] { return bench::run(words) == 0; }); };
    };
    auto agent_action = [](const char *action) {
        return [action] { return timed([&] { return bench::run({kAgent, action}) == 0; }); };
    };
    std::vector<Row> rows;
    rows.push_back({"cvn_validate vs validate-all", true, ">= 10x", 1e-3, "ms", method("cvn_validate"),
                    agent_action("validate-all"), no_agent});
    rows.push_back({"cvn_monitor_check vs monitor (depth 0)", true, ">= 10x", 1e-3, "ms", method("cvn_monitor_check"),
                    agent_action("monitor"), no_agent});
    rows.push_back({"SIGKILL to answering: pmfd + cvn_pmf_action vs runsv", false, "<= 1.25x", 1e-3, "ms",
                    [&] { return ours_sv->once(); }, [&] { return peer_sv->once(); }, no_runit});
    rows.push_back({"connect-only probe vs connect+close", false, "<= 1.1x", 1e-6, "us",
                    [&] { return batch([&] { return zrds_simple_probe("127.0.0.1", web.port(), 5) == 0; }); },
                    [&] { return batch([&] { return floor_exchange(web.port(), false); }); }, no_web});
    rows.back().pairs = kProbePairs;
    rows.push_back({"HTTP probe vs connect/write/read/close", false, "<= 1.1x", 1e-6, "us",
                    [&] { return batch([&] { return svc_probe(ip, web.port(), 0, &table.pt, 1) == 0.0f; }); },
                    [&] { return batch([&] { return floor_exchange(web.port(), true); }); }, no_web});
    rows.back().pairs = kProbePairs;

    if (only != nullptr)
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const Row &r) { return r.figure.find(only) == std::string::npos; }),
                   rows.end());
    for (Row &row : rows)
        if (!row.skipped.empty())
            printf("skipped: %s: %s\n", row.figure.c_str(), row.skipped.c_str());
    for (int round = 0; round < rounds; ++round) {
        for (Row &row : rows) {
            for (int k = 0; k < row.pairs && row.skipped.empty() && !row.failed; ++k) {
                bool ours_first = (round + k) % 2 == 0;
                double first = ours_first ? row.ours() : row.peer();
                double second = ours_first ? row.peer() : row.ours();
                double ours = ours_first ? first : second, peer = ours_first ? second : first;
                if (ours < 0 || peer < 0) {
                    printf("failed: %s: %s run failed, row dropped\n", row.figure.c_str(),
                           ours < 0 ? "our" : "the peer's");
                    row.failed = true;
                    continue;
                }
                row.ours_s.push_back(ours);
                row.peer_s.push_back(peer);
            }
        }
    }

    printf("\n%d rounds (the probe rows: %d pairs of %d-call samples a round), medians (min-max)\n", rounds,
           kProbePairs, kProbeBatch);
    printf("| figure | ours | peer | ratio | aim | ours min-max | peer min-max |\n|---|---|---|---|---|---|---|\n");
    for (const Row &row : rows) {
        if (!row.skipped.empty() || row.failed || row.ours_s.empty())
            continue;
        double o = median(row.ours_s), p = median(row.peer_s);
        double ratio = row.peer_over_ours ? p / o : o / p;
        auto [omin, omax] = std::minmax_element(row.ours_s.begin(), row.ours_s.end());
        auto [pmin, pmax] = std::minmax_element(row.peer_s.begin(), row.peer_s.end());
        printf("| %s | %s | %s | %.2fx%s | %s | %s-%s | %s-%s |\n", row.figure.c_str(), shown(o, row).c_str(),
               shown(p, row).c_str(), ratio, row.peer_over_ours ? " (peer/ours)" : " (ours/peer)", row.aim.c_str(),
               shown(*omin, row).c_str(), shown(*omax, row).c_str(), shown(*pmin, row).c_str(),
               shown(*pmax, row).c_str());
    }
    return 0;
}
