// pmfd - the node's process monitor daemon (see usage()).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "pmfd_server.h"
#include "zr_fd.h"
#include "zr_paths.h"

namespace {

void usage(FILE *out)
{
    fprintf(out,
            "usage: pmfd [-f]\n"
            "\n"
            "The process monitor daemon of this node: keeps the processes that pmfadm\n"
            "registers running (see pmfadm --help). It listens on ROOT/var/cluster/run/pmfd.sock,\n"
            "where ROOT is $ZR_ROOT (unset or empty: /), and only one pmfd runs per root\n"
            "(ROOT/var/cluster/run/pmfd.lock). Events go to the system log (ident \"pmfd\").\n"
            "\n"
            "  -f  stay in the foreground (log lines also on standard error); without it\n"
            "      pmfd puts itself in the background and returns once its socket accepts.\n"
            "\n"
            "SIGTERM or SIGINT: every tag's processes get SIGTERM, SIGKILL 2 seconds later,\n"
            "and pmfd exits when they are gone. SIGHUP is ignored.\n"
            "\n"
            "Exit status: 0 stopped by a signal (or, without -f, started); 1 could not\n"
            "start (already running for this root, socket or lock not usable); 2 usage.\n");
}

bool make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Takes the root's lock; the descriptor holds it for pmfd's life.
bool take_lock(zr::UniqueFd *lock, std::string *why)
{
    std::string dir = zr::run_dir();
    if (!make_dirs(dir)) {
        *why = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    std::string path = dir + "/pmfd.lock";
    lock->reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock->valid()) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        *why = errno == EWOULDBLOCK ? "already running for this root (" + path + " is locked)"
                                    : "cannot lock " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void to_dev_null()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

} // namespace

int main(int argc, char *argv[])
{
    bool foreground = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-f") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "pmfd: unknown option: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // In the background: the parent returns once the daemon reports that
    // its socket accepts (one byte), or fails when the pipe closes first.
    zr::UniqueFd ready;
    if (!foreground) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fprintf(stderr, "pmfd: pipe: %s\n", strerror(errno));
            return 1;
        }
        zr::UniqueFd rd(fds[0]);
        ready.reset(fds[1]);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "pmfd: fork: %s\n", strerror(errno));
            return 1;
        }
        if (pid > 0) {
            ready.reset();
            char c = 0;
            ssize_t n;
            do {
                n = read(rd.get(), &c, 1);
            } while (n < 0 && errno == EINTR);
            if (n == 1)
                return 0;
            // The daemon said why on standard error and is ending: reap it.
            waitpid(pid, nullptr, 0);
            return 1;
        }
        setsid();
    }

    openlog("pmfd", LOG_PID | (foreground ? LOG_PERROR : 0), LOG_DAEMON);
    std::string why;
    zr::UniqueFd lock;
    if (!take_lock(&lock, &why)) {
        fprintf(stderr, "pmfd: %s\n", why.c_str());
        return 1;
    }
    // Orphans of the tags' trees come back to pmfd, not to PID 1.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pmf::Server server;
    if (!server.open(zr::pmfd_socket(), &why)) {
        fprintf(stderr, "pmfd: %s\n", why.c_str());
        syslog(LOG_ERR, "%s", why.c_str());
        return 1;
    }
    if (chdir("/") != 0) {
        // The daemon works from wherever it is; nothing depends on it.
    }
    if (!foreground) {
        to_dev_null();
        ssize_t n = write(ready.get(), "R", 1);
        (void)n;
        ready.reset();
    }
    return server.run();
}
