// test_service_support.h - what the service module's and the programs'
// tests share: a private root with the web server type, a logical hostname
// on loopback, real instance directories, and property tables built the way
// a method builds them.
#ifndef TEST_SERVICE_SUPPORT_H
#define TEST_SERVICE_SUPPORT_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_root.h"

namespace cvntest {

inline const std::string kPeer = "zrpeer2";

// A loopback port that nothing listens on right now.
inline int free_port()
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

inline std::string dump(const std::vector<zrtest::LogRecord> &recs)
{
    std::string s;
    for (const auto &l : zrtest::syslog_lines(recs))
        s += "  " + l + "\n";
    return s;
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
        root->register_type("ORNX.cvn");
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

// A property table built from a method command line, as a method builds it;
// released (with the handles) at scope end.
class Table {
public:
    explicit Table(std::vector<std::string> args) : args_(std::move(args))
    {
        for (auto &a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        rc_ = zrds_initialize(static_cast<int>(args_.size()), argv_.data(), &t_);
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
    std::vector<std::string> args_;
    std::vector<char *> argv_;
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
