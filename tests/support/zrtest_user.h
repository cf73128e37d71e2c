// zrtest_user.h - another local user, for tests of what such a user can and
// cannot do to a node: a uid and gid that no account has (nothing is added
// to the system's user lists, so parallel tests cannot race on making one),
// and programs or functions run under them. Only root can switch to it;
// other runs skip these tests with a message.
#ifndef ZRTEST_USER_H
#define ZRTEST_USER_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zrtest_root.h"

namespace zrtest {

struct OtherUser {
    uid_t uid;
    gid_t gid;
};

// A uid and gid of nobody's account, or nothing when this process cannot
// become another user (it is not root).
inline std::optional<OtherUser> other_user()
{
    if (geteuid() != 0)
        return std::nullopt;
    // Bounded: the first free number of a small range.
    for (uid_t id = 64200; id < 64300; id++) {
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return OtherUser{id, id};
    }
    return std::nullopt;
}

// In a child: drop every privilege for the other user's.
inline bool become(const OtherUser &u)
{
    return setgroups(0, nullptr) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0 && geteuid() == u.uid;
}

// Runs fn in a child as the other user; its return value is the child's
// exit status (99 when the switch failed, 128 + signal when killed).
inline int as_user(const OtherUser &u, const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(become(u) ? fn() : 99);
    int st = 0;
    waitpid(pid, &st, 0);
    return exit_status(st);
}

// Runs a program as the other user with the test's environment (each of
// set, "NAME=value", in place of NAME's value); its exit status and what it
// wrote, ended with SIGKILL past the deadline (status -1 then).
inline RunResult run_as(const OtherUser &u, const std::vector<std::string> &argv, int timeout_seconds = 30,
                        const std::vector<std::string> &set = {})
{
    Spawn how;
    how.env = set;
    how.in_child = [&u] { return become(u); };
    RunResult res = run(argv, timeout_seconds * 1000, "", how);
    if (res.timed_out)
        res.status = -1;
    return res;
}

} // namespace zrtest

#endif // ZRTEST_USER_H
