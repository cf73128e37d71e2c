// test_service_support.h - what the service module's and the programs'
// tests share: a private root with the web server type, a logical hostname
// on loopback, real instance directories, and property tables built the way
// a method builds them.
#ifndef TEST_SERVICE_SUPPORT_H
#define TEST_SERVICE_SUPPORT_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace cvntest {

inline const std::string kPeer = "zrpeer2";

using zrtest::free_port;

// Makes an instance directory with the kit (secure: TLS, keypass).
inline void make_instance(const zrtest::PrivateRoot &root, const std::string &dir, int port, bool secure)
{
    std::vector<std::string> argv = {std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance"};
    if (secure)
        argv.push_back("-s");
    argv.push_back(dir);
    argv.push_back(std::to_string(port));
    zrtest::RunResult res = root.run(argv);
    ASSERT_EQ(res.status, 0) << "make-instance " << dir << ": " << res.err;
}

// The log records at one priority, as "message" lines.
inline std::vector<std::string> messages_at(const std::vector<zrtest::LogRecord> &recs, int priority)
{
    std::vector<std::string> out;
    for (const auto &r : recs)
        if (r.priority == priority)
            out.push_back(r.message);
    return out;
}

// What an HTTP client sees on 127.0.0.1:port: the reply to "HEAD /", or ""
// when the connection is refused or nothing comes within a few seconds.
inline std::string http_head(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    struct timeval tv = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
        const char req[] = "HEAD / HTTP/1.0\r\n\r\n";
        if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
            char buf[1024];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// Whether 127.0.0.1:port accepts a connection.
inline bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// The resource's status code and message on this node, read through the HA API.
inline std::pair<int, std::string> status_of(const std::string &r, const std::string &rg)
{
    zrha_resource_t h = nullptr;
    int code = -1;
    char *msg = nullptr;
    std::pair<int, std::string> out{-1, "(unreadable)"};
    if (zrha_resource_open(r.c_str(), rg.c_str(), &h) == 0 && zrha_resource_get(h, "Status", &code) == 0 &&
        zrha_resource_get(h, "Status_msg", &msg) == 0)
        out = {code, msg != nullptr ? msg : ""};
    zrha_resource_close(h);
    return out;
}

inline std::string dump(const std::vector<zrtest::LogRecord> &recs)
{
    std::string s;
    for (const auto &l : zrtest::syslog_lines(recs))
        s += "  " + l + "\n";
    return s;
}

// Registers a type of types/ without its VALIDATE method, so that zrctl
// stores configurations as given (the tests judge them themselves), under
// another name when `rename` is set.
inline void register_unvalidated(const zrtest::PrivateRoot &root, const std::string &type,
                                 const std::string &rename = "")
{
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/" + type);
    std::string name = rename.empty() ? type : rename;
    std::string file = root.path() + "/" + name + ".type", line;
    std::ofstream out(file);
    while (std::getline(in, line)) {
        if (line.rfind("rt VALIDATE ", 0) == 0)
            continue;
        out << (line.rfind("type ", 0) == 0 ? "type " + name : line) << "\n";
    }
    out.close();
    root.register_type(file);
}

// A cluster of this node and a peer, with the web server type (RT_basedir
// under the root, where the built programs are linked), the logical
// hostname and storage types, and group rg holding logical hostname lh on
// 127.0.0.1.
class CvnCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::make_unique<zrtest::PrivateRoot>(
            std::vector<std::pair<std::string, int>>{{zrtest::hostname(), 1}, {kPeer, 2}});
        host = zrtest::hostname();
        register_unvalidated(*root, "ORNX.cvn");
        root->register_type("ORNX.lhost");
        root->register_type("ORNX.Mountkeeper");
        link_programs();
        must("group create rg -p Nodelist=" + host + "," + kPeer);
        must("resource create lh -g rg -t ORNX.lhost -x HostnameList=127.0.0.1");
    }
    void TearDown() override { root.reset(); }

    void must(const std::string &args) const
    {
        zrtest::RunResult res = root->zrctl(args);
        ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.err << res.out;
    }

    // The nine programs into ROOT/opt/ORNX/cvn/bin, the type's RT_basedir.
    void link_programs() const
    {
        std::string bin = root->rooted("/opt/ORNX/cvn/bin");
        for (size_t pos = 1; pos != std::string::npos;) {
            pos = bin.find('/', pos + 1);
            mkdir(bin.substr(0, pos).c_str(), 0755);
        }
        const char *programs[] = {"cvn_svc_start",     "cvn_svc_stop",     "cvn_validate",
                                  "cvn_update",        "cvn_monitor_start", "cvn_monitor_stop",
                                  "cvn_monitor_check", "cvn_probe",         "cvn_pmf_action"};
        for (const char *p : programs) {
            std::string built = std::string(ZR_BUILD_DIR) + "/src/cmd/ha-services/qvhttp/" + p;
            symlink(built.c_str(), (bin + "/" + p).c_str());
        }
    }

    // A group of this node and the peer with its own logical hostname on
    // the given addresses, named uniquely on this machine: the fault
    // monitor's socket in /tmp is named after the group and the resource.
    std::string unique_group(const std::string &hosts = "127.0.0.1") const
    {
        static int n = 0;
        std::string g = "g" + std::to_string(getpid()) + "x" + std::to_string(++n);
        must("group create " + g + " -p Nodelist=" + host + "," + kPeer);
        must("resource create lh_" + g + " -g " + g + " -t ORNX.lhost -x HostnameList=" + hosts);
        return g;
    }

    // The type's debug level (its level file under the root).
    void debug_level(int level) const
    {
        std::string dir = root->rooted("/var/cluster/rgm/rt/ORNX.cvn");
        mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/loglevel") << level << "\n";
    }

    // Runs pmfadm of the root with the arguments; its exit status.
    int pmfadm(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {root->rooted("/usr/cluster/bin/pmfadm")};
        argv.insert(argv.end(), args.begin(), args.end());
        return root->run(argv).status;
    }

    // Runs a method program with the method command line (and extra options).
    zrtest::RunResult method(const std::string &prog, const std::string &r, const std::string &rg,
                             const std::vector<std::string> &extra = {}, int timeout = 120) const
    {
        std::vector<std::string> argv = {program(prog), "-R", r, "-T", "ORNX.cvn", "-G", rg};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return root->run(argv, "", timeout);
    }

    // Program runs' log records with the message (any priority), as "priority|message".
    std::vector<std::string> logged(const std::string &needle) const
    {
        std::vector<std::string> out;
        for (const auto &rec : root->syslog())
            if (rec.message.find(needle) != std::string::npos)
                out.push_back(std::to_string(rec.priority) + "|" + rec.message);
        return out;
    }

    std::string program(const std::string &name) const { return root->rooted("/opt/ORNX/cvn/bin/" + name); }

    // An instance directory inside the root.
    std::string instance(const std::string &name, int port, bool secure = false) const
    {
        std::string dir = root->path() + "/" + name;
        make_instance(*root, dir, port, secure);
        return dir;
    }

    std::unique_ptr<zrtest::PrivateRoot> root;
    std::string host;
};

// A program run in the background in a process group of its own, its
// output gathered; the group is ended (SIGTERM, then SIGKILL) and the
// program reaped at scope end unless it ended before.
struct Child : zrtest::Background {
    explicit Child(const std::vector<std::string> &argv)
        : Background(argv, {.group = zrtest::Spawn::Group::Own}, SIGTERM)
    {
    }
};

// A property table built from a method command line, as a method builds it;
// released (with the handles) at scope end.
class Table {
public:
    explicit Table(std::vector<std::string> args) : args_(std::move(args))
    {
        rc_ = zrds_initialize(args_.argc(), args_.argv(), &t_);
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    ~Table()
    {
        if (t_ != nullptr)
            zrds_cleanup(t_);
    }
    int rc() const { return rc_; }
    zrds_ptable_t *get() const { return t_; }

private:
    zrtest::Argv args_;
    zrds_ptable_t *t_ = nullptr;
    int rc_ = -1;
};

inline std::vector<std::string> method_args(const std::string &method, const std::string &r,
                                            const std::string &rg = "rg", const std::string &type = "ORNX.cvn")
{
    return {method, "-R", r, "-T", type, "-G", rg};
}

} // namespace cvntest

#endif // TEST_SERVICE_SUPPORT_H
