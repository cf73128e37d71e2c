#include "zrds_net_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int zrds_probe = 0;

namespace {

// The kernel time-outs in place on the held connection (whole seconds, 0
// none yet): each blocking call is bounded by its socket's own time-out
// (SO_SNDTIMEO bounds connect and send, SO_RCVTIMEO recv), set only when
// the limit differs from the one in place, so that a call costs no signal
// handling and no timer of the process.
int send_limit = 0;
int recv_limit = 0;

bool bound(int option, int &in_place, int seconds)
{
    if (seconds == in_place)
        return true;
    struct timeval tv = {seconds, 0};
    if (setsockopt(zrds_probe, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return false;
    in_place = seconds;
    return true;
}

// A call that ran out of time answers errno EINTR, "Interrupted system
// call", the text its callers log for a time-out.
bool out_of_time(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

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

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (fd == 0) {
        // Descriptor 0 (a closed standard input) cannot be held: 0 means no
        // connection. Move the socket up.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (moved < 0)
            return -1;
        fd = moved;
    }
    zrds_probe = fd;
    // A connection starts with no alarm of the caller's pending, as when
    // the alarm timer bounded these calls: an alarm armed before never
    // interrupts the conversation.
    alarm(0);
    send_limit = 0;
    recv_limit = 0;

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

    if (!bound(SO_SNDTIMEO, send_limit, limit)) {
        drop_connection();
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        if (out_of_time(errno))
            errno = EINTR;
        drop_connection();
        return -1;
    }
    return 0;
}

int zrds_write(const char *data, int len, int limit)
{
    if (zrds_probe == 0)
        return -1;
    if (!bound(SO_SNDTIMEO, send_limit, limit))
        return -1;
    // MSG_NOSIGNAL: a peer that has gone makes send fail with EPIPE instead
    // of ending the process with SIGPIPE. A blocking send stops short only
    // when its time is up.
    size_t want = static_cast<size_t>(len < 0 ? 0 : len);
    ssize_t n = send(zrds_probe, data, want, MSG_NOSIGNAL);
    if ((n < 0 && out_of_time(errno)) || (n >= 0 && static_cast<size_t>(n) < want)) {
        errno = EINTR;
        drop_connection();
        return -1;
    }
    return static_cast<int>(n);
}

int zrds_read(char *buf, int size, int limit)
{
    if (zrds_probe == 0)
        return -1;
    if (!bound(SO_RCVTIMEO, recv_limit, limit))
        return -1;
    ssize_t n = recv(zrds_probe, buf, static_cast<size_t>(size < 0 ? 0 : size), 0);
    if (n < 0 && out_of_time(errno)) {
        errno = EINTR;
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
    // Without a linger time set, closing a TCP socket never blocks: the
    // limit cannot be passed.
    close(zrds_probe);
    zrds_probe = 0;
    return 0;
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
