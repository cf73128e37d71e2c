// zrtest_etcd.h - etcd members for tests: Debian's etcd on loopback, one or
// three members, free ports, data under a given folder, ready when every
// member's /health says so, stopped by pid.
//
// Tests of the etcd store run either against members they start themselves
// (EtcdMembers), or against the members a CTest fixture started with the
// program zrtest_etcd (see tests/CMakeLists.txt): then ZRTEST_ETCD names the
// fixture's folder, and every PrivateRoot uses that store under a prefix of
// its own.
#ifndef ZRTEST_ETCD_H
#define ZRTEST_ETCD_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zrtest {

// PEM files of members that serve their clients over TLS and ask each
// client for a certificate signed by ca.
struct EtcdTls {
    std::string ca, cert, key;
};

class EtcdMembers {
public:
    // Starts n members with data under dir (made when missing); throws
    // std::runtime_error when they do not become healthy. With tls, the
    // client URLs are https:// and need a client certificate.
    EtcdMembers(const std::string &dir, int n, const EtcdTls *tls = nullptr);
    // Stops every member that still runs.
    ~EtcdMembers();
    EtcdMembers(const EtcdMembers &) = delete;
    EtcdMembers &operator=(const EtcdMembers &) = delete;

    // "http://127.0.0.1:P1,http://127.0.0.1:P2,..."
    std::string endpoints() const;
    const std::string &endpoint(int i) const { return members_[static_cast<size_t>(i)].client; }
    pid_t pid(int i) const { return members_[static_cast<size_t>(i)].pid; }
    int size() const { return static_cast<int>(members_.size()); }
    // SIGKILL to member i, reaped.
    void kill_member(int i);
    // The member that leads, as the running members say (etcdctl); -1
    // when none answers or none leads. Plain members only.
    int leader() const;
    // Makes member i the leader (etcdctl move-leader); whether it leads
    // within a few seconds.
    bool lead(int i);
    // Leaves the members running past this object (the fixture program).
    void release();

private:
    struct Member {
        std::string name, client, peer, health; // health: a plain URL of /health
        pid_t pid = 0;
    };
    bool start_all(const std::string &dir, int n, std::string &why);
    std::optional<EtcdTls> tls_;
    void stop_all();
    std::vector<Member> members_;
    bool owned_ = true;
};

// Whether GET url/health answers {"health":"true"} within timeout_ms.
bool etcd_healthy(const std::string &url, int timeout_ms);

// The fixture's folder when the tests run on etcd (ZRTEST_ETCD), else "".
std::string etcd_fixture_dir();

// Makes with openssl, in dir: NAME.pem and NAME-key.pem for a certificate
// authority NAME, and certificates it signs: for a member on 127.0.0.1
// (server and client use) or for a client only. Throws when openssl fails.
void make_ca(const std::string &dir, const std::string &name);
void make_cert(const std::string &dir, const std::string &ca, const std::string &name, bool member);

} // namespace zrtest

#endif // ZRTEST_ETCD_H
