#include "zrds_fm_sock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include "zrds_own.h"

namespace {

// The accepted connection not yet answered, -1 when there is none. (It
// starts at -1, not 0: descriptor 0 is never a connection to answer unless
// accept returned it.)
int new_socket = -1;
char message[ZRDS_FM_MSG_MAX + 1];
char sockname_buf[ZRDS_PATH_BUF];

// A client that connected but sends nothing must not stall the monitor.
constexpr int kReceiveTimeoutSeconds = 10;

using zrds::UniqueFd;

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

// The longest path a socket address holds with its terminating NUL.
constexpr size_t kSockPathMax = sizeof(sockaddr_un::sun_path) - 1;

// The listening socket this process bound last, for zrds_fm_unlink_own.
char bound_path[sizeof(sockaddr_un::sun_path)];
dev_t bound_dev = 0;
ino_t bound_ino = 0;

// A name as one part of the socket's file name: letters, digits, '-' and
// '.' as they are, every other byte (the '_' between the two names among
// them) as '%' and two hex digits, so that two different (group, resource)
// pairs never give the same name.
std::string encode_name(const char *name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *p = name; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (isalnum(c) != 0 || c == '-' || c == '.') {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What a file is, for a message.
std::string what_is(const struct stat &st)
{
    std::string kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISREG(st.st_mode)  ? "a regular file"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISFIFO(st.st_mode) ? "a named pipe"
                                              : "a device or special file";
    return kind + " of uid " + std::to_string(static_cast<long>(st.st_uid));
}

// The socket's directory exists, belongs to this process's uid and is
// writable by nobody else (made so when it is this uid's); a missing one is
// made owner-only, with its missing parents.
bool owner_only_dir(const std::string &dir)
{
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), pos == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST) {
            zrds_syslog(LOG_ERR, "Failed to create socket directory %s: %s.", part.c_str(), strerror(errno));
            return false;
        }
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        zrds_syslog(LOG_ERR, "Failed to create socket directory %s: %s.", dir.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        zrds_syslog(LOG_ERR, "Socket directory %s is %s, not a directory of uid %ld.", dir.c_str(),
                    what_is(st).c_str(), static_cast<long>(geteuid()));
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        zrds_syslog(LOG_ERR, "Failed to restrict socket directory %s: %s.", dir.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Only this uid's own socket (a stale one, or a live one of a monitor it
// replaces) may be at the path: anything else is left alone and said.
bool nothing_in_the_way(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT;
    if (S_ISSOCK(st.st_mode) && st.st_uid == geteuid())
        return true;
    zrds_syslog(LOG_ERR, "Cannot listen on %s: %s is in the way.", path, what_is(st).c_str());
    return false;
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
        zrds_internal_error("Failed to create socket name for fault monitor: Invalid group or resource name");
        return nullptr;
    }
    char dir[ZRDS_PATH_BUF];
    if (zrha_path(ZRDS_FM_SOCK_DIR, dir, sizeof dir) < 0) {
        zrds_internal_error("Failed to create socket name for fault monitor: Output error encountered");
        return nullptr;
    }
    std::string path;
    try {
        path = std::string(dir) + "/" + encode_name(rgname) + "_" + encode_name(rname) + ".sock";
    } catch (const std::bad_alloc &) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return nullptr;
    }
    // Both ends must name the same socket: a path that the address cannot
    // hold whole is refused, never cut.
    if (path.size() > kSockPathMax) {
        zrds_syslog(LOG_ERR, "Socket path %s is too long: a socket address holds at most %zu characters.",
                    path.c_str(), kSockPathMax);
        return nullptr;
    }
    memcpy(sockname_buf, path.c_str(), path.size() + 1);
    return sockname_buf;
}

int zrds_fm_opensock(const char *path)
{
    if (path == nullptr || strlen(path) > kSockPathMax) {
        zrds_syslog(LOG_ERR, "Socket path %s is too long: a socket address holds at most %zu characters.",
                    path != nullptr ? path : "", kSockPathMax);
        return -1;
    }
    std::string dir = parent_of(path);
    if (!owner_only_dir(dir) || !nothing_in_the_way(path))
        return -1;

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        zrds_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    // The socket is bound and made listening under a name of its own in
    // the same owner-only directory, then renamed into place: a client
    // that finds the path always finds a listener, and this monitor's own
    // stale socket is replaced in the same step.
    std::string staged = dir + "/.new." + std::to_string(getpid());
    if (staged.size() > kSockPathMax) {
        zrds_syslog(LOG_ERR, "Socket path %s is too long: a socket address holds at most %zu characters.",
                    staged.c_str(), kSockPathMax);
        return -1;
    }
    unlink(staged.c_str());
    sockaddr_un staged_addr = make_addr(staged.c_str());
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    mode_t old_mask = umask(077);
    int rc = bind(fd.get(), reinterpret_cast<sockaddr *>(&staged_addr), sizeof staged_addr);
    umask(old_mask);
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to bind socket to %s: %s.", path, strerror(errno));
        return -1;
    }
    if (chmod(staged.c_str(), S_IRUSR | S_IWUSR) != 0) {
        zrds_syslog(LOG_ERR, "Failed to restrict socket %s: %s.", path, strerror(errno));
        unlink(staged.c_str());
        return -1;
    }
    listen(fd.get(), 5);
    if (rename(staged.c_str(), path) != 0) {
        zrds_syslog(LOG_ERR, "Failed to bind socket to %s: %s.", path, strerror(errno));
        unlink(staged.c_str());
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        bound_dev = st.st_dev;
        bound_ino = st.st_ino;
        snprintf(bound_path, sizeof bound_path, "%s", path);
    }
    return fd.release();
}

void zrds_fm_unlink_own(void)
{
    // Async-signal-safe: lstat and unlink only.
    struct stat st;
    if (bound_path[0] != '\0' && lstat(bound_path, &st) == 0 && st.st_dev == bound_dev && st.st_ino == bound_ino)
        unlink(bound_path);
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
    return zrds_fm_sendmsg_timed(rgname, rname, msg, len, ZRDS_FM_REPLY_WAIT);
}

int zrds_fm_sendmsg_timed(const char *rgname, const char *rname, const char *msg, size_t len, int timeout)
{
    const char *path = zrds_fm_sockname(rgname, rname);
    if (path == nullptr)
        return -1;
    if (timeout < 1)
        timeout = 1;

    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        zrds_syslog(LOG_ERR, "Failed to create socket: %s.", strerror(errno));
        return -1;
    }
    // A monitor that is stopped or hung never accepts (its backlog fills)
    // nor answers: both waits end at the deadline.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    timeval tv{timeout, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr = make_addr(path);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EAGAIN || errno == EINPROGRESS) {
            zrds_syslog(LOG_ERR, "The fault monitor did not answer within %d seconds.", timeout);
            return -1;
        }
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
    // Bounded by the deadline: each pass waits for what is left of it.
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left_ms = static_cast<int64_t>(timeout) * 1000 -
                          ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        pollfd pfd{fd.get(), POLLIN, 0};
        int n = left_ms > 0 ? poll(&pfd, 1, static_cast<int>(left_ms)) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            zrds_syslog(LOG_ERR, "The fault monitor did not answer within %d seconds.", timeout);
            return -1;
        }
        break;
    }
    ssize_t n = recv(fd.get(), reply, ZRDS_FM_REPLY_MAX, MSG_DONTWAIT);
    if (n < 1)
        return 1;
    reply[n] = '\0';
    // The decimal conversion, except that a number past an int (which no
    // fault monitor sends) counts as no reply rather than a wrapped one.
    errno = 0;
    long long v = strtoll(reply, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 1;
    return static_cast<int>(v);
}
