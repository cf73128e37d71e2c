/*
 * Opens unix stream sockets for both ends and checks a peer by its uid. Listening and connecting
 * share one address builder, which refuses a path that does not fit, and hold the descriptor in a
 * UniqueFd, so a failure closes it. The peer check asks the kernel for the credentials and leaves
 * the decision to the plain uid rule.
 */
#include "zr_unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zr {

namespace {

bool make_addr(const std::string &path, struct sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // With >=, the ending zero still fits in sun_path.
    if (path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

UniqueFd unix_listen(const std::string &path, int backlog, std::string *why)
{
    struct sockaddr_un addr;
    if (!make_addr(path, &addr)) {
        *why = "the socket path " + path + " is too long";
        return UniqueFd();
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *why = "cannot listen on " + path + ": " + strerror(errno);
        return fd;
    }
    // bind fails with EADDRINUSE while the name exists, even when nobody listens on it.
    unlink(path.c_str());
    mode_t old = umask(0177); // the socket: owner read and write only
    // The umask is the whole process's, so it is put back before the result is looked at.
    int rc = bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd.get(), backlog) != 0) {
        *why = "cannot listen on " + path + ": " + strerror(errno);
        fd.reset();
    }
    return fd;
}

UniqueFd unix_connect(const std::string &path)
{
    struct sockaddr_un addr;
    if (!make_addr(path, &addr)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // reset keeps errno, so the caller still sees why connect failed.
    if (fd.valid() && connect(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        fd.reset();
    return fd;
}

bool peer_allowed(uid_t peer, uid_t own) { return peer == own || peer == 0; }

bool peer_allowed(int fd, uid_t *uid, pid_t *pid)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (uid != nullptr)
        *uid = cred.uid;
    if (pid != nullptr)
        *pid = cred.pid;
    // When getsockopt fails, cred.uid is still 0, which the rule would take for root; known rules
    // that out.
    return known && peer_allowed(cred.uid, geteuid());
}

} // namespace zr
