#include "timed_run.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hr {
namespace {

// What the wait loop is doing.
enum class Phase {
    running,   // before the deadline
    term_sent, // the deadline passed, SIGTERM sent, waiting for the grace
    kill_sent, // SIGKILL sent, waiting for the group to be gone
};

// After SIGKILL, how long to wait for the group to go before giving up.
constexpr int kKillWaitSeconds = 5;

int64_t now_ms()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void forwarded_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGCHLD);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGQUIT);
}

[[noreturn]] void exec_child(char *const argv[], const sigset_t *old_mask)
{
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, old_mask, nullptr);
    execvp(argv[0], argv);
    int err = errno;
    fprintf(stderr, "hatimerun: cannot run %s: %s\n", argv[0], strerror(err));
    _exit(err == ENOENT || err == ENOTDIR ? kExitNotFound : kExitCannotExec);
}

// The group has no process left (zombies count until reaped).
bool group_gone(pid_t pgid) { return kill(-pgid, 0) == -1 && errno == ESRCH; }

int status_of(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return kExitSignalBase + WTERMSIG(wstatus);
    return kExitFailure;
}

} // namespace

int timed_run(int seconds, char *const argv[])
{
    sigset_t set;
    sigset_t old_mask;
    forwarded_signals(&set);
    sigprocmask(SIG_BLOCK, &set, &old_mask);
    // An inherited SIG_IGN for SIGCHLD would make children vanish unreaped.
    signal(SIGCHLD, SIG_DFL);
    // Orphans of the program come back to us, so that none is left a zombie.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    pid_t pid = fork();
    if (pid == -1) {
        fprintf(stderr, "hatimerun: cannot fork: %s\n", strerror(errno));
        return kExitFailure;
    }
    if (pid == 0)
        exec_child(argv, &old_mask);
    setpgid(pid, pid); // also here, so that the group exists before any kill

    Phase phase = Phase::running;
    bool leader_done = false;
    int leader_status = 0;
    int64_t next = now_ms() + static_cast<int64_t>(seconds) * 1000;

    for (;;) {
        int wstatus = 0;
        pid_t w;
        while ((w = waitpid(-1, &wstatus, WNOHANG)) > 0) {
            if (w == pid) {
                leader_done = true;
                leader_status = wstatus;
            }
        }
        if (leader_done && (phase == Phase::running || group_gone(pid)))
            break;

        int64_t left = next - now_ms();
        if (left <= 0) {
            if (phase == Phase::running) {
                fprintf(stderr, "hatimerun: %s timed out after %d seconds\n", argv[0], seconds);
                kill(-pid, SIGTERM);
                kill(-pid, SIGCONT); // a stopped process could not act on the SIGTERM
                phase = Phase::term_sent;
                next = now_ms() + kGraceSeconds * 1000;
            } else if (phase == Phase::term_sent) {
                kill(-pid, SIGKILL);
                phase = Phase::kill_sent;
                next = now_ms() + kKillWaitSeconds * 1000;
            } else {
                fprintf(stderr, "hatimerun: processes of %s outlived SIGKILL\n", argv[0]);
                break;
            }
            continue;
        }

        // Once the group is signalled, poll it: the last of its processes
        // may be reaped by its own parent, which sends us no SIGCHLD.
        if (phase != Phase::running && left > 50)
            left = 50;
        struct timespec ts {
        };
        ts.tv_sec = static_cast<time_t>(left / 1000);
        ts.tv_nsec = static_cast<long>(left % 1000) * 1000000;
        siginfo_t info{};
        int sig = sigtimedwait(&set, &info, &ts);
        if (sig > 0 && sig != SIGCHLD)
            kill(-pid, sig);
    }
    if (phase != Phase::running)
        return kExitTimedOut;
    return status_of(leader_status);
}

} // namespace hr
