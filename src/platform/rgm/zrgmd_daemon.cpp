// The resource group manager's process: lock, socket, signals, the loop.
#include "zrgmd_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "zr_api.h"
#include "zr_fd.h"
#include "zr_paths.h"
#include "zr_rgm.h"
#include "zrgmd_engine.h"
#include "zrgmd_takeover.h"
#include "zrha.h"

namespace rgm {

namespace {

int64_t mono_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void make_dirs(const std::string &dir)
{
    for (size_t pos = 1; pos != std::string::npos; pos = dir.find('/', pos + 1))
        mkdir(dir.substr(0, pos).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
}

void handled_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(set, sig);
}

class Daemon {
public:
    int setup(std::string &why);
    void recover();
    int loop();

private:
    void tick();
    void beat(bool force);
    void read_signals();
    void accept_wakes();
    void serve_requests();
    void reap();

    std::string node_;
    std::unique_ptr<zr::Store> store_;
    std::unique_ptr<Engine> engine_;
    zr::UniqueFd lock_, listen_, sig_;
    bool stop_ = false, child_ = false, woken_ = true;
    int64_t next_beat_ = 0;
};

int Daemon::setup(std::string &why)
{
    if (zr::local_node(node_) != 0) {
        why = "cannot read this node's host name";
        return kExitFailure;
    }
    make_dirs(zr::run_dir());
    lock_.reset(open(zr::rgm_lock(node_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_.valid()) {
        why = "cannot open " + zr::rgm_lock(node_) + ": " + strerror(errno);
        return kExitFailure;
    }
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t n = pread(lock_.get(), buf, sizeof buf - 1, 0);
        (void)n;
        why = "a zrgmd runs already for node " + node_ + " (pid " + std::to_string(atoi(buf)) + ")";
        return kExitFailure;
    }
    if (int rc = zr::Store::open(zr::store_path(), false, store_); rc != 0) {
        why = "cannot open the cluster store " + zr::store_path() + ": " + zrha_strerror(rc);
        return kExitFailure;
    }
    int id = 0;
    if (int rc = store_->read([&] { return store_->node_id(node_, id); }); rc != 0) {
        why = rc == ZRHA_ERR_MEMBER ? "node " + node_ + " is not a member of the cluster"
                                    : std::string("cannot read the cluster: ") + zrha_strerror(rc);
        return kExitFailure;
    }
    // Present before the socket appears: whoever finds the socket finds the node up.
    engine_ = std::make_unique<Engine>(*store_, node_, [this] { tick(); }, [this] { return stop_; });
    beat(true);
    std::string path = zr::rgm_socket(node_);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        why = "the socket path " + path + " is too long";
        return kExitFailure;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    unlink(path.c_str()); // a socket left by a zrgmd that was killed; the lock says none runs
    mode_t old = umask(077);
    bool bound = listen_.valid() && bind(listen_.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(listen_.get(), 64) != 0) {
        why = "cannot listen on " + path + ": " + strerror(errno);
        return kExitFailure;
    }
    sigset_t set;
    handled_signals(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sig_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_.get(), 0) != 0 || pwrite(lock_.get(), pid.c_str(), pid.size(), 0) < 0) {
        why = "cannot write " + zr::rgm_lock(node_) + ": " + strerror(errno);
        return kExitFailure;
    }
    syslog(LOG_NOTICE, "zrgmd starts on node %s (pid %d)", node_.c_str(), static_cast<int>(getpid()));
    return kExitOk;
}

void Daemon::beat(bool force)
{
    int64_t now = mono_ms();
    if (!force && now < next_beat_)
        return;
    next_beat_ = now + zr::kRgmBeatMs;
    int pid = stop_ ? 0 : static_cast<int>(getpid());
    if (int rc = store_->write([&] { return zr::rgm_beat(*store_, node_, pid, zr::wall_ms()); }); rc != 0)
        syslog(LOG_ERR, "cannot renew the presence of node %s: %s", node_.c_str(), zrha_strerror(rc));
}

void Daemon::read_signals()
{
    struct signalfd_siginfo si;
    // Bounded by what is pending: the descriptor is non-blocking.
    while (read(sig_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        switch (si.ssi_signo) {
        case SIGTERM:
        case SIGINT:
            if (!stop_)
                syslog(LOG_NOTICE, "zrgmd on node %s is asked to end (signal %u)", node_.c_str(), si.ssi_signo);
            stop_ = true;
            break;
        case SIGCHLD:
            child_ = true;
            break;
        default:
            break;
        }
    }
}

void Daemon::accept_wakes()
{
    for (int i = 0; i < 64; ++i) {
        zr::UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c.valid())
            return;
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            syslog(LOG_WARNING, "wake-up from uid %u refused", static_cast<unsigned>(cred.uid));
            continue;
        }
        woken_ = true;
    }
}

void Daemon::tick()
{
    beat(false);
    read_signals();
    accept_wakes();
}

void Daemon::reap()
{
    child_ = false;
    // Only between methods: the method runner reaps its own child.
    for (int i = 0; i < 1024 && waitpid(-1, nullptr, WNOHANG) > 0; ++i) {
    }
}

void Daemon::serve_requests()
{
    woken_ = false;
    std::vector<zr::Request> reqs;
    if (int rc = store_->read([&] { return store_->requests(node_, "new", reqs); }); rc != 0) {
        syslog(LOG_ERR, "cannot read the requests for node %s: %s", node_.c_str(), zrha_strerror(rc));
        return;
    }
    for (const auto &req : reqs) {
        if (stop_)
            return;
        if (store_->write([&] { return store_->set_request_state(req.id, "taken"); }) != 0)
            continue;
        Result res = engine_->carry_out(req);
        if (res == Result::Aborted)
            return;
        store_->write([&] { return store_->set_request_state(req.id, result_state(res)); });
        syslog(LOG_INFO, "request %lld: %s", static_cast<long long>(req.id), result_state(res));
    }
}

void Daemon::recover()
{
    std::vector<zr::Request> taken;
    std::vector<std::string> groups;
    store_->write([&] {
        if (int rc = store_->requests(node_, "taken", taken); rc != 0)
            return rc;
        for (const auto &r : taken)
            if (int rc = store_->set_request_state(r.id, "new"); rc != 0)
                return rc;
        return store_->objects(zr::Kind::Group, groups);
    });
    for (const auto &g : groups) {
        int st = 0;
        if (store_->read([&] { return zr::rgm_state(*store_, zr::Kind::Group, g, node_, st); }) != 0)
            continue;
        if (st == ZRHA_RGSTATE_PENDING_ONLINE || st == ZRHA_RGSTATE_PENDING_OFFLINE) {
            syslog(LOG_NOTICE, "resource group %s was left %s on node %s: carrying on", g.c_str(),
                   st == ZRHA_RGSTATE_PENDING_ONLINE ? "PENDING_ONLINE" : "PENDING_OFFLINE", node_.c_str());
            if (st == ZRHA_RGSTATE_PENDING_ONLINE)
                engine_->online(g);
            else
                engine_->offline(g);
        }
    }
}

int Daemon::loop()
{
    recover();
    // Bounded by the signals: SIGTERM or SIGINT ends it.
    while (!stop_) {
        tick();
        if (child_)
            reap();
        if (stop_)
            break;
        serve_requests();
        take_over_down_nodes(*store_, *engine_, node_);
        int64_t wait = next_beat_ - mono_ms();
        struct pollfd pfd[2] = {{sig_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
        if (!woken_)
            poll(pfd, 2, static_cast<int>(wait < 0 ? 0 : wait));
    }
    beat(true); // pid 0: the node's zrgmd is gone
    unlink(zr::rgm_socket(node_).c_str());
    syslog(LOG_NOTICE, "zrgmd ends on node %s", node_.c_str());
    return kExitOk;
}

// Detaches from the caller: the caller's process waits until the daemon
// says it is ready (or why it is not) through the pipe, then exits.
int detach(int &report_fd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        close(p[1]);
        waitpid(pid, nullptr, 0);
        std::string msg;
        char buf[512];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            msg.append(buf, static_cast<size_t>(n));
        close(p[0]);
        if (!msg.empty() && msg[0] == '+')
            _exit(kExitOk);
        fprintf(stderr, "zrgmd: %s\n", msg.empty() ? "the daemon ended before it was ready" : msg.c_str() + 1);
        _exit(kExitFailure);
    }
    close(p[0]);
    setsid();
    if (fork() != 0)
        _exit(0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2)
            close(null_fd);
    }
    report_fd = p[1];
    return 0;
}

} // namespace

int run_daemon(const DaemonOptions &opts)
{
    int report = -1;
    if (!opts.foreground && detach(report) != 0) {
        fprintf(stderr, "zrgmd: cannot detach: %s\n", strerror(errno));
        return kExitFailure;
    }
    Daemon d;
    std::string why;
    int rc = d.setup(why);
    if (rc != kExitOk) {
        syslog(LOG_ERR, "zrgmd cannot start: %s", why.c_str());
        if (report >= 0) {
            std::string msg = "-" + why;
            ssize_t n = write(report, msg.c_str(), msg.size());
            (void)n;
        } else {
            fprintf(stderr, "zrgmd: %s\n", why.c_str());
        }
        return rc;
    }
    if (report >= 0) {
        ssize_t n = write(report, "+", 1);
        (void)n;
        close(report);
    }
    return d.loop();
}

} // namespace rgm
