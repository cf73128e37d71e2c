// zr_daemon.h - what a node daemon does to start: take the root's lock for
// its life, and leave its caller once it is ready.
#ifndef ZR_DAEMON_H
#define ZR_DAEMON_H

#include <istream>
#include <string>
#include <sys/types.h>

#include "zr_fd.h"

namespace zr {

enum class LockResult {
    Taken,  // the lock is this process's until it ends
    Held,   // another process holds it
    Failed, // the file cannot be opened or locked (why says so)
};

// Opens (creating it with mode, its folder too) and locks the daemon's lock
// file. With Held, holder is the pid the holder wrote into the file (0
// when none is there). A look by lock_holder() (which holds the lock
// shared for an instant) is waited out, for 0.1 s at most.
LockResult take_lock(const std::string &path, int mode, UniqueFd *lock, int *holder, std::string *why);
// The pid of the process holding the lock on path (from /proc/locks); 0
// when none holds it, -1 when one this process cannot see does.
pid_t lock_holder(const std::string &path);
// The pid that holds a flock on the file of device dev and inode ino, in a
// table as /proc/locks gives it; -1 when none there does.
pid_t flock_holder(std::istream &locks, dev_t dev, ino_t ino);
// Writes this process's pid into the lock file, for a later one to name it.
bool write_pid(const UniqueFd &lock, std::string *why);

// Detaching: the caller's process forks and waits; the daemon goes on in a
// grandchild in a session of its own, and says through a pipe that it is
// ready (the caller's process exits 0) or why it cannot start (the caller's
// process prints "PROG: why" on standard error and exits 1).
// A daemon that stays in the foreground uses the same calls: ready() does
// nothing, failed() prints "PROG: why" itself.
class Detached {
public:
    explicit Detached(const char *prog) : prog_(prog) {}
    // Returns in the daemon only; false (errno set) when it cannot fork.
    bool start();
    // Standard input, output and error go to /dev/null; the caller's process exits 0.
    void ready();
    // The caller's process (or this one, in the foreground) prints why; it exits 1.
    void failed(const std::string &why);

private:
    const char *prog_;
    UniqueFd report_;
};

} // namespace zr

#endif // ZR_DAEMON_H
