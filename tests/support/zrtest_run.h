// zrtest_run.h - running a program from a test or a benchmark (it needs
// neither the HA API nor a private root): Argv is an argument vector as
// main() gets it, spawn() starts a program with its standard streams,
// process group and environment as asked, run() runs one to its end within
// a deadline and gathers what it wrote, and Background keeps one running
// beside the test with its output, ended at scope end.
#ifndef ZRTEST_RUN_H
#define ZRTEST_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace zrtest {

struct RunResult {
    int status = -1;        // exit status, or 128 + signal when killed
    std::string out;        // standard output
    std::string err;        // standard error
    bool timed_out = false; // killed at the deadline
};

// The status waitpid() gave as a shell shows it: the exit status, or 128 + signal.
inline int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Where a standard stream of the child goes: one of these or a descriptor.
inline constexpr int kInherit = -1; // the test's own
inline constexpr int kDevNull = -2; // /dev/null

// An argument vector over words of its own, as main() gets it and exec
// takes it: argc() words, then nullptr. The pointers stay valid while it
// lives (getopt may reorder them).
class Argv {
public:
    Argv(std::vector<std::string> words) : words_(std::move(words))
    {
        ptrs_.reserve(words_.size() + 1);
        for (std::string &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    Argv(std::initializer_list<std::string> words) : Argv(std::vector<std::string>(words)) {}
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// The words of a command line split on blanks (no quoting: for words
// without blanks).
inline std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// How spawn() starts a program.
struct Spawn {
    int in = kInherit;
    int out = kInherit;
    int err = kInherit;
    enum class Group { Same, Own, Session };
    Group group = Group::Same;          // Own: a process group of its own; Session: setsid
    std::vector<std::string> env = {};  // "NAME=value", each in place of NAME's value
    bool env_only = false;              // the environment is env alone, nothing of the test's
    std::function<bool()> in_child = {}; // run in the forked child before exec; false ends it with 99
};

// How a test starts a daemon that it may stop (SIGSTOP): in a process group
// of its own. The test's own group is ctest's, and when that group loses
// its last process whose parent is outside it (the shell that started
// ctest in the background ends, say) while one of its processes is
// stopped, the kernel sends every process of the group SIGHUP and SIGCONT:
// the stopped daemon would run on in the middle of the test. A group whose
// one process is the test's child keeps its parent outside it while the
// test runs.
inline const Spawn kOwnGroup = {.group = Spawn::Group::Own};

namespace detail {

// The child's environment: the test's (unless env_only) with env laid over it.
inline std::vector<std::string> child_env(const Spawn &how)
{
    std::vector<std::string> out;
    if (!how.env_only)
        for (char **e = environ; *e != nullptr; ++e)
            out.emplace_back(*e);
    for (const std::string &kv : how.env) {
        std::string name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(out, [&](const std::string &have) { return have.rfind(name, 0) == 0; });
        out.push_back(kv);
    }
    return out;
}

} // namespace detail

// Starts argv (a bare name is looked up in PATH): its pid, or -1 with errno
// set when it cannot run. Without in_child, posix_spawn (as cheap as it gets,
// for benchmarks); with it, fork and exec, the program's failure to start
// then being exit status 127 and a line on its standard error.
inline pid_t spawn(const std::vector<std::string> &argv, const Spawn &how = {})
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    Argv args(argv);
    Argv envp(detail::child_env(how));
    const int streams[3] = {how.in, how.out, how.err};
    if (how.in_child) {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        if (how.group == Spawn::Group::Own)
            setpgid(0, 0);
        else if (how.group == Spawn::Group::Session)
            setsid();
        for (int fd = 0; fd < 3; ++fd) {
            int from = streams[fd] == kDevNull ? open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) : streams[fd];
            if (from >= 0)
                dup2(from, fd);
        }
        if (!how.in_child())
            _exit(99);
        execvpe(args.argv()[0], args.argv(), envp.argv());
        dprintf(2, "cannot run %s: %s\n", args.argv()[0], strerror(errno));
        _exit(127);
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd < 3; ++fd) {
        if (streams[fd] == kDevNull)
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (streams[fd] >= 0)
            posix_spawn_file_actions_adddup2(&fa, streams[fd], fd);
    }
    if (how.group == Spawn::Group::Own) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    } else if (how.group == Spawn::Group::Session) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args.argv()[0], &fa, &attr, args.argv(), envp.argv());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Waits for pid to end, however long it takes: its exit status as
// exit_status() gives it, -1 for no child (pid -1 from a failed spawn()).
inline int wait_exit(pid_t pid)
{
    int st = 0;
    if (pid <= 0)
        return -1;
    pid_t got;
    // Ends with the child.
    while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    return got == pid ? exit_status(st) : -1;
}

// Waits for pid until the deadline: true with its wait status once it ended,
// false while it still runs past the deadline.
inline bool wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline, int &wait_status)
{
    // Bounded by the deadline.
    for (;;) {
        pid_t got = waitpid(pid, &wait_status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs argv to its end, standard output and error gathered, standard input
// the given text (written whole up front, then closed; /dev/null when
// empty). Past timeout_ms it (its group, with Group::Own) is killed:
// timed_out set, status 137. A program that cannot run is status 127 with
// "cannot run PROG: WHY" on its standard error. The streams of how are
// ignored.
inline RunResult run(const std::vector<std::string> &argv, int timeout_ms, const std::string &input = "",
                     Spawn how = {})
{
    RunResult res;
    int in[2] = {-1, -1}, out[2], err[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        return res;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return res;
    }
    if (!input.empty() && pipe2(in, O_CLOEXEC) != 0)
        in[0] = in[1] = -1;
    how.in = input.empty() ? kDevNull : in[0];
    how.out = out[1];
    how.err = err[1];
    pid_t pid = spawn(argv, how);
    int spawn_errno = errno;
    for (int fd : {in[0], out[1], err[1]})
        if (fd >= 0)
            close(fd);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0)
                close(fd);
        res.status = 127;
        res.err = "cannot run " + argv[0] + ": " + strerror(spawn_errno) + "\n";
        return res;
    }
    if (in[1] >= 0) {
        // Small inputs: the pipe takes them whole. SIGPIPE is ignored for a
        // program that ends without reading.
        signal(SIGPIPE, SIG_IGN);
        ssize_t n = write(in[1], input.data(), input.size());
        (void)n;
        close(in[1]);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto kill_it = [&] {
        kill(how.group == Spawn::Group::Same ? pid : -pid, SIGKILL);
        res.timed_out = true;
    };
    bool out_open = true, err_open = true;
    // Bounded by the deadline.
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_it();
            break;
        }
        struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                (i == 0 ? out_open : err_open) = false;
        }
    }
    close(out[0]);
    close(err[0]);
    int ws = 0;
    // The pipes closed; a child that lingers past the deadline is killed.
    if (!res.timed_out && !wait_for(pid, deadline, ws))
        kill_it();
    if (res.timed_out)
        waitpid(pid, &ws, 0);
    res.status = exit_status(ws);
    return res;
}

// A program running beside the test, its standard output and error
// gathered as they come (into memory files: it never blocks on a reader).
// At scope end, unless reap() or wait() saw it end, it (its group, with
// Group::Own) gets end_signal and, when that is not SIGKILL and it has not
// ended within 5 s, SIGKILL; it is reaped.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv, Spawn how = {}, int end_signal = SIGKILL)
        : group_(how.group != Spawn::Group::Same), end_signal_(end_signal)
    {
        out_ = memfd_create("zrtest-out", MFD_CLOEXEC);
        err_ = memfd_create("zrtest-err", MFD_CLOEXEC);
        how.out = out_;
        how.err = err_;
        pid_ = spawn(argv, how);
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background()
    {
        // Signalled even when it has ended unreaped: its group may live on.
        if (pid_ > 0 && !done_) {
            signal(end_signal_);
            if (end_signal_ == SIGKILL || !wait_until_ended(5000)) {
                signal(SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        for (int fd : {out_, err_})
            if (fd >= 0)
                close(fd);
    }

    // Its pid; -1 when it could not start.
    pid_t pid() const { return pid_; }
    // Sends sig to it (to its group, with a group of its own).
    void signal(int sig) const
    {
        if (pid_ > 0 && !done_)
            kill(group_ ? -pid_ : pid_, sig);
    }
    // Whether it has ended (its exit status then in status()).
    bool reap()
    {
        if (done_)
            return true;
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_)
            return false;
        done_ = true;
        status_ = exit_status(st);
        return true;
    }
    // Waits up to timeout_ms for its end: the exit status, or -1.
    int wait(int timeout_ms) { return wait_until_ended(timeout_ms) ? status_ : -1; }
    int status() const { return status_; }
    // What it wrote so far.
    std::string out() const { return contents(out_); }
    std::string err() const { return contents(err_); }

private:
    bool wait_until_ended(int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Bounded by the deadline.
        while (!reap()) {
            if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The memory file read from its start (pread: the child's offset stays).
    static std::string contents(int fd)
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        // Bounded by the file's size.
        while (fd >= 0 && (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

    bool group_;
    int end_signal_;
    int out_ = -1, err_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

} // namespace zrtest

#endif // ZRTEST_RUN_H
