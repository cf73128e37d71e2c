// Runs one method program under its time-out.
#include "zrgmd_method.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "zr_fd.h"

namespace rgm {

namespace {

// How often the tick runs while a method runs.
constexpr int kTickMs = 250;
// Without a process descriptor, how often the child is looked at.
constexpr int kPollChildMs = 10;

int64_t now_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void exec_child(const std::vector<std::string> &argv, int out_fd, int err_pipe)
{
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    if (out_fd > 2)
        close(out_fd);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    int err = errno;
    ssize_t n = write(err_pipe, &err, sizeof err);
    (void)n;
    _exit(127);
}

// Appends what the pipe holds now; false at its end.
bool drain(int fd, std::string &out)
{
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = out.size() < kMaxOutput ? kMaxOutput - out.size() : 0;
            out.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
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

void end_group(pid_t pgid, int sig)
{
    kill(-pgid, sig);
    if (sig == SIGTERM)
        kill(-pgid, SIGCONT);
}

} // namespace

std::string MethodResult::describe() const
{
    switch (outcome) {
    case Outcome::Exited:
        return "exit status " + std::to_string(code);
    case Outcome::Signaled:
        return std::string("killed by signal ") + std::to_string(code) + " (" + strsignal(code) + ")";
    case Outcome::TimedOut:
        return "timed out after " + std::to_string(seconds) + " s";
    case Outcome::NotRun:
        return "not run: " + output;
    }
    return "unknown";
}

std::string command_text(const std::vector<std::string> &argv)
{
    std::string s;
    for (const auto &a : argv) {
        if (!s.empty())
            s += ' ';
        s += a;
    }
    return s;
}

MethodResult run_method(const std::vector<std::string> &argv, int timeout_seconds, const Tick &tick,
                        int grace_seconds)
{
    MethodResult res;
    res.seconds = timeout_seconds;
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        res.output = "the program is not an absolute path";
        return res;
    }
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        res.output = std::string("pipe: ") + strerror(errno);
        return res;
    }
    zr::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        res.output = std::string("pipe: ") + strerror(errno);
        return res;
    }
    zr::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
    pid_t pid = fork();
    if (pid < 0) {
        res.output = std::string("fork: ") + strerror(errno);
        return res;
    }
    if (pid == 0)
        exec_child(argv, out_w.get(), err_w.get());
    setpgid(pid, pid); // also here, so that a signal at once reaches the group
    out_w.reset();
    err_w.reset();
    int exec_errno = 0;
    ssize_t n;
    do
        n = read(err_r.get(), &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    err_r.reset();
    fcntl(out_r.get(), F_SETFL, O_NONBLOCK);

    zr::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int64_t start = now_ms();
    int64_t deadline = start + static_cast<int64_t>(timeout_seconds) * 1000;
    int64_t next_tick = start + kTickMs;
    bool term_sent = false, kill_sent = false, timed_out = false;
    int wstatus = 0;
    // Bounded: after the SIGKILL the child ends; the loop stops when it is reaped.
    for (;;) {
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD))
            break;
        int64_t now = now_ms();
        if (now >= deadline) {
            timed_out = true;
            if (!term_sent) {
                end_group(pid, SIGTERM);
                term_sent = true;
                deadline = now + static_cast<int64_t>(grace_seconds) * 1000;
            } else if (!kill_sent) {
                end_group(pid, SIGKILL);
                kill_sent = true;
                deadline = now + 60 * 1000;
            }
            continue;
        }
        if (tick && now >= next_tick) {
            tick();
            next_tick = now + kTickMs;
        }
        int64_t wait = std::min(deadline, next_tick) - now;
        if (!pidfd.valid() && wait > kPollChildMs)
            wait = kPollChildMs;
        struct pollfd pfd[2];
        int nfd = 0;
        if (pidfd.valid())
            pfd[nfd++] = {pidfd.get(), POLLIN, 0};
        if (out_r.valid())
            pfd[nfd++] = {out_r.get(), POLLIN, 0};
        if (poll(pfd, static_cast<nfds_t>(nfd), static_cast<int>(wait < 0 ? 0 : wait)) > 0 && out_r.valid() &&
            !drain(out_r.get(), res.output))
            out_r.reset();
    }
    if (out_r.valid())
        drain(out_r.get(), res.output); // what is there; a daemonised grandchild may hold the pipe
    if (timed_out)
        end_group(pid, SIGKILL); // what is left of a timed-out method goes with it
    if (exec_errno != 0) {
        res.outcome = Outcome::NotRun;
        res.output = "cannot execute " + argv[0] + ": " + strerror(exec_errno);
    } else if (timed_out) {
        res.outcome = Outcome::TimedOut;
    } else if (WIFSIGNALED(wstatus)) {
        res.outcome = Outcome::Signaled;
        res.code = WTERMSIG(wstatus);
    } else {
        res.outcome = Outcome::Exited;
        res.code = WEXITSTATUS(wstatus);
    }
    return res;
}

} // namespace rgm
