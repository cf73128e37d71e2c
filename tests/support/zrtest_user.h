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
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs a program as the other user with the test's environment (each of
// set, "NAME=value", in place of NAME's value); its exit status and what it
// wrote, ended with SIGKILL past the deadline.
inline RunResult run_as(const OtherUser &u, const std::vector<std::string> &argv, int timeout_seconds = 30,
                        const std::vector<std::string> &set = {})
{
    RunResult res;
    int out[2], err[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        return res;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return res;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!become(u))
            _exit(99);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const auto &kv : set)
            putenv(const_cast<char *>(kv.c_str()));
        execv(args[0], args.data());
        dprintf(2, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool out_open = true, err_open = true, killed = false;
    // Bounded by the deadline.
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0)
                (i == 0 ? out_open : err_open) = false;
            else
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = killed ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

} // namespace zrtest

#endif // ZRTEST_USER_H
