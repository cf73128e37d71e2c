// bench_nginx.h - a web server (Debian's nginx) for the probe benchmarks:
// started at first use with a minimal configuration in a temporary
// directory (daemon off, master process on, pid and logs in that
// directory, a free port on 127.0.0.1, plain or TLS) and stopped by its pid
// when the program ends.
#ifndef BENCH_NGINX_H
#define BENCH_NGINX_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cvn.h"
#include "zrtest_run.h"

namespace bench {

// The property table the probe reads: a resource of the web server type with
// a Probe_timeout of 5 seconds.
struct ProbeTable {
    // The four structs are linked by pointers: pt.r_info to r, and r.extprop and r.sysdef to ext
    // and sys. Whatever reads through pt needs the whole table alive.
    zrds_extprop_t ext{};
    zrds_sysdef_prop_t sys{};
    zrds_r_info_t r{};
    zrds_ptable_t pt{};
    explicit ProbeTable(const char *name = "bench", const char *group = "bench-rg")
    {
        ext.probe_timeout = 5;
        r.extprop = &ext;
        r.sysdef = &sys;
        pt.r_name = name;
        pt.rg_name = group;
        pt.rt_name = "ORNX.cvn";
        pt.r_info = &r;
    }
    // A copied pt would still point at the source's r, and through it at the source's ext and sys,
    // so copying is ruled out.
    ProbeTable(const ProbeTable &) = delete;
    ProbeTable &operator=(const ProbeTable &) = delete;
};

// The zeroed address leaves sin_port at 0, which asks the kernel to pick an unused port;
// getsockname then tells which one it was. The socket is closed before returning, so that the
// server can bind the port itself. Returns 0 when a step fails.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Returns a connected, blocking descriptor that the caller must close, or -1 with nothing left
// open.
inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The constructor cannot return a failure, so callers check up() before using the port. A start
// that stops halfway keeps what it made in dir_ and pid_, and the destructor clears it away.
class Nginx {
public:
    // tls: a self-signed certificate made with openssl(1) in the directory.
    explicit Nginx(bool tls) { up_ = start(tls); }
    ~Nginx() { stop(); }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool up() const { return up_; }
    int port() const { return port_; }
    // The file exists only when the server was made with tls; a plain server gets the same path
    // with nothing behind it.
    std::string cert_file() const { return (dir_ / "server.crt").string(); }

private:
    static constexpr const char *kNginx = "/usr/sbin/nginx";

    bool start(bool tls)
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zrbnXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir_ = tmpl;
        port_ = free_port();
        std::filesystem::create_directories(dir_ / "tmp");
        std::string d = dir_.string();
        if (tls) {
            // The directory name is /tmp/zrbn and six generated characters, so it needs no quoting
            // for the shell.
            std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
                              "-subj /CN=localhost -keyout " + d + "/server.key -out " + d +
                              "/server.crt >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0)
                return false;
        }
        std::ofstream conf(dir_ / "nginx.conf");
        // With the daemon off, nginx stays the spawned child instead of forking away, so pid_ is
        // the master that stop() can signal and reap.
        conf << "daemon off;\n"
             << "master_process on;\n"
             << "worker_processes 1;\n"
             << "pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n"
             << "  access_log " << d << "/access.log;\n"
             << "  client_body_temp_path " << d << "/tmp;\n"
             << "  proxy_temp_path " << d << "/tmp;\n"
             << "  fastcgi_temp_path " << d << "/tmp;\n"
             << "  uwsgi_temp_path " << d << "/tmp;\n"
             << "  scgi_temp_path " << d << "/tmp;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << ";\n";
        if (tls)
            conf << "    ssl_certificate " << d << "/server.crt;\n"
                 << "    ssl_certificate_key " << d << "/server.key;\n";
        conf << "    location / { return 200 \"ok\\n\"; }\n"
             << "  }\n"
             << "}\n";
        // Flushes the text to disk before nginx opens the file.
        conf.close();

        pid_ = zrtest::spawn({kNginx, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
        if (pid_ < 0)
            return false;
        // Ready when the port accepts a connection: poll with a deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = connect_loopback(port_);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            // An nginx that exits early, on a bad configuration for example, ends the wait at once
            // instead of after 10 seconds. It is reaped here, so pid_ goes back to -1 to keep
            // stop() from signalling a number that may since belong to another process.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The child may still be running here; pid_ stays set so that stop() ends it.
        return false;
    }

    void stop()
    {
        // The guard matters: kill() with -1 would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool reaped = false;
            while (!reaped && std::chrono::steady_clock::now() < deadline) {
                reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!reaped)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // SIGKILL cannot be caught or ignored, so the wait without WNOHANG can follow it.
            if (!reaped) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        // Comes after the server has been reaped, since its logs and pid file are in this
        // directory. The path is empty when mkdtemp failed.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    // The child still to be ended and reaped, or -1 when there is none.
    pid_t pid_ = -1;
    int port_ = 0;
    bool up_ = false;
};

} // namespace bench

#endif // BENCH_NGINX_H
