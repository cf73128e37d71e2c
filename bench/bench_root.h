// bench_root.h - a private root for the benchmarks of whole method
// programs: the store, the web server type with one resource of two
// instances (one plain, one secure, made with the instance kit on free
// loopback ports), its programs, a running pmfd and the node's zrgmd, as a
// node runs them (zrgmd holds the store open: the methods open it as they
// do on a node; ZR_BENCH_ZRGMD=0 leaves zrgmd out, for a store that no daemon
// holds). With ZR_BENCH_ETCD=1 or 3 the store is on that many etcd members of
// the benchmark's own; with ZR_BENCH_ETCD_TLS=1 too, members that take TLS
// with client certificates, as scripts/cluster.sh --store etcd makes them.
// Made at first use, removed at exit.
#ifndef BENCH_ROOT_H
#define BENCH_ROOT_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_nginx.h"
#include "zrtest_etcd.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace bench {

inline int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs words with standard output and error on /dev/null; its pid.
inline pid_t spawn(const std::vector<std::string> &words)
{
    return zrtest::spawn(words, {.out = zrtest::kDevNull, .err = zrtest::kDevNull});
}

// Runs words to their end: the exit status, 128 + signal, -1 when it cannot run.
inline int run(const std::vector<std::string> &words) { return zrtest::wait_exit(spawn(words)); }

// A private root with the store, the web server type, its programs and a
// running pmfd; one plain and one secure instance. Made once, removed at exit.
class Root {
public:
    Root()
    {
        setenv("ZR_ROOT", dir_.c_str(), 1);
        if (const char *members = getenv("ZR_BENCH_ETCD"); members != nullptr && *members != '\0') {
            const char *tls_wanted = getenv("ZR_BENCH_ETCD_TLS");
            bool tls = tls_wanted != nullptr && strcmp(tls_wanted, "1") == 0;
            std::string pki = dir_ + "/pki";
            try {
                std::optional<zrtest::EtcdTls> certs;
                if (tls) {
                    std::filesystem::create_directories(pki);
                    zrtest::make_ca(pki, "ca");
                    zrtest::make_cert(pki, "ca", "member", true);
                    zrtest::make_cert(pki, "ca", "client", false);
                    certs = zrtest::EtcdTls{pki + "/ca.pem", pki + "/member.pem", pki + "/member-key.pem"};
                }
                etcd_ = std::make_unique<zrtest::EtcdMembers>(dir_ + "/etcd", atoi(members), certs ? &*certs : nullptr);
            } catch (const std::exception &e) {
                fprintf(stderr, "%s\n", e.what());
                return;
            }
            setenv("ZR_STORE", "etcd", 1);
            setenv("ZR_ETCD_ENDPOINTS", etcd_->endpoints().c_str(), 1);
            setenv("ZR_ETCD_PREFIX", "/zrbench/", 1);
            if (tls) {
                std::filesystem::create_directories(dir_ + "/etc/cluster/zr");
                std::ofstream conf(dir_ + "/etc/cluster/zr/store.conf");
                conf << "backend = etcd\nendpoints = " << etcd_->endpoints() << "\nca_file = " << pki
                     << "/ca.pem\ncert_file = " << pki << "/client.pem\nkey_file = " << pki << "/client-key.pem\n";
            }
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
              start_pmfd() && (!with_zrgmd() || start_zrgmd(host));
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
        return run(zrtest::words(std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl " + args)) == 0;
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

    // On etcd the programs reach the store through zrgmd, so it runs there
    // whatever ZR_BENCH_ZRGMD says.
    bool with_zrgmd() const
    {
        const char *wanted = getenv("ZR_BENCH_ZRGMD");
        return etcd_ != nullptr || wanted == nullptr || strcmp(wanted, "0") != 0;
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

    zrtest::TempDir tmp_{"zrbm"};
    std::string dir_ = tmp_.path();
    pid_t pmfd_ = -1;
    pid_t zrgmd_ = -1;
    std::unique_ptr<zrtest::EtcdMembers> etcd_;
    bool ok_ = false;
};

inline Root &root()
{
    static Root r;
    return r;
}

} // namespace bench

#endif // BENCH_ROOT_H
