#include "zr_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "zr_clock.h"
#include "zr_fd.h"

namespace zr {

namespace {

// Without a process descriptor, how often the child is looked at.
constexpr int64_t kPollChildMs = 10;
// Once the group is signalled, how often a subreaper looks whether it is
// gone: its last process may be reaped by its own parent, which sends us
// no SIGCHLD.
constexpr int64_t kPollGroupMs = 50;

enum class Phase {
    Running,  // before the deadline
    TermSent, // the deadline passed, SIGTERM sent, waiting for the grace
    KillSent, // SIGKILL sent, waiting for the group to be gone
};

void put_stream(Stream how, int target, int collect_fd, int flags)
{
    if (how == Stream::Inherit)
        return;
    int fd = how == Stream::Collect ? collect_fd : open("/dev/null", flags);
    if (fd < 0 || fd == target)
        return;
    dup2(fd, target);
    if (how == Stream::Null)
        close(fd);
}

[[noreturn]] void exec_child(const ChildSpec &spec, const sigset_t &caller_mask, int out_fd, int err_pipe)
{
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, spec.clear_signal_mask ? &none : &caller_mask, nullptr);
    if (spec.default_sigpipe)
        signal(SIGPIPE, SIG_DFL);
    put_stream(spec.in, 0, out_fd, O_RDONLY);
    put_stream(spec.out, 1, out_fd, O_WRONLY);
    put_stream(spec.err, 2, out_fd, O_WRONLY);
    if (out_fd > 2)
        close(out_fd);
    std::vector<char *> args;
    for (const auto &a : spec.argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (spec.search_path)
        execvp(args[0], args.data());
    else
        execv(args[0], args.data());
    int err = errno;
    ssize_t n = write(err_pipe, &err, sizeof err);
    (void)n;
    _exit(127);
}

// Appends what the pipe holds now; false at its end.
bool drain(int fd, std::string &out, size_t max)
{
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = out.size() < max ? max - out.size() : 0;
            out.append(buf, std::min(static_cast<size_t>(n), room));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// The group has no process left (zombies count until reaped).
bool group_gone(pid_t pgid) { return kill(-pgid, 0) == -1 && errno == ESRCH; }

void forward_pending(int sig_fd, pid_t pgid)
{
    struct signalfd_siginfo si;
    // Bounded by what is pending: the descriptor is non-blocking.
    while (read(sig_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        if (si.ssi_signo != SIGCHLD)
            kill(-pgid, static_cast<int>(si.ssi_signo));
}

ChildResult not_run(const char *what)
{
    ChildResult res;
    res.output = std::string(what) + ": " + strerror(errno);
    return res;
}

} // namespace

ChildResult run_child(const ChildSpec &spec)
{
    if (spec.argv.empty() || spec.argv[0].empty()) {
        ChildResult res;
        res.output = "no program given";
        return res;
    }
    // The forwarded signals (and SIGCHLD for a subreaper) are read from a
    // descriptor; they stay blocked after the run.
    sigset_t caught, caller_mask;
    sigemptyset(&caught);
    for (int sig : spec.forward)
        sigaddset(&caught, sig);
    if (spec.subreaper)
        sigaddset(&caught, SIGCHLD);
    sigprocmask(SIG_BLOCK, &caught, &caller_mask);
    UniqueFd sig_fd;
    if (!spec.forward.empty() || spec.subreaper)
        sig_fd.reset(signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC));
    if (spec.subreaper) {
        // An inherited SIG_IGN for SIGCHLD would make children vanish unreaped.
        signal(SIGCHLD, SIG_DFL);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    bool collect = spec.in == Stream::Collect || spec.out == Stream::Collect || spec.err == Stream::Collect;
    UniqueFd out_r, out_w, err_r, err_w;
    int p[2];
    if (collect) {
        if (pipe2(p, O_CLOEXEC) != 0)
            return not_run("pipe");
        out_r.reset(p[0]);
        out_w.reset(p[1]);
    }
    if (pipe2(p, O_CLOEXEC) != 0)
        return not_run("pipe");
    err_r.reset(p[0]);
    err_w.reset(p[1]);
    pid_t pid = fork();
    if (pid < 0)
        return not_run("fork");
    if (pid == 0)
        exec_child(spec, caller_mask, out_w.get(), err_w.get());
    setpgid(pid, pid); // also here, so that a signal at once reaches the group
    out_w.reset();
    err_w.reset();

    ChildResult res;
    ssize_t n;
    do
        n = read(err_r.get(), &res.exec_errno, sizeof res.exec_errno);
    while (n < 0 && errno == EINTR);
    err_r.reset();
    if (out_r.valid())
        fcntl(out_r.get(), F_SETFL, O_NONBLOCK);

    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int64_t now = mono_ms();
    int64_t deadline = now + spec.timeout_ms;
    int64_t next_tick = now + spec.tick_ms;
    Phase phase = Phase::Running;
    bool leader_done = false;
    int wstatus = 0;
    // Bounded: after the SIGKILL the loop ends at the latest kill_wait_ms later.
    for (;;) {
        int ws = 0;
        pid_t w;
        // A subreaper reaps every orphan of the tree; else only the program.
        while ((w = waitpid(spec.subreaper ? -1 : pid, &ws, WNOHANG)) > 0)
            if (w == pid) {
                leader_done = true;
                wstatus = ws;
            }
        if (w < 0 && errno == ECHILD)
            leader_done = true;
        if (leader_done && (phase == Phase::Running || !spec.subreaper || group_gone(pid)))
            break;
        now = mono_ms();
        if (now >= deadline) {
            if (phase == Phase::Running) {
                if (spec.on_timeout)
                    spec.on_timeout();
                kill(-pid, SIGTERM);
                kill(-pid, SIGCONT); // a stopped process could not act on the SIGTERM
                phase = Phase::TermSent;
                deadline = now + spec.grace_ms;
            } else if (phase == Phase::TermSent) {
                kill(-pid, SIGKILL);
                phase = Phase::KillSent;
                deadline = now + spec.kill_wait_ms;
            } else {
                res.outlived = true;
                break;
            }
            continue;
        }
        if (spec.tick && now >= next_tick) {
            spec.tick();
            next_tick = now + spec.tick_ms;
        }
        int64_t wait = (spec.tick ? std::min(deadline, next_tick) : deadline) - now;
        if (phase != Phase::Running && spec.subreaper)
            wait = std::min(wait, kPollGroupMs);
        if (leader_done)
            pidfd.reset(); // it would stay readable: the group is what is waited for now
        else if (!pidfd.valid())
            wait = std::min(wait, kPollChildMs);
        struct pollfd pfd[3];
        nfds_t nfd = 0;
        for (int fd : {pidfd.get(), out_r.get(), sig_fd.get()})
            if (fd >= 0)
                pfd[nfd++] = {fd, POLLIN, 0};
        if (poll(pfd, nfd, static_cast<int>(std::max<int64_t>(wait, 0))) <= 0)
            continue;
        if (out_r.valid() && !drain(out_r.get(), res.output, spec.max_output))
            out_r.reset();
        if (sig_fd.valid())
            forward_pending(sig_fd.get(), pid);
    }
    if (out_r.valid())
        drain(out_r.get(), res.output, spec.max_output); // what is there; a daemonised grandchild may hold the pipe
    if (phase != Phase::Running)
        kill(-pid, SIGKILL); // what is left of a timed-out program goes with it
    if (res.exec_errno != 0) {
        res.end = ChildEnd::NotRun;
    } else if (phase != Phase::Running) {
        res.end = ChildEnd::TimedOut;
    } else if (WIFSIGNALED(wstatus)) {
        res.end = ChildEnd::Signaled;
        res.code = WTERMSIG(wstatus);
    } else {
        res.end = ChildEnd::Exited;
        res.code = WEXITSTATUS(wstatus);
    }
    return res;
}

} // namespace zr
