// nginx from Debian under pmfd, started by a script that lets nginx put
// itself in the background. When only the master is killed, its worker
// lives on, keeps the port and answers: the tag's tree is not empty, so
// pmfd does nothing (no action, no restart) and -s still reaches the worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "pmf_fixture.h"
#include "pmf_proc.h"
#include "zrtest_util.h"

namespace {

using pmftest::Root;
using pmftest::wait_until;
using zrtest::free_port;

constexpr const char *kNginx = "/usr/sbin/nginx";

// The answer to one GET, or "" when nothing answers.
std::string http_get(int port) { return zrtest::http_get("127.0.0.1", port, 2000); }

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    for (const auto &p : pmf::proc_snapshot()) {
        if (p.ppid == parent && p.state != 'Z')
            out.push_back(p.pid);
    }
    return out;
}

TEST(PmfdNginx, KilledMasterLeavesAServingWorkerAndTheTagAlone)
{
    if (access(kNginx, X_OK) != 0)
        GTEST_SKIP() << "nginx is not installed";
    Root root;
    root.start_pmfd();
    std::string www = root.file("www");
    ASSERT_EQ(pmftest::run({"/bin/mkdir", "-p", www + "/tmp"}).status, 0);
    int port = free_port();
    std::ofstream(www + "/nginx.conf")
        << "worker_processes 1;\npid " << www << "/nginx.pid;\nerror_log " << www << "/error.log;\n"
        << "events { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " << www
        << "/tmp/b;\n proxy_temp_path " << www << "/tmp/p;\n fastcgi_temp_path " << www << "/tmp/f;\n"
        << " uwsgi_temp_path " << www << "/tmp/u;\n scgi_temp_path " << www << "/tmp/s;\n"
        << " server { listen 127.0.0.1:" << port << "; location / { return 200 \"ok\\n\"; } }\n}\n";
    std::string start = root.script("start", std::string(kNginx) + " -p " + www + " -c " + www +
                                                 "/nginx.conf -e " + www + "/error.log");
    std::string calls = root.file("calls");
    std::string action = root.script("action", "echo \"$1 $2\" >> " + calls + "\nexit 0");
    auto r = root.pmfadm({"-c", "ngx", "-a", action, "/bin/sh", "-c", start + " 2>/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return http_get(port).find(" 200 ") != std::string::npos; }, 10000));
    pid_t master = pmftest::read_pid(www + "/nginx.pid");
    ASSERT_GT(master, 0);
    std::vector<pid_t> workers;
    ASSERT_TRUE(wait_until([&] { return (workers = children_of(master)).size() == 1; }, 5000));

    kill(master, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !pmftest::exists(master); }, 5000)); // reaped, not a zombie
    EXPECT_TRUE(wait_until([&] { return pmftest::comm_of(pmftest::parent_of(workers[0])) == "pmfd-keeper"; }, 5000));
    EXPECT_NE(http_get(port).find(" 200 "), std::string::npos); // the worker still serves
    EXPECT_EQ(root.pmfadm({"-q", "ngx"}).status, 0);
    usleep(300 * 1000); // room for a wrong action run to show
    EXPECT_EQ(pmftest::read_file(calls), "");
    EXPECT_FALSE(root.logged("tag <ngx>: all its processes are gone"));

    r = root.pmfadm({"-s", "ngx", "-w", "10", "TERM"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(pmftest::exists(workers[0]));
    EXPECT_EQ(http_get(port), "");
    EXPECT_EQ(root.pmfadm({"-q", "ngx"}).status, 1);
}

} // namespace
