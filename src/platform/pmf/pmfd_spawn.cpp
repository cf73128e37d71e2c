#include "pmfd_spawn.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zr_child.h"

extern char **environ;

namespace pmf {

namespace {

constexpr int kReportFd = 3; // the keeper's report pipe, after the keeper closed the rest
constexpr int kGoFd = 4;     // the keeper's go pipe

void write_msg(int fd, int32_t kind, int32_t pid, int32_t value)
{
    KeeperMsg m{kind, pid, value};
    // 12 bytes into a pipe are written whole; a vanished pmfd is no concern here.
    ssize_t n = write(fd, &m, sizeof m);
    (void)n;
}

[[noreturn]] void exec_command(char *const *argv, int exec_fd)
{
    setsid();
    for (int s = 1; s < NSIG; s++)
        signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    close(kReportFd);
    if (chdir("/") != 0) {
        // Nothing to do: the command runs where it is.
    }
    execvp(argv[0], argv);
    int err = errno;
    ssize_t n = write(exec_fd, &err, sizeof err);
    (void)n;
    _exit(127);
}

// Moves fd to the descriptor `to`, kept across the keeper's closing of the rest.
void move_fd(int fd, int to)
{
    if (fd != to) {
        dup2(fd, to);
        return;
    }
    fcntl(to, F_SETFD, 0);
}

// Reaps the command and every orphan of its tree until none is left, then
// ends the keeper.
[[noreturn]] void reap_tree(pid_t cmd)
{
    for (;;) {
        int status = 0;
        pid_t w = waitpid(-1, &status, 0);
        if (w == cmd)
            write_msg(kReportFd, kCmdExit, cmd, status);
        if (w < 0 && errno != EINTR)
            break;
    }
    _exit(0);
}

// Starts the command as exec_command() does, without copying the keeper:
// posix_spawnp (a child that shares the keeper's memory until its exec,
// which reports a failed exec). Its pid, or -1 when it could not be
// executed so (then the keeper forks and execs as before: execvp runs a
// script without "#!" through /bin/sh, and a failure is reported from the
// child, with its exit).
pid_t spawn_command_fast(char *const *argv)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    if (posix_spawn_file_actions_init(&fa) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    // Every signal back at its default in the command, as after
    // exec_command(), the C library's own too: sigfillset leaves those out
    // (and sigaddset refuses them), and posix_spawn would then pass them on
    // ignored. A set with every bit on holds every signal, whatever their
    // numbers and however the set is laid out.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
    posix_spawn_file_actions_addclose(&fa, kReportFd);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (null_fd >= 0)
        close(null_fd);
    return rc == 0 ? pid : -1;
}

[[noreturn]] void keeper_main(char *const *argv, int report_fd, int go_fd)
{
    prctl(PR_SET_NAME, "pmfd-keeper");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    // Keep only the report pipe: pmfd's socket, lock and other pipes must
    // not live on in keepers.
    // The go pipe first: the report pipe's dup2 may land on its number.
    int go = fcntl(go_fd, F_DUPFD_CLOEXEC, kGoFd + 1);
    move_fd(report_fd, kReportFd);
    move_fd(go, kGoFd);
    close_range(kGoFd + 1, ~0U, 0);

    // Nothing runs before pmfd has recorded this keeper; a pmfd that died
    // before that closed the pipe without its byte.
    char byte = 0;
    ssize_t got;
    do {
        got = read(kGoFd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(kGoFd);
    if (got != 1)
        _exit(0);

    pid_t cmd = spawn_command_fast(argv);
    if (cmd > 0) {
        write_msg(kReportFd, kStarted, cmd, 0);
        reap_tree(cmd);
    }
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        write_msg(kReportFd, kStarted, 0, errno);
        _exit(1);
    }
    cmd = fork();
    if (cmd < 0) {
        write_msg(kReportFd, kStarted, 0, errno);
        _exit(1);
    }
    if (cmd == 0)
        exec_command(argv, exec_pipe[1]);
    close(exec_pipe[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(exec_pipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(exec_pipe[0]);
    write_msg(kReportFd, kStarted, cmd, n == static_cast<ssize_t>(sizeof err) ? err : 0);
    reap_tree(cmd);
}

} // namespace

pid_t spawn_keeper(const std::vector<std::string> &argv, zr::UniqueFd *report, zr::UniqueFd *go)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char *> args = zr::exec_vector(argv);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    zr::UniqueFd rd(fds[0]);
    zr::UniqueFd wr(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    zr::UniqueFd go_rd(fds[0]);
    zr::UniqueFd go_wr(fds[1]);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        keeper_main(args.data(), wr.get(), go_rd.get());
    fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    *report = std::move(rd);
    *go = std::move(go_wr);
    return pid;
}

void release_keeper(zr::UniqueFd *go)
{
    char byte = 1;
    // One byte into an empty pipe is written whole; a keeper that is gone
    // (EPIPE) has nothing to start.
    ssize_t n = write(go->get(), &byte, 1);
    (void)n;
    go->reset();
}

namespace {

// Runs argv in a session of its own, from /, with standard input on
// /dev/null, every signal at its default and none blocked: what pmfd
// starts owes nothing to pmfd's own signal handling. search: look argv[0]
// up in PATH.
pid_t spawn_detached(char *const *argv, char *const *env, bool search)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    pid_t pid = -1;
    int rc = search ? posix_spawnp(&pid, argv[0], &fa, &attr, argv, env)
                    : posix_spawn(&pid, argv[0], &fa, &attr, argv, env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

} // namespace

pid_t spawn_action(const std::string &program, const std::string &event, const std::string &tag,
                   int64_t timeout_seconds)
{
    // pmfd's environment, with the action program's time limit, so that
    // it can bound its own waits within it.
    std::string limit = std::string(kActionTimeoutEnv) + "=" + std::to_string(timeout_seconds);
    std::vector<char *> env;
    std::string prefix = std::string(kActionTimeoutEnv) + "=";
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, prefix.c_str(), prefix.size()) != 0)
            env.push_back(*e);
    }
    env.push_back(limit.data());
    env.push_back(nullptr);
    char *args[] = {const_cast<char *>(program.c_str()), const_cast<char *>(event.c_str()),
                    const_cast<char *>(tag.c_str()), nullptr};
    return spawn_detached(args, env.data(), false);
}

pid_t spawn_command(const std::vector<std::string> &argv)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char *> args = zr::exec_vector(argv);
    return spawn_detached(args.data(), environ, true);
}

} // namespace pmf
