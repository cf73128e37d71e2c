/*
 * Serves the metrics text over a small HTTP/1.1 exchange on a loopback or unix address, and
 * fetches it back as a client. start_metrics() reads the setting, opens the listener and hands it
 * to a MetricsServer, whose thread polls, accepts one connection and answers it before it takes
 * the next. The store connection belongs to that thread: it is opened on the first scrape, kept
 * between scrapes and dropped after a failed read. Listening and fetching share parse_inet(), so
 * both accept the same addresses. Sockets are non-blocking and waits go through poll(), which
 * bounds each one.
 */
#include "zrgmd_metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "zr_clock.h"
#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_text.h"
#include "zr_unix.h"
#include "zrgmd_metrics.h"
#include "zrha.h"

namespace rgm {

namespace {

constexpr int kClientMs = 2000;          // a client that says nothing for this long is dropped
constexpr size_t kMaxRequest = 8192;     // bytes of a request's head
constexpr int kPollMs = 200;             // how soon the thread sees that it must end

// host:port of a loopback address, with [ ] around an IPv6 one.
bool parse_inet(const std::string &addr, struct sockaddr_storage &ss, socklen_t &len, std::string &why)
{
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            why = "\"" + addr + "\" is not [ADDRESS]:PORT";
            return false;
        }
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            why = "\"" + addr + "\" is not ADDRESS:PORT or unix:PATH";
            return false;
        }
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    char *end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    // strtol stops at the first character that is no digit, so "94x" leaves end on the "x" and is
    // refused; a value too large for long comes back as LONG_MAX and fails the range test.
    if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
        why = "port \"" + port + "\" is not a number from 1 to 65535";
        return false;
    }
    memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
            why = "address " + host + " is not a loopback address (127.0.0.0/8 or ::1)";
            return false;
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(p));
        len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
            why = "address " + host + " is not a loopback address (127.0.0.0/8 or ::1)";
            return false;
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(p));
        len = sizeof *v6;
        return true;
    }
    why = "\"" + host + "\" is not an IP address";
    return false;
}

// Sends the whole of data or returns false. A non-blocking send may take a part, so off moves on
// by what was taken and the rest waits for the next POLLOUT; a peer that takes nothing for
// kClientMs ends it.
bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    for (int i = 0; i < 1000 && off < data.size(); ++i) {
        struct pollfd p {fd, POLLOUT, 0};
        if (poll(&p, 1, kClientMs) != 1)
            return false;
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which by
        // default ends the whole process.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            off += static_cast<size_t>(n);
    }
    return off == data.size();
}

// Content-Length counts the bytes of body, and "Connection: close" tells the client that no second
// request is read on this connection.
std::string response(int code, const char *reason, const std::string &type, const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One request on a connection: its head, then the answer.
void serve_client(int fd, std::unique_ptr<zr::Store> &store)
{
    std::string head;
    char buf[1024];
    // Reads until the blank line that ends the head. The size is tested before each read, so the
    // head may pass kMaxRequest by less than one buffer; the count of rounds also stops a client
    // that sends a few bytes at a time.
    for (int i = 0; i < 64 && head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequest; ++i) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, kClientMs) != 1)
            return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    if (line.rfind("GET ", 0) != 0) {
        send_all(fd, response(405, "Method Not Allowed", "text/plain", "only GET\n"));
        return;
    }
    // The target lies between "GET " and the next space: "GET /metrics HTTP/1.1" gives "/metrics".
    // With no second space, npos - 4 is still a huge count, so substr takes the rest of the line.
    std::string target = line.substr(4, line.find(' ', 4) - 4);
    if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
        send_all(fd, response(404, "Not Found", "text/plain", "the metrics are at /metrics\n"));
        return;
    }
    // why is filled by a failed open; when the read fails instead it stays empty, and the log line
    // below falls back to the text of rc.
    std::string why, text;
    int rc = store ? 0 : zr::open_store(false, store, why);
    if (rc == 0)
        rc = metrics_text(*store, zr::wall_ms(), text);
    if (rc != 0) {
        store.reset(); // opened again for the next scrape
        syslog(LOG_ERR, "metrics: cannot read the cluster store: %s", why.empty() ? zrha_strerror(rc) : why.c_str());
        send_all(fd, response(503, "Service Unavailable", "text/plain", "the cluster store cannot be read\n"));
        return;
    }
    send_all(fd, response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", text));
}

} // namespace

std::string zrgmd_settings_path() { return zr::rooted("/etc/cluster/zr/zrgmd.conf"); }

// Later lines win over earlier ones, and "metrics =" with nothing after it leaves addr empty,
// which start_metrics() treats as off. On false, addr may still hold the value of an earlier line,
// so callers must look at the result first.
bool read_metrics_setting(const std::string &file, std::string &addr, std::string &why)
{
    addr.clear();
    // ENOENT alone means "no settings"; for other errors the open below is tried and its failure
    // is reported.
    if (access(file.c_str(), F_OK) != 0 && errno == ENOENT)
        return true;
    std::ifstream in(file);
    if (!in) {
        why = "cannot read " + file;
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // With no '#', find gives npos and the whole line stays. "metrics = [::1]:9464 # local"
        // becomes name "metrics" and address "[::1]:9464". A '#' inside a socket path would cut
        // the path as well.
        line = zr::trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? line : zr::trim(line.substr(0, eq));
        if (eq == std::string::npos || name != "metrics") {
            why = file + ":" + std::to_string(n) + ": unknown setting \"" + name + "\" (only \"metrics = ADDRESS\")";
            return false;
        }
        addr = zr::trim(line.substr(eq + 1));
    }
    return true;
}

zr::UniqueFd metrics_listen(const std::string &addr, std::string &why)
{
    if (addr.rfind("unix:", 0) == 0) {
        std::string path = addr.substr(5);
        if (path.empty() || path[0] != '/') {
            why = "the socket path \"" + path + "\" is not absolute";
            return zr::UniqueFd();
        }
        return zr::unix_listen(path, 16, &why);
    }
    struct sockaddr_storage ss {};
    socklen_t len = 0;
    if (!parse_inet(addr, ss, len, why))
        return zr::UniqueFd();
    zr::UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The server closes its connections first, so they can linger in TIME_WAIT on this port;
    // SO_REUSEADDR lets a restarted daemon bind it again at once.
    int one = 1;
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.get(), reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd.get(), 16) != 0) {
        why = "cannot listen on " + addr + ": " + strerror(errno);
        return zr::UniqueFd();
    }
    return fd;
}

bool metrics_fetch(const std::string &addr, std::string &body, std::string &why)
{
    zr::UniqueFd fd;
    if (addr.rfind("unix:", 0) == 0) {
        fd = zr::unix_connect(addr.substr(5));
        if (!fd.valid()) {
            why = "cannot connect to " + addr + ": " + strerror(errno);
            return false;
        }
    } else {
        struct sockaddr_storage ss {};
        socklen_t len = 0;
        if (!parse_inet(addr, ss, len, why))
            return false;
        // The connect of a non-blocking socket usually returns EINPROGRESS. POLLOUT then says that
        // the attempt has ended, and SO_ERROR whether it succeeded, so err must be 0 before
        // anything is sent.
        fd.reset(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        struct pollfd p {fd.get(), POLLOUT, 0};
        int err = 0;
        socklen_t elen = sizeof err;
        if (!fd.valid() ||
            (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS) ||
            poll(&p, 1, kClientMs) != 1 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            why = "cannot connect to " + addr + ": " + strerror(err != 0 ? err : errno);
            return false;
        }
    }
    if (!send_all(fd.get(), "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n")) {
        why = "cannot send to " + addr;
        return false;
    }
    std::string got;
    char buf[4096];
    // Bounded: every read waits at most kClientMs and the answer ends with the connection.
    for (int i = 0; i < 100000; ++i) {
        struct pollfd p {fd.get(), POLLIN, 0};
        if (poll(&p, 1, kClientMs) != 1) {
            why = addr + " did not answer in time";
            return false;
        }
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Zero is the server closing the connection, the normal end of an answer. A read error
        // also ends the loop, and the status line below then judges what has arrived.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    size_t end = got.find("\r\n\r\n");
    // The request says HTTP/1.0, but response() writes HTTP/1.1 in its status line, and that exact
    // prefix is what is expected here.
    if (got.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos) {
        why = addr + " answered \"" + got.substr(0, got.find("\r\n")) + "\"";
        return false;
    }
    body = got.substr(end + 4);
    return true;
}

// The thread starts in the body, when listen_ and stop_ are already initialised, because serve()
// uses both from its first turn.
MetricsServer::MetricsServer(zr::UniqueFd listener) : listen_(std::move(listener))
{
    thread_ = std::thread([this] { serve(); });
}

// Joins before the members are destroyed, so the listener stays open as long as serve() polls it.
// An idle thread ends within about kPollMs; one that is serving a client finishes that client
// first.
MetricsServer::~MetricsServer()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void MetricsServer::serve()
{
    std::unique_ptr<zr::Store> store;
    // Bounded by stop_, which the destructor sets.
    while (!stop_) {
        struct pollfd p {listen_.get(), POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1)
            continue;
        // A client may vanish between poll and accept. The listener is non-blocking, so accept4
        // then fails instead of holding the thread, and the loop goes on.
        zr::UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (c.valid())
            serve_client(c.get(), store);
    }
}

// Null covers both "off" and "failed", and just the failures are logged as errors; the daemon runs
// on without metrics in either case. The returned object owns the thread, so destroying it stops
// the service.
std::unique_ptr<MetricsServer> start_metrics()
{
    std::string addr, why;
    if (!read_metrics_setting(zrgmd_settings_path(), addr, why)) {
        syslog(LOG_ERR, "metrics are not served: %s", why.c_str());
        return nullptr;
    }
    if (addr.empty())
        return nullptr;
    zr::UniqueFd fd = metrics_listen(addr, why);
    if (!fd.valid()) {
        syslog(LOG_ERR, "metrics are not served: %s", why.c_str());
        return nullptr;
    }
    syslog(LOG_NOTICE, "metrics served on %s (GET /metrics)", addr.c_str());
    return std::make_unique<MetricsServer>(std::move(fd));
}

} // namespace rgm
