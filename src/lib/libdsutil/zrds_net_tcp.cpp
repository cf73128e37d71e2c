#include "zrds_net_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int zrds_probe = 0;

namespace {

// 1 once the alarm fired during the current timed call.
volatile sig_atomic_t zrds_alarmflag = 0;

void zrds_onalarm(int)
{
    zrds_alarmflag = 1;
}

// One timed blocking call: the constructor installs zrds_onalarm (without
// SA_RESTART, so the call returns EINTR when the alarm arrives), clears the
// flag and arms the alarm; the destructor cancels the alarm before it puts
// the caller's handler back, so an alarm never reaches the caller. errno is
// kept across the clean-up: callers log its text after a -1.
class TimedCall {
public:
    explicit TimedCall(int seconds)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = zrds_onalarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &previous_);
        zrds_alarmflag = 0;
        alarm(static_cast<unsigned>(seconds));
    }
    ~TimedCall()
    {
        int saved = errno;
        alarm(0);
        sigaction(SIGALRM, &previous_, nullptr);
        errno = saved;
    }
    TimedCall(const TimedCall &) = delete;
    TimedCall &operator=(const TimedCall &) = delete;

    bool timed_out() const { return zrds_alarmflag != 0; }

private:
    struct sigaction previous_;
};

// Drops the held connection, keeping errno.
void drop_connection()
{
    int saved = errno;
    close(zrds_probe);
    zrds_probe = 0;
    errno = saved;
}

} // namespace

int zrds_connect(const char *host, int port, int limit)
{
    if (limit <= 0) {
        zrds_internal_error("No time allocated for TCP connect operation.");
        return -1;
    }
    if (zrds_probe != 0)
        (void)zrds_disconnect(limit);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (fd == 0) {
        // Descriptor 0 (a closed standard input) cannot be held: 0 means no
        // connection. Move the socket up.
        int moved = fcntl(fd, F_DUPFD, 1);
        close(fd);
        if (moved < 0)
            return -1;
        fd = moved;
    }
    zrds_probe = fd;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Dotted-decimal text is taken as it is (the lookup would answer the
    // same address); anything else is looked up.
    if (host == nullptr || inet_aton(host, &addr.sin_addr) == 0) {
        struct hostent *he = host != nullptr ? gethostbyname(host) : nullptr;
        if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
            zrds_syslog(LOG_ERR, "Failed to retrieve host information for %s: %s.",
                        host != nullptr ? host : "", hstrerror(h_errno));
            drop_connection();
            return -1;
        }
        memcpy(&addr.sin_addr, he->h_addr_list[0], sizeof addr.sin_addr);
    }

    int rc;
    {
        TimedCall timed(limit);
        rc = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        if (rc != 0)
            drop_connection();
    }
    return rc == 0 ? 0 : -1;
}

int zrds_write(const char *data, int len, int limit)
{
    if (zrds_probe == 0)
        return -1;
    TimedCall timed(limit);
    // MSG_NOSIGNAL: a peer that has gone makes send fail with EPIPE instead
    // of ending the process with SIGPIPE.
    ssize_t n = send(zrds_probe, data, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL);
    if (timed.timed_out()) {
        drop_connection();
        return -1;
    }
    return static_cast<int>(n);
}

int zrds_read(char *buf, int size, int limit)
{
    if (zrds_probe == 0)
        return -1;
    TimedCall timed(limit);
    ssize_t n = recv(zrds_probe, buf, static_cast<size_t>(size < 0 ? 0 : size), 0);
    if (timed.timed_out()) {
        drop_connection();
        return -1;
    }
    return static_cast<int>(n);
}

int zrds_disconnect(int limit)
{
    if (limit <= 0) {
        zrds_internal_error("No time allocated for TCP disconnect operation.");
        return -1;
    }
    if (zrds_probe == 0)
        return -1;
    bool late;
    {
        TimedCall timed(limit);
        close(zrds_probe);
        late = timed.timed_out();
    }
    zrds_probe = 0;
    return late ? -1 : 0;
}

int zrds_simple_probe(const char *host, int port, int budget)
{
    int connect_limit = (budget * 90) / 100;
    if (connect_limit <= 0) {
        zrds_internal_error("Simple probe attempted to allocate no time for TCP connect operation.");
        return -1;
    }
    int start = zrds_fm_timesec();
    int rc = zrds_connect(host, port, connect_limit);
    if (rc != 0)
        return rc;

    int remaining = budget - (zrds_fm_timesec() - start);
    int close_limit = remaining;
    int result = 0;
    if (remaining <= 0) {
        zrds_syslog_debug(1,
                          "Simple probe used entire timeout of %d seconds during connect operation "
                          "and exceeded the timeout by %d seconds. Attempting disconnect with %d "
                          "second timeout.",
                          budget, abs(remaining), 2);
        close_limit = 2;
        result = -1;
    }
    rc = zrds_disconnect(close_limit);
    return rc < 0 ? rc : result;
}
