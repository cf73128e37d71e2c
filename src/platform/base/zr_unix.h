// zr_unix.h - the daemons' unix stream sockets: listening with the owner's
// permissions only, connecting, and checking who is on the other end.
#ifndef ZR_UNIX_H
#define ZR_UNIX_H

#include <sys/types.h>

#include <string>

#include "zr_fd.h"

namespace zr {

// Listens on path (non-blocking, close-on-exec), replacing a socket left
// there: the caller holds the daemon's lock, so no other one listens. The
// socket is readable and writable by its owner only. Invalid, with why
// ("... too long", "cannot listen on PATH: reason"), when it cannot.
UniqueFd unix_listen(const std::string &path, int backlog, std::string *why);

// Connects to path (a blocking, close-on-exec socket). Invalid, errno set
// (ENAMETOOLONG for a path that does not fit), when it cannot.
UniqueFd unix_connect(const std::string &path);

// Whether the peer of a connected unix socket may talk to this process:
// the same user, or root. uid and pid (either may be null) get what the
// kernel says of the peer.
bool peer_allowed(int fd, uid_t *uid, pid_t *pid);
// The rule itself: the same user as own, or root.
bool peer_allowed(uid_t peer, uid_t own);

} // namespace zr

#endif // ZR_UNIX_H
