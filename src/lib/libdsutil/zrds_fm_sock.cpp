#include "zrds_fm_sock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The accepted connection not yet answered, -1 when there is none. (It
// starts at -1, not 0: descriptor 0 is never a connection to answer unless
// accept returned it.)
int new_socket = -1;
char message[ZRDS_FM_MSG_MAX + 1];
char sockname_buf[ZRDS_PATH_BUF];

// A client that connected but sends nothing must not stall the monitor.
constexpr int kReceiveTimeoutSeconds = 10;

// Closes a descriptor at scope exit unless released; keeps errno intact.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Both ends copy at most sizeof sun_path bytes of the path.
sockaddr_un make_addr(const char *path)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Deliberately not NUL-terminated at 108 bytes: the length passed with
    // the address bounds the name.
    memcpy(addr.sun_path, path, strnlen(path, sizeof addr.sun_path));
    return addr;
}

// The peer's uid is this process's own or root's; -1 in *uid when unknown.
bool peer_trusted(int fd, long *uid)
{
    ucred cred;
    socklen_t len = sizeof cred;
    *uid = -1;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *uid = static_cast<long>(cred.uid);
    return cred.uid == geteuid() || cred.uid == 0;
}

void drop_connection()
{
    close_keep_errno(new_socket);
    new_socket = -1;
}

// Waits out the time-out without a descriptor, so a caller that loops on -1
// keeps its pace.
int wait_idle(int timeout_ms)
{
    poll(nullptr, 0, timeout_ms);
    return -1;
}

} // namespace

const char *zrds_fm_sockname(const char *rgname, const char *rname)
{
    if (rgname == nullptr || rname == nullptr || strchr(rgname, '/') != nullptr ||
        strchr(rname, '/') != nullptr) {
        zrds_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create socket name for fault monitor: Invalid group or resource name");
        return nullptr;
    }
    // Cut at sizeof - 1 = 1023 characters.
    if (snprintf(sockname_buf, sizeof sockname_buf, "%s/.%s_%s.sock", "/tmp", rgname, rname) < 0) {
        zrds_syslog(LOG_ERR, "INTERNAL ERROR: %s.",
                    "Failed to create socket name for fault monitor: Output error encountered");
        return nullptr;
    }
    return sockname_buf;
}

int zrds_fm_opensock(const char *path)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        zrds_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    sockaddr_un addr = make_addr(path);
    // The name as bound: a longer path is cut to the field on both ends.
    char bound[sizeof addr.sun_path + 1];
    memcpy(bound, addr.sun_path, sizeof addr.sun_path);
    bound[sizeof addr.sun_path] = '\0';

    // The socket is bound and made listening in a private directory, then
    // renamed into place: a client that finds the path always finds a
    // listener, and a socket file left by an earlier monitor is replaced in
    // the same step. The path is predictable and in a directory every user
    // can write: the file is owner-only before anyone can reach it.
    char dir[] = "/tmp/.zrfm.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        zrds_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    std::string staged = std::string(dir) + "/s";
    sockaddr_un staged_addr = make_addr(staged.c_str());
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    mode_t old_mask = umask(077);
    int rc = bind(fd.get(), reinterpret_cast<sockaddr *>(&staged_addr), sizeof staged_addr);
    umask(old_mask);
    if (rc != 0) {
        zrds_syslog_debug(9, "Failed to bind socket to %s: %s.", path, strerror(errno));
        rmdir(dir);
        return -1;
    }
    if (chmod(staged.c_str(), S_IRUSR | S_IWUSR) != 0) {
        zrds_syslog(LOG_ERR, "Failed to restrict socket %s: %s.", path, strerror(errno));
        unlink(staged.c_str());
        rmdir(dir);
        return -1;
    }
    listen(fd.get(), 5);
    if (rename(staged.c_str(), bound) != 0) {
        zrds_syslog_debug(9, "Failed to bind socket to %s: %s.", path, strerror(errno));
        unlink(staged.c_str());
        rmdir(dir);
        return -1;
    }
    rmdir(dir);
    return fd.release();
}

int zrds_fm_waitsock(int sockfd, int timeout)
{
    if (new_socket >= 0)
        return 0;
    if (timeout < 0)
        timeout = 0;
    int timeout_ms = timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
    if (sockfd < 0)
        return wait_idle(timeout_ms);

    pollfd pfd{sockfd, POLLIN, 0};
    int n = poll(&pfd, 1, timeout_ms);
    if (n > 0 && (pfd.revents & POLLNVAL) != 0)
        return wait_idle(timeout_ms);
    return n > 0 ? 0 : -1;
}

char *zrds_fm_getmsg(int sockfd)
{
    sockaddr_un peer;
    socklen_t peer_len = sizeof peer;
    new_socket = accept4(sockfd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    if (new_socket < 0) {
        new_socket = -1;
        zrds_syslog(LOG_ERR, "Failed to accept connection on socket: %s.", strerror(errno));
        return nullptr;
    }

    long uid = -1;
    if (!peer_trusted(new_socket, &uid)) {
        zrds_syslog(LOG_ERR, "Refused a connection of uid %ld on the fault monitor socket.", uid);
        drop_connection();
        return nullptr;
    }

    timeval tv{kReceiveTimeoutSeconds, 0};
    setsockopt(new_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // What arrives in this one receive is the whole message.
    ssize_t n = recv(new_socket, message, ZRDS_FM_MSG_MAX, 0);
    if (n <= 0) {
        zrds_syslog(LOG_ERR, "Failed to communicate: %s.",
                    n == 0 ? "Connection closed by peer" : strerror(errno));
        drop_connection();
        return nullptr;
    }
    message[n] = '\0';
    return message;
}

int zrds_fm_sendreply(int /*sockfd*/, int value)
{
    if (new_socket < 0)
        return -1;
    char reply[ZRDS_FM_REPLY_MAX];
    int len = snprintf(reply, sizeof reply, "%d", value);
    // The peer may be gone: no SIGPIPE for the monitor.
    ssize_t sent = send(new_socket, reply, static_cast<size_t>(len) + 1, MSG_NOSIGNAL);
    drop_connection();
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int zrds_fm_closesock(int sockfd, const char *path)
{
    close(sockfd);
    if (path != nullptr)
        unlink(path);
    return 0;
}

int zrds_fm_sendmsg(const char *rgname, const char *rname, const char *msg, size_t len)
{
    const char *path = zrds_fm_sockname(rgname, rname);
    if (path == nullptr)
        return -1;

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        zrds_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    sockaddr_un addr = make_addr(path);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        zrds_syslog(LOG_ERR, "Failed to connect to socket: %s.", strerror(errno));
        return -1;
    }

    // Another user may listen on the predictable path: its answer is not
    // the fault monitor's, so it counts as no fault monitor at all.
    long uid = -1;
    if (!peer_trusted(fd.get(), &uid)) {
        zrds_syslog(LOG_ERR, "Refused the listener of uid %ld on socket %s.", uid, path);
        return -1;
    }

    ssize_t sent = send(fd.get(), msg, len, MSG_NOSIGNAL);
    if (sent < 0 || static_cast<size_t>(sent) != len)
        return -1;

    char reply[ZRDS_FM_REPLY_MAX + 1];
    ssize_t n = recv(fd.get(), reply, ZRDS_FM_REPLY_MAX, 0);
    if (n < 1)
        return 1;
    reply[n] = '\0';
    return atoi(reply);
}
