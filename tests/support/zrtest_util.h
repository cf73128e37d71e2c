// zrtest_util.h - small helpers every test may use (they need neither the
// HA API nor a private root): a file's contents or lines, folders made and removed,
// a test's own folder under /tmp, a free loopback port, reading a pipe,
// whether a unix socket accepts, the clock, waiting with a deadline, one
// HTTP GET, and whether a log file's line begins with its time.
#ifndef ZRTEST_UTIL_H
#define ZRTEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zrtest {

// The whole file; "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file's lines, without their line ends; none when it cannot be read.
inline std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The state letter of process pid in /proc/PID/stat ('T' stopped, 'Z' a
// zombie), '?' when it is gone.
inline char proc_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A loopback port that nothing listens on right now; -1 when none was found.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa {};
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

// A folder and every one above it (std::filesystem, no shell).
inline void make_dirs(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

// Removes a tree, links not followed. A process that is still ending may
// write into it while it goes: a few tries.
inline void remove_tree(const std::string &path)
{
    for (int i = 0; i < 3; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (!ec)
            return;
    }
}

namespace detail {

// The folders of this process not removed yet, with the process that made
// them, for the exit handler below.
struct LiveDirs {
    std::mutex mu;
    std::vector<std::pair<pid_t, std::string>> dirs;
};

// Never destroyed: the exit handler runs after the statics are gone.
inline LiveDirs &live_dirs()
{
    static LiveDirs *live = new LiveDirs;
    return *live;
}

inline void remove_left_dirs()
{
    LiveDirs &live = live_dirs();
    std::lock_guard<std::mutex> hold(live.mu);
    for (const auto &[pid, path] : live.dirs)
        if (pid == getpid())
            remove_tree(path);
    live.dirs.clear();
}

} // namespace detail

// A fresh folder /tmp/PREFIX.XXXXXX (std::runtime_error when none can be
// made), removed by remove() or the destructor. A test that ends its
// process without the destructor (exit() in a death test's child, a failed
// ASSERT in a program under test) leaves it to an exit handler of the
// process that made it; a forked child never removes its parent's.
class TempDir {
public:
    explicit TempDir(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
        path_ = tmpl;
        static std::once_flag once;
        std::call_once(once, [] { atexit(detail::remove_left_dirs); });
        detail::LiveDirs &live = detail::live_dirs();
        std::lock_guard<std::mutex> hold(live.mu);
        live.dirs.emplace_back(getpid(), path_);
    }
    ~TempDir() { remove(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    void remove()
    {
        if (removed_)
            return;
        removed_ = true;
        remove_tree(path_);
        detail::LiveDirs &live = detail::live_dirs();
        std::lock_guard<std::mutex> hold(live.mu);
        std::erase_if(live.dirs, [&](const auto &e) { return e.second == path_; });
    }

private:
    std::string path_;
    bool removed_ = false;
};

// Reads what is there from fd into out; false at its end or on an error.
inline bool drain(int fd, std::string &out)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Whether a unix stream socket at path accepts a connection.
inline bool socket_accepts(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// CLOCK_MONOTONIC in milliseconds.
inline int64_t mono_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Polls pred every few milliseconds until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    // The full clock, not whole milliseconds: a deadline met early by the
    // truncation would make "false" come back before its time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One "GET path HTTP/1.0" to addr:port (IPv4), all within timeout_ms: the
// answer as it came (up to 64 KiB), until the server closed or, with
// until set, until that text arrived; "" when nothing came in time.
inline std::string http_get(const std::string &addr, int port, int timeout_ms, const std::string &path = "/",
                            const std::string &until = "")
{
    int64_t deadline = mono_ms() + timeout_ms;
    auto left = [&] { return static_cast<int>(std::max<int64_t>(deadline - mono_ms(), 0)); };
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        return "";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    std::string got;
    struct pollfd p {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    bool connected = (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 || errno == EINPROGRESS) &&
                     poll(&p, 1, left()) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + addr + "\r\n\r\n";
    if (connected && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        // Bounded by the deadline: every wait is at most what is left of it.
        while (got.size() < 65536 && (until.empty() || got.find(until) == std::string::npos)) {
            p = {fd, POLLIN, 0};
            if (left() <= 0 || poll(&p, 1, left()) != 1)
                break;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

// The status line of one "GET /" ("HTTP/1.1 200 OK"); "" when none came in time.
inline std::string http_status(const std::string &addr, int port, int timeout_ms)
{
    std::string got = http_get(addr, port, timeout_ms, "/", "\r\n");
    size_t end = got.find("\r\n");
    return end == std::string::npos ? "" : got.substr(0, end);
}

// Whether a line begins with its time, "YYYY-MM-DD HH:MM:SS.mmm " (checked
// by hand: std::regex stops the sanitized build on a g++ 12 warning).
inline bool starts_with_time(const std::string &l)
{
    const char *shape = "dddd-dd-dd dd:dd:dd.ddd ";
    if (l.size() < 24)
        return false;
    for (size_t i = 0; i < 24; ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i])
            return false;
    return true;
}

} // namespace zrtest

#endif // ZRTEST_UTIL_H
