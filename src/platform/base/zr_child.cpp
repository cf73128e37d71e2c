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

// The caller's environment with the job's settings over it; empty when the
// job sets nothing (the caller's is used as it is).
std::vector<std::string> child_environment(const ChildSpec &job)
{
    std::vector<std::string> out;
    if (job.env.empty())
        return out;
    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = std::any_of(job.env.begin(), job.env.end(),
                                    [&](const std::string &set) { return name_of(set) == name_of(entry); });
        if (!replaced)
            out.push_back(std::move(entry));
    }
    for (const auto &set : job.env)
        if (set.find('=') != std::string::npos)
            out.push_back(set);
    return out;
}

// In the child of a fork, until the exec: only async-signal-safe calls. The
// caller may have other threads, and one of them may have held a lock of the
// allocator (or of the sanitizer runtime's) at the fork: a malloc here would
// wait for it forever, and the program would never run. So argv and envp
// come ready-made.
[[noreturn]] void exec_child(const ChildSpec &job, const sigset_t &caller_mask, int out_fd, int err_pipe,
                             char *const *argv, char *const *envp)
{
    if (job.new_session)
        setsid();
    else
        setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, job.clear_signal_mask ? &none : &caller_mask, nullptr);
    if (job.default_sigpipe)
        signal(SIGPIPE, SIG_DFL);
    put_stream(job.in, 0, out_fd, O_RDONLY);
    put_stream(job.out, 1, out_fd, O_WRONLY);
    put_stream(job.err, 2, out_fd, O_WRONLY);
    if (out_fd > 2)
        close(out_fd);
    if (!job.keep_descriptors)
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); // the error pipe too, as it already was
    char *const *use_env = envp != nullptr ? envp : environ;
    if (job.search_path)
        execvpe(argv[0], argv, use_env);
    else
        execve(argv[0], argv, use_env);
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

// One run of a program, from the fork to its decoded end.
class Run {
public:
    explicit Run(const ChildSpec &job) : spec_(job) {}
    ChildResult go();

private:
    void catch_signals();
    bool start();
    bool reap();
    bool escalate(int64_t now);
    void wait_once(int64_t now);
    void decode();
    bool failed(const char *what)
    {
        res_.output = std::string(what) + ": " + strerror(errno);
        return false;
    }

    const ChildSpec &spec_;
    ChildResult res_;
    sigset_t caught_{}, caller_mask_{};
    UniqueFd sig_fd_, out_r_, pidfd_;
    pid_t pid_ = -1;
    Phase phase_ = Phase::Running;
    bool leader_done_ = false;
    int wstatus_ = 0;
    int64_t deadline_ = 0, next_tick_ = 0;
};

// The forwarded signals (and SIGCHLD for a subreaper) are read from a
// descriptor; they stay blocked after the run.
void Run::catch_signals()
{
    sigemptyset(&caught_);
    for (int sig : spec_.forward)
        sigaddset(&caught_, sig);
    if (spec_.subreaper)
        sigaddset(&caught_, SIGCHLD);
    sigprocmask(SIG_BLOCK, &caught_, &caller_mask_);
    if (!spec_.forward.empty() || spec_.subreaper)
        sig_fd_.reset(signalfd(-1, &caught_, SFD_NONBLOCK | SFD_CLOEXEC));
    if (spec_.subreaper) {
        // An inherited SIG_IGN for SIGCHLD would make children vanish unreaped.
        signal(SIGCHLD, SIG_DFL);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
}

// Forks and executes the program; false (why in the result) when it cannot.
bool Run::start()
{
    bool collect = spec_.in == Stream::Collect || spec_.out == Stream::Collect || spec_.err == Stream::Collect;
    UniqueFd out_w, err_r, err_w;
    int p[2];
    if (collect) {
        if (pipe2(p, O_CLOEXEC) != 0)
            return failed("pipe");
        out_r_.reset(p[0]);
        out_w.reset(p[1]);
    }
    if (pipe2(p, O_CLOEXEC) != 0)
        return failed("pipe");
    err_r.reset(p[0]);
    err_w.reset(p[1]);
    std::vector<std::string> env = child_environment(spec_);
    std::vector<char *> argv = exec_vector(spec_.argv);
    std::vector<char *> envp = exec_vector(env);
    pid_ = fork();
    if (pid_ < 0)
        return failed("fork");
    if (pid_ == 0)
        exec_child(spec_, caller_mask_, out_w.get(), err_w.get(), argv.data(), env.empty() ? nullptr : envp.data());
    // Also here, so that a signal at once reaches the group; a session
    // leader must set up its own (it could not once in a group of its own),
    // and has when the exec below is seen.
    if (!spec_.new_session)
        setpgid(pid_, pid_);
    out_w.reset();
    err_w.reset();
    // The pipe closes at the exec, or brings the errno of a failed one.
    ssize_t n;
    do
        n = read(err_r.get(), &res_.exec_errno, sizeof res_.exec_errno);
    while (n < 0 && errno == EINTR);
    if (out_r_.valid())
        fcntl(out_r_.get(), F_SETFL, O_NONBLOCK);
    pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (res_.exec_errno == 0 && spec_.on_start)
        spec_.on_start(pid_);
    return true;
}

// Reaps what has ended; true when the run is over.
bool Run::reap()
{
    int ws = 0;
    pid_t w;
    // A subreaper reaps every orphan of the tree; else only the program.
    while ((w = waitpid(spec_.subreaper ? -1 : pid_, &ws, WNOHANG)) > 0)
        if (w == pid_) {
            leader_done_ = true;
            wstatus_ = ws;
        }
    if (w < 0 && errno == ECHILD)
        leader_done_ = true;
    return leader_done_ && (phase_ == Phase::Running || !spec_.subreaper || group_gone(pid_));
}

// At the deadline: SIGTERM, after the grace SIGKILL, after the kill wait
// the run is given up (true).
bool Run::escalate(int64_t now)
{
    switch (phase_) {
    case Phase::Running:
        if (spec_.on_timeout && !res_.cut_short)
            spec_.on_timeout();
        kill(-pid_, SIGTERM);
        kill(-pid_, SIGCONT); // a stopped process could not act on the SIGTERM
        phase_ = Phase::TermSent;
        deadline_ = now + spec_.grace_ms;
        return false;
    case Phase::TermSent:
        kill(-pid_, SIGKILL);
        phase_ = Phase::KillSent;
        deadline_ = now + spec_.kill_wait_ms;
        return false;
    case Phase::KillSent:
        res_.outlived = true;
        return true;
    }
    return true;
}

// Waits for the program, its output or a signal, at most until the next
// deadline or tick.
void Run::wait_once(int64_t now)
{
    if (spec_.tick && now >= next_tick_) {
        spec_.tick();
        next_tick_ = now + spec_.tick_ms;
        if (phase_ == Phase::Running && spec_.cut_short && spec_.cut_short()) {
            res_.cut_short = true;
            deadline_ = now; // ended as at its deadline
            return;
        }
    }
    int64_t wait = (spec_.tick ? std::min(deadline_, next_tick_) : deadline_) - now;
    if (phase_ != Phase::Running && spec_.subreaper)
        wait = std::min(wait, kPollGroupMs);
    if (leader_done_)
        pidfd_.reset(); // it would stay readable: the group is what is waited for now
    else if (!pidfd_.valid())
        wait = std::min(wait, kPollChildMs);
    struct pollfd pfd[3];
    nfds_t nfd = 0;
    for (int fd : {pidfd_.get(), out_r_.get(), sig_fd_.get()})
        if (fd >= 0)
            pfd[nfd++] = {fd, POLLIN, 0};
    if (poll(pfd, nfd, static_cast<int>(std::max<int64_t>(wait, 0))) <= 0)
        return;
    if (out_r_.valid() && !drain(out_r_.get(), res_.output, spec_.max_output))
        out_r_.reset();
    if (sig_fd_.valid())
        forward_pending(sig_fd_.get(), pid_);
}

void Run::decode()
{
    if (out_r_.valid())
        drain(out_r_.get(), res_.output, spec_.max_output); // what is there; a daemonised grandchild may hold the pipe
    bool killed = phase_ == Phase::Running && res_.exec_errno == 0 && WIFSIGNALED(wstatus_);
    if (phase_ != Phase::Running || (killed && spec_.end_group_when_killed))
        kill(-pid_, SIGKILL); // what is left of a timed-out (or killed) program goes with it
    if (res_.exec_errno != 0) {
        res_.end = ChildEnd::NotRun;
    } else if (phase_ != Phase::Running) {
        res_.end = ChildEnd::TimedOut;
    } else if (WIFSIGNALED(wstatus_)) {
        res_.end = ChildEnd::Signaled;
        res_.code = WTERMSIG(wstatus_);
    } else {
        res_.end = ChildEnd::Exited;
        res_.code = WEXITSTATUS(wstatus_);
    }
}

ChildResult Run::go()
{
    if (spec_.argv.empty() || spec_.argv[0].empty()) {
        res_.output = "no program given";
        return res_;
    }
    catch_signals();
    if (!start())
        return res_;
    int64_t now = mono_ms();
    deadline_ = now + spec_.timeout_ms;
    next_tick_ = now + spec_.tick_ms;
    // Bounded: after the SIGKILL the loop ends at the latest kill_wait_ms later.
    while (!reap()) {
        now = mono_ms();
        if (now < deadline_)
            wait_once(now);
        else if (escalate(now))
            break;
    }
    decode();
    return res_;
}

} // namespace

ChildResult run_child(const ChildSpec &job) { return Run(job).go(); }

std::vector<char *> exec_vector(const std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (const auto &s : strings)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace zr
