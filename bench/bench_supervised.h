// bench_supervised.h - a server under a supervisor for the restart
// benchmarks: the time from SIGKILL of the server's whole process group to
// its port answering again, under pmfd (with an action program) or under
// runit's runsv. Servers: a tiny one (the benchmark itself with
// --tiny-server PORT, see bench::tiny_server) and Debian's nginx.
#ifndef BENCH_SUPERVISED_H
#define BENCH_SUPERVISED_H

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_nginx.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace bench {


using Clock = std::chrono::steady_clock;

inline const std::string kPmfd = std::string(ZR_BUILD_DIR) + "/src/platform/pmf/pmfd";
inline const std::string kPmfadm = std::string(ZR_BUILD_DIR) + "/src/platform/pmf/pmfadm";
constexpr const char *kRunsv = "/usr/bin/runsv";
constexpr const char *kChpst = "/usr/bin/chpst";
constexpr const char *kNginx = "/usr/sbin/nginx";
// The benchmark program itself, run with --tiny-server PORT for the tiny server.
inline std::string self_path;

[[noreturn]] inline void tiny_server(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0)
        _exit(1);
    const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        char buf[512];
        ssize_t n = read(c, buf, sizeof buf);
        (void)n;
        n = write(c, answer, sizeof answer - 1);
        close(c);
    }
}

// Whether 127.0.0.1:port answers a GET with an HTTP status line.
inline bool answers_get(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        char buf[64];
        ok = write(fd, req, sizeof req - 1) > 0 && read(fd, buf, sizeof buf) > 12 && memcmp(buf, "HTTP/1.", 7) == 0;
    }
    close(fd);
    return ok;
}

inline pid_t read_pid(const std::string &path)
{
    std::ifstream in(path);
    pid_t p = -1;
    in >> p;
    return p;
}

// Runs argv in a session of its own, its output to /dev/null, with ZR_ROOT
// set to root when one is given.
inline pid_t spawn_detached(const std::vector<std::string> &argv, const std::string &root = "")
{
    zrtest::Spawn how{.in = zrtest::kDevNull, .out = zrtest::kDevNull, .err = zrtest::kDevNull};
    how.group = zrtest::Spawn::Group::Session;
    if (!root.empty())
        how.env = {"ZR_ROOT=" + root};
    return zrtest::spawn(argv, how);
}

inline void write_script(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// One supervised server in a private directory.
class Setup {
public:
    // Under pmfd the tag runs with action as its action program (pmfd adds
    // "failed TAG"); pmfd and pmfadm get the setup's folder as ZR_ROOT.
    Setup(bool under_pmfd, bool nginx, const std::string &action = "/bin/true", const std::string &tag = "srv")
        : pmfd_(under_pmfd), tag_(tag)
    {
        port_ = free_port();
        std::string server;
        if (nginx) {
            mkdir((dir_ + "/tmp").c_str(), 0755);
            std::ofstream(dir_ + "/nginx.conf")
                << "daemon off;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
                << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                << " client_body_temp_path " << dir_ << "/tmp/b;\n proxy_temp_path " << dir_ << "/tmp/p;\n"
                << " fastcgi_temp_path " << dir_ << "/tmp/f;\n uwsgi_temp_path " << dir_ << "/tmp/u;\n"
                << " scgi_temp_path " << dir_ << "/tmp/s;\n"
                << " server { listen 127.0.0.1:" << port_ << "; location / { return 200 \"ok\\n\"; } }\n}\n";
            server = std::string(kNginx) + " -p " + dir_ + " -c " + dir_ + "/nginx.conf -e " + dir_ + "/error.log";
        } else {
            server = self_path + " --tiny-server " + std::to_string(port_);
        }
        // The same run script for both: runsv's child shares runsv's process
        // group, so chpst -P gives it one of its own; under pmfd it has one
        // already, and chpst without options only execs (the same cost).
        std::string chpst = std::string(kChpst) + (pmfd_ ? "" : " -P");
        // A pid file caught half-written reads as a new pid; only the new
        // server can answer by then, as the old one was gone before it started.
        write_script(dir_ + "/run", "echo $$ > " + dir_ + "/pid; exec " + chpst + " " + server);
        if (pmfd_) {
            supervisor_ = spawn_detached({kPmfd, "-f"}, dir_);
            wait_for([&] { return system((pmfadm() + " -q probe 2>/dev/null; [ $? -eq 1 ]").c_str()) == 0; });
            std::string cmd = pmfadm() + " -c '" + tag_ + "' -a '" + action + "' " + dir_ + "/run";
            ok_ = system(cmd.c_str()) == 0;
        } else {
            supervisor_ = spawn_detached({kRunsv, dir_});
            ok_ = true;
        }
        ok_ = ok_ && wait_for([&] { return answers_get(port_); });
    }
    ~Setup()
    {
        if (pmfd_)
            system((pmfadm() + " -s '" + tag_ + "' -w 5 KILL >/dev/null 2>&1").c_str());
        pid_t server = read_pid(dir_ + "/pid");
        kill(supervisor_, SIGTERM);
        if (!pmfd_ && server > 0)
            kill(-server, SIGKILL);
        waitpid(supervisor_, nullptr, 0);
    }
    bool ok() const { return ok_; }

    // Kills the server's process group once it has run for more than a
    // second (both supervisors slow down restarts of quick deaths) and
    // returns the seconds until the new server answers; -1 on a time-out.
    double once()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        pid_t old = read_pid(dir_ + "/pid");
        auto t0 = Clock::now();
        if (old <= 0 || kill(-old, SIGKILL) != 0)
            return -1;
        bool back = wait_for([&] { return read_pid(dir_ + "/pid") != old && answers_get(port_); });
        auto t1 = Clock::now();
        return back ? std::chrono::duration<double>(t1 - t0).count() : -1;
    }

private:
    std::string pmfadm() const { return "ZR_ROOT=" + dir_ + " " + kPmfadm; }

    template <typename F> bool wait_for(F pred)
    {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }

    bool pmfd_;
    std::string tag_;
    zrtest::TempDir tmp_{"pmfb"};
    std::string dir_ = tmp_.path();
    int port_ = 0;
    pid_t supervisor_ = -1;
    bool ok_ = false;
};

} // namespace bench

#endif // BENCH_SUPERVISED_H
