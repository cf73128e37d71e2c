// rgm_e2e_fixture.h - a one-node cluster under a private root with the real
// programs: pmfd, zrgmd, the web server type's nine programs and the
// logical hostname type's, a logical hostname on 127.0.0.1 and a web server
// resource with two nginx instances (the second one secure) on free
// loopback ports.
#ifndef RGM_E2E_FIXTURE_H
#define RGM_E2E_FIXTURE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zrgmd_fixture.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace rgme2e {

using zrtest::PrivateRoot;
using zrtest::RunResult;

using zrtest::free_port;
using zrtest::read_file;

// The status line of one "GET /" on 127.0.0.1:port; "" when none came in time.
inline std::string http_get(int port, int timeout_ms = 1000) { return zrtest::http_status("127.0.0.1", port, timeout_ms); }

// Whether something accepts a connection on 127.0.0.1:port.
inline bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The pids whose argv[0] is prog.
inline std::vector<pid_t> pids_of(const std::string &prog)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        if (cmd.c_str() == prog)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

class E2eTest : public rgmtest::ZrgmdTest {
protected:
    void SetUp() override
    {
        host = zrtest::hostname();
        // The fault monitor's socket in /tmp is named after the group and
        // the resource: names of this test's own.
        std::string id = std::to_string(getpid());
        rg = "g" + id;
        web = "w" + id;
        lh = "l" + id;
        root = std::make_unique<PrivateRoot>();
        // A presence that outlasts a loaded machine's stalls: these tests
        // are about the services, and a renewal held up past a 3 s lease
        // would fence the node in the middle of them (the fencing has
        // tests of its own).
        zrtest::make_dirs(root->rooted("/etc/cluster/zr"));
        std::ofstream(root->rooted("/etc/cluster/zr/store.conf")) << "lease_ttl = " << kLeaseSeconds << "\n";
        const char *progs[][3] = {
            {"src/cmd/ha-services/qvhttp", "/opt/ORNX/cvn/bin", "cvn_probe cvn_svc_start cvn_svc_stop cvn_validate "
                                                               "cvn_update cvn_monitor_start cvn_monitor_stop "
                                                               "cvn_monitor_check cvn_pmf_action"},
            {"src/platform/lhost", "/opt/ORNX/lhost/bin", "lhost_start lhost_stop lhost_validate lhost_monitor_check"},
        };
        for (const auto &p : progs) {
            zrtest::make_dirs(root->rooted(p[1]));
            std::istringstream names(p[2]);
            std::string n;
            while (names >> n)
                symlink((std::string(ZR_BUILD_DIR) + "/" + p[0] + "/" + n).c_str(),
                        (root->rooted(p[1]) + "/" + n).c_str());
        }
        root->register_type("ORNX.lhost");
        root->register_type("ORNX.cvn");
        plain = root->path() + "/plain";
        secure = root->path() + "/secure";
        p1 = free_port();
        p2 = free_port();
        std::string kit = std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance";
        ASSERT_EQ(root->run({kit, plain, std::to_string(p1)}).status, 0);
        ASSERT_EQ(root->run({kit, "-s", secure, std::to_string(p2)}).status, 0);
        before_pmfd();
        root->start_pmfd();
        start_zrgmd();
        must("group create " + rg + " -p Nodelist=" + host);
        must("resource create " + lh + " -g " + rg + " -t ORNX.lhost -x HostnameList=127.0.0.1");
    }

    // What a test sets up in the root before pmfd starts (its settings).
    virtual void before_pmfd() {}

    void TearDown() override
    {
        if (zrgmd > 0) {
            zrctl("offline " + rg);
            stop_zrgmd(SIGKILL);
        }
        root.reset();
    }

    // The web server resource; extra settings after the common ones.
    void create_web(const std::string &extra = "")
    {
        must("resource create " + web + " -g " + rg + " -t ORNX.cvn -p Scalable=TRUE -p Port_list=" +
             std::to_string(p1) + "/tcp," + std::to_string(p2) + "/tcp -p Network_resources_used=" + lh +
             " -x Confdir_list=" + plain + "," + secure +
             " -x Probe_timeout=2 -p Thorough_probe_interval=2 -p Retry_interval=60 " + extra);
    }

    // The nginx of an instance directory (its pid file), 0 when none runs.
    pid_t nginx(const std::string &dir) const
    {
        pid_t pid = static_cast<pid_t>(atoi(read_file(dir + "/logs/nginx.pid").c_str()));
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    }
    // The instance's nginx once it runs (0 when none came within 20 s).
    pid_t live_nginx(const std::string &dir) const
    {
        pid_t pid = 0;
        zrtest::wait_until([&] { return (pid = nginx(dir)) != 0; }, 20000);
        return pid;
    }
    // A signal to one process this test found; never to a group (pid 0 or
    // less would reach this test's own processes). SIGCONT goes only to a
    // process this test stopped that is still there (the same command
    // line): once it ended, its pid may be another test's process by now,
    // one that test stopped on purpose.
    void signal(pid_t pid, int sig)
    {
        if (pid <= 0) {
            ADD_FAILURE() << "no process to send signal " << sig << " to";
            return;
        }
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (sig == SIGSTOP)
            stopped_[pid] = cmdline;
        if (sig == SIGCONT) {
            auto it = stopped_.find(pid);
            if (it == stopped_.end() || it->second != cmdline || cmdline.empty())
                return;
            stopped_.erase(it);
        }
        kill(pid, sig);
    }
    std::vector<pid_t> probes() const { return pids_of(root->rooted("/opt/ORNX/cvn/bin/cvn_probe")); }
    // Whether the fault monitor's restart is over: no START runs.
    bool no_start_runs() const { return pids_of(root->rooted("/opt/ORNX/cvn/bin/cvn_svc_start")).empty(); }
    bool answers() const { return http_get(p1) == "HTTP/1.1 200 OK" && accepts(p2); }
    // A plain instance back with a new nginx that answers.
    bool back(pid_t old) const
    {
        pid_t now = nginx(plain);
        return now != 0 && now != old && http_get(p1) == "HTTP/1.1 200 OK";
    }

    // The group's state on this node.
    std::string rg_state() { return state("group", rg, "RG_state"); }
    // Whether the fault monitor listens on its notification socket.
    bool monitor_ready() const { return access(root->rooted("/var/cluster/run/fm/" + rg + "_" + web + ".sock").c_str(), F_OK) == 0; }

    // Whether any program of the root logged the message.
    bool logged(const std::string &msg) const
    {
        for (const auto &r : root->syslog())
            if (r.message == msg)
                return true;
        return false;
    }

    static constexpr int kLeaseSeconds = 15;
    std::map<pid_t, std::string> stopped_; // what signal() stopped: the command line of each
    std::string rg, web, lh, plain, secure;
    int p1 = 0, p2 = 0;
};

} // namespace rgme2e

#endif // RGM_E2E_FIXTURE_H
