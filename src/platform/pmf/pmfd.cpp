// pmfd - the node's process monitor daemon (see usage()).
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "pmfd_server.h"
#include "pmfd_settings.h"
#include "zr_daemon.h"
#include "zr_paths.h"

namespace {

void usage(FILE *out)
{
    fprintf(out,
            "usage: pmfd [-f] | pmfd --help | pmfd --version\n"
            "\n"
            "The process monitor daemon of this node: keeps the processes that pmfadm\n"
            "registers running (see pmfadm --help). It listens on ROOT/var/cluster/run/pmfd.sock,\n"
            "where ROOT is $ZR_ROOT (unset or empty: /), and only one pmfd runs per root\n"
            "(ROOT/var/cluster/run/pmfd.lock). Events go to the system log (ident \"pmfd\").\n"
            "It makes ROOT/var/cluster/run/fm, the fault monitors' socket directory, owner-only.\n"
            "It keeps a record of each tag in ROOT/var/cluster/run/pmfd-tags (owner-only); a pmfd\n"
            "that starts after one that died takes their processes over, or ends those it cannot.\n"
            "\n"
            "Settings, in ROOT/etc/cluster/zr/pmfd.conf (lines \"name = value\", '#' comments):\n"
            "  action_timeout = SECONDS  an action program still running after this long\n"
            "                            (1 to 86400; default 60) is ended, its tag restarted\n"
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

// Takes the root's lock; the descriptor holds it for pmfd's life.
bool take_lock(zr::UniqueFd *lock, std::string *why)
{
    std::string path = zr::run_dir() + "/pmfd.lock";
    int holder = 0;
    switch (zr::take_lock(path, 0600, lock, &holder, why)) {
    case zr::LockResult::Taken:
        return true;
    case zr::LockResult::Held:
        *why = "already running for this root (" + path + " is locked)";
        return false;
    case zr::LockResult::Failed:
        if (faccessat(AT_FDCWD, zr::run_dir().c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
            *why = "permission denied: " + *why + ": run as root or as the cluster's owner";
        return false;
    }
    return false;
}

// The fault monitors' sockets live in a directory only the cluster's owner
// can write: nobody else can put anything at their paths.
bool make_fm_dir(std::string *why)
{
    std::string dir = zr::run_dir() + "/fm";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        chmod(dir.c_str(), 0700) != 0) {
        *why = dir + " is not a directory of this user that can be made owner-only";
        return false;
    }
    return true;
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
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("pmfd (zrcluster) %s\n", ZR_VERSION);
            return 0;
        } else {
            fprintf(stderr, "pmfd: unknown option: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // In the background: the caller's process returns once the daemon's
    // socket accepts, or fails with the reason the daemon gives.
    zr::Detached detached("pmfd");
    if (!foreground && !detached.start()) {
        fprintf(stderr, "pmfd: cannot detach: %s\n", strerror(errno));
        return 1;
    }
    openlog("pmfd", LOG_PID | (foreground ? LOG_PERROR : 0), LOG_DAEMON);
    auto fail = [&](const std::string &why) {
        detached.failed(why);
        return 1;
    };
    std::string why;
    pmf::Settings settings;
    if (!pmf::read_settings(pmf::settings_path(), &settings, &why))
        return fail(why);
    zr::UniqueFd lock;
    if (!take_lock(&lock, &why) || !make_fm_dir(&why))
        return fail(why);
    // Orphans of the tags' trees come back to pmfd, not to PID 1.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pmf::Server server;
    server.set_action_timeout_ms(static_cast<int64_t>(settings.action_timeout) * 1000);
    if (!server.open(zr::pmfd_socket(), &why)) {
        syslog(LOG_ERR, "%s", why.c_str());
        return fail(why);
    }
    // Before the first request is read: every request sees the tags taken over.
    server.take_over(zr::run_dir() + "/pmfd-tags");
    if (chdir("/") != 0) {
        // The daemon works from wherever it is; nothing depends on it.
    }
    // Under a service manager (Type=notify): ready now. NOTIFY_SOCKET goes
    // from the environment, so that no process pmfd starts speaks for it.
    sd_notify(1, "READY=1");
    detached.ready();
    return server.run();
}
