// http_load - a steady HTTP load for bench/scalable_web.sh: THREADS
// clients, each sending "GET /" on a new connection after another (HTTP/1.0,
// so that every request is a new connection the load balancer places) to
// ADDRESS:PORT for SECONDS, each request given at most 1 s and ended with
// a reset once its answer is in.
//
// usage: http_load ADDRESS PORT THREADS SECONDS
// Prints "requests N failed F rps R" and then, one a line, "fail MS KIND
// PORT" for each failed request (ms since the start, how it failed, the
// client's port) and "page NAME COUNT" for each body seen (its first
// line). KIND: "connect" (no connection within the time: the SYN or its
// answer lost), "refused" (a reset or refusal before the answer),
// "answer" (connected, no whole answer within the time), "bad" (an answer
// but not a 200 with a body). Exit status: 0 ran, 2 usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t now_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How a request failed, and on which client port.
struct Failure {
    const char *kind = "connect";
    int port = 0;
};

// One request: the first line of the body of a 200 answer, "" on failure
// (how in *why).
std::string one(const sockaddr_in &to, int64_t deadline, Failure *why)
{
    *why = Failure {};
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    std::string got;
    bool sent = false;
    connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    sockaddr_in me {};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0)
        why->port = ntohs(me.sin_port);
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 10000; ++i) { // bounded: the deadline ends it well before
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        if (!sent) {
            if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
                why->kind = "refused";
                break;
            }
            sent = true;
            why->kind = "answer";
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && got.empty()) {
            why->kind = "refused";
            break;
        }
        if (n <= 0) {
            // Done: end with a reset rather than a FIN, so that the server
            // keeps no TIME_WAIT for this client port. One client address
            // has some 28000 ports; at thousands of connections a second
            // each port comes back within seconds, into the server's
            // TIME_WAIT of it (60 s), and such a SYN may wait a second for
            // its retransmission: that measured this machine's client, not
            // the servers or the load balancer.
            struct linger abort_close {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
            close(fd);
            size_t body = got.find("\r\n\r\n");
            if (got.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) {
                why->kind = "bad";
                return "";
            }
            std::string page = got.substr(body + 4);
            return page.substr(0, page.find('\n'));
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: http_load ADDRESS PORT THREADS SECONDS\n");
        return 2;
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    int port = atoi(argv[2]), threads = atoi(argv[3]), seconds = atoi(argv[4]);
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || port <= 0 || port > 65535 || threads < 1 ||
        threads > 256 || seconds < 1 || seconds > 3600) {
        fprintf(stderr, "usage: http_load ADDRESS PORT THREADS SECONDS\n");
        return 2;
    }
    to.sin_port = htons(static_cast<uint16_t>(port));
    int64_t start = now_ms(), end = start + seconds * 1000LL;
    std::mutex mu;
    std::vector<std::pair<int64_t, Failure>> fails;
    std::map<std::string, long> pages;
    std::atomic<long> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::map<std::string, long> mine;
            std::vector<std::pair<int64_t, Failure>> my_fails;
            while (now_ms() < end) {
                int64_t at = now_ms();
                Failure why;
                std::string page = one(to, at + 1000, &why);
                ++total;
                if (page.empty())
                    my_fails.emplace_back(at - start, why);
                else
                    ++mine[page];
            }
            std::lock_guard<std::mutex> hold(mu);
            fails.insert(fails.end(), my_fails.begin(), my_fails.end());
            for (const auto &[p, n] : mine)
                pages[p] += n;
        });
    for (auto &t : pool)
        t.join();
    double secs = static_cast<double>(now_ms() - start) / 1000.0;
    printf("requests %ld failed %zu rps %.0f\n", total.load(), fails.size(),
           static_cast<double>(total.load() - static_cast<long>(fails.size())) / secs);
    for (const auto &[at, why] : fails)
        printf("fail %lld %s %d\n", static_cast<long long>(at), why.kind, why.port);
    for (const auto &[p, n] : pages)
        printf("page %s %ld\n", p.c_str(), n);
    return 0;
}
