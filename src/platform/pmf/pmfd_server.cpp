/*
 * Runs everything in one thread around an epoll set. open() must succeed before run(), which waits
 * for events and dispatches each by the kind stored in its data. A client's bytes are collected
 * until it closes its sending side, then decoded and handed to the monitor under the client's id;
 * the answer comes back through reply(), which also drops the client. Ended children reach the
 * monitor by way of the signal descriptor. After each batch the loop runs the monitor's deadlines,
 * saves records and drops slow clients. SIGTERM or SIGINT starts a shutdown in timed steps.
 */
#include "pmfd_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <vector>

#include "zr_clock.h"
#include "zr_unix.h"

namespace pmf {

namespace {

// epoll data: the kind in the top byte, an id or descriptor below.
constexpr uint64_t kKindListen = 1ULL << 56;
constexpr uint64_t kKindSignal = 2ULL << 56;
// Client 5 is stored as 0x0300000000000005. Clients go by id, not descriptor: a descriptor closed
// earlier in a batch may already belong to another connection, while an old id simply finds
// nothing in clients_.
constexpr uint64_t kKindClient = 3ULL << 56;
constexpr uint64_t kKindReport = 4ULL << 56;
constexpr uint64_t kKindMask = 0xffULL << 56;

// Level-triggered: whatever a handler leaves unread wakes the loop again, which is what lets the
// handlers bound their loops.
bool add(int epfd, int fd, uint64_t data)
{
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = data;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The same set is blocked and read through signalfd. A signal that was read but not blocked would
// still take its default action.
sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int64_t Server::now_ms() { return zr::mono_ms(); }

bool Server::open(const std::string &socket_path, std::string *why)
{
    path_ = socket_path;
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    // Signal handlers do no work: the signals are read from a descriptor.
    sigset_t set = handled_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Writing to a keeper that has already gone, as release_keeper() may, must fail with EPIPE
    // instead of ending pmfd.
    signal(SIGPIPE, SIG_IGN);
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!epoll_.valid() || !signals_.valid()) {
        *why = std::string("cannot set up: ") + strerror(errno);
        return false;
    }
    // The lock is held: a socket left by an earlier pmfd is stale.
    listen_ = zr::unix_listen(socket_path, 128, why);
    if (!listen_.valid())
        return false;
    if (!add(epoll_.get(), listen_.get(), kKindListen) || !add(epoll_.get(), signals_.get(), kKindSignal)) {
        *why = std::string("cannot set up: ") + strerror(errno);
        return false;
    }
    return true;
}

void Server::watch(int fd) { add(epoll_.get(), fd, kKindReport | static_cast<uint32_t>(fd)); }

void Server::unwatch(int fd) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Server::reply(uint64_t client, const Reply &reply)
{
    // What a client is told is recorded first: a pmfd killed after the
    // answer leaves a record that says the same.
    monitor_.save_records();
    auto it = clients_.find(client);
    if (it == clients_.end())
        return;
    std::string bytes = encode_reply(reply);
    // A client that went away gets nothing; the request's effects stay.
    ssize_t n = send(it->second.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    // Closes the socket too, so each client gets at most one answer. References to this client,
    // such as the one on_client() holds, are dead from here on.
    clients_.erase(it);
}

void Server::on_accept()
{
    // Bounded: the backlog is finite, and each pass takes one connection.
    for (int i = 0; i < 128; i++) {
        zr::UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid() && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // Out of descriptors: the waiting connection would wake the
            // loop at once, again and again. Stop listening for a moment.
            syslog(LOG_WARNING, "cannot accept a request: %s", strerror(errno));
            // run() puts the socket back once accept_again_at_ has passed, and timeout_ms() makes
            // sure the loop wakes for it. Waiting connections stay in the backlog.
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
            accept_again_at_ = now_ms() + kAcceptPauseMs;
            return;
        }
        if (!fd.valid())
            return;
        uid_t uid = 0;
        pid_t pid = 0;
        // Checked before a client entry is made, so a refused peer never takes a place or pushes
        // another client out.
        if (!zr::peer_allowed(fd.get(), &uid, &pid)) {
            syslog(LOG_WARNING, "refused a request from uid %d (pid %d)", static_cast<int>(uid),
                   static_cast<int>(pid));
            std::string bytes = encode_reply(Reply{kExitUnreachable, "permission denied"});
            ssize_t n = send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
            continue;
        }
        if (clients_.size() >= kMaxClients && !make_room()) {
            syslog(LOG_WARNING, "too many clients; a request was dropped");
            continue;
        }
        // Ids only count up, so a late answer cannot reach a different client that connected
        // afterwards.
        uint64_t id = next_client_++;
        if (!add(epoll_.get(), fd.get(), kKindClient | id))
            continue;
        Client c;
        c.fd = std::move(fd);
        c.last_ms = now_ms();
        // A client accepted at 10000 must finish by 15000, and is dropped at 12000 if it stays
        // silent.
        c.deadline = c.last_ms + kClientRequestMs;
        clients_.emplace(id, std::move(c));
    }
}

void Server::on_client(uint64_t id)
{
    auto it = clients_.find(id);
    // The client may have been dropped earlier in the same batch, for example by make_room().
    if (it == clients_.end())
        return;
    Client &c = it->second;
    char buf[8192];
    // Bounded: the request is at most kMaxRequest bytes.
    for (;;) {
        ssize_t n = read(c.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0) {
            clients_.erase(it); // the client vanished
            return;
        }
        if (n == 0)
            break;
        c.buf.append(buf, static_cast<size_t>(n));
        c.last_ms = now_ms();
        // Tested after every read, so the buffer exceeds the limit by at most one 8192-byte chunk.
        if (c.buf.size() > kMaxRequest) {
            syslog(LOG_WARNING, "malformed request: more than %zu bytes", kMaxRequest);
            reply(id, Reply{kExitUsage, "malformed request: too large"});
            return;
        }
    }
    // The whole request is in: stop reading, answer when it is done.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    // Zero exempts the client from expire_clients(), make_room() and timeout_ms(): from now on it
    // is waiting for pmfd, not the other way round.
    c.deadline = 0;
    Request req;
    std::string why;
    if (!decode_request(c.buf, &req, &why)) {
        syslog(LOG_WARNING, "malformed request: %s", why.c_str());
        reply(id, Reply{kExitUsage, "malformed request: " + why});
        return;
    }
    c.buf.clear();
    if (stopping_) {
        reply(id, Reply{kExitUnreachable, "pmfd is shutting down"});
        return;
    }
    // Nothing may touch c after this call, since a reply erases the client.
    monitor_.request(id, std::move(req));
}

// Pending SIGCHLDs merge into one, so a single signal may stand for several ended children; the
// loop goes on until waitpid() has no more to give.
void Server::reap()
{
    // Bounded by the number of ended children.
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (!monitor_.on_child_exit(pid, status))
            syslog(LOG_DEBUG, "reaped orphan process %d", static_cast<int>(pid));
    }
}

void Server::on_signal()
{
    struct signalfd_siginfo si {};
    bool child = false;
    while (read(signals_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
            child = true;
        } else if (si.ssi_signo == SIGHUP) {
            syslog(LOG_INFO, "SIGHUP ignored");
        } else if (!stopping_) {
            // Reached only for the first SIGTERM or SIGINT, so repeating the signal does not push
            // the SIGKILL back.
            syslog(LOG_NOTICE, "signal %d: stopping every tag and exiting", static_cast<int>(si.ssi_signo));
            begin_shutdown();
        }
    }
    if (child)
        reap();
}

void Server::begin_shutdown()
{
    // Clients already connected are still read, but their requests are now refused. Closing the
    // listening socket makes run() skip an accept event left in the same batch.
    stopping_ = true;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
    listen_.reset();
    unlink(path_.c_str());
    kill_at_ = now_ms() + kShutdownGraceMs;
    monitor_.stop_all(SIGTERM);
}

// Two limits apply while a request is incomplete. The idle limit moves with every byte received;
// the total limit does not, so a client sending one byte a second is still dropped after 5000 ms.
void Server::expire_clients()
{
    int64_t now = now_ms();
    for (auto it = clients_.begin(); it != clients_.end();) {
        const Client &c = it->second;
        if (c.deadline > 0 && c.deadline <= now) {
            syslog(LOG_WARNING, "a client sent no complete request within %lld ms",
                   static_cast<long long>(kClientRequestMs));
            it = clients_.erase(it);
        } else if (c.deadline > 0 && c.last_ms + kClientIdleMs <= now) {
            syslog(LOG_WARNING, "a client sent nothing for %lld ms; dropped", static_cast<long long>(kClientIdleMs));
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

// Drops the client that has been silent longest while sending its
// request; false when every client has sent its whole request (they wait
// for their answers).
bool Server::make_room()
{
    // end() stands for "none found yet". On a tie the lower id, found first, is the one dropped.
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second.deadline > 0 && (oldest == clients_.end() || it->second.last_ms < oldest->second.last_ms))
            oldest = it;
    }
    if (oldest == clients_.end())
        return false;
    syslog(LOG_WARNING, "too many clients; the one silent longest is dropped");
    clients_.erase(oldest);
    return true;
}

// The time until the earliest deadline, or -1 to wait for events alone. A deadline of 0 or less
// counts as unset. With the earliest at 12500 and the clock at 12000 the result is 500; one
// already past gives 0.
int Server::timeout_ms()
{
    int64_t next = monitor_.next_deadline();
    auto take = [&next](int64_t t) {
        if (t > 0 && (next < 0 || t < next))
            next = t;
    };
    for (const auto &[id, c] : clients_) {
        take(c.deadline);
        if (c.deadline > 0)
            take(c.last_ms + kClientIdleMs);
    }
    if (stopping_)
        take(killed_ ? give_up_at_ : kill_at_);
    take(accept_again_at_);
    if (next < 0)
        return -1;
    int64_t d = next - now_ms();
    // The cap keeps the value within an int; waking early merely costs one more pass.
    return d <= 0 ? 0 : static_cast<int>(d > 60000 ? 60000 : d);
}

int Server::run()
{
    syslog(LOG_INFO, "pmfd started: socket %s", path_.c_str());
    // Each pass waits for one batch of events; it ends at shutdown.
    for (;;) {
        if (stopping_ && monitor_.idle())
            break;
        // With SIGTERM at 10000, SIGKILL follows from 12000 and the loop gives up from 13000,
        // unless the monitor is idle sooner.
        if (stopping_ && !killed_ && now_ms() >= kill_at_) {
            killed_ = true;
            give_up_at_ = now_ms() + kShutdownLastMs;
            monitor_.stop_all(SIGKILL);
        }
        if (killed_ && now_ms() >= give_up_at_) {
            syslog(LOG_WARNING, "exiting with processes still running");
            break;
        }
        struct epoll_event evs[64];
        // An interrupted wait returns -1, which skips the dispatch loop but still runs the work
        // after it.
        int n = epoll_wait(epoll_.get(), evs, 64, timeout_ms());
        if (n < 0 && errno != EINTR) {
            syslog(LOG_ERR, "epoll_wait: %s", strerror(errno));
            return 1;
        }
        for (int i = 0; i < n; i++) {
            uint64_t data = evs[i].data.u64;
            uint64_t kind = data & kKindMask;
            uint64_t low = data & ~kKindMask;
            if (kind == kKindListen && listen_.valid())
                on_accept();
            else if (kind == kKindSignal)
                on_signal();
            else if (kind == kKindClient)
                on_client(low);
            else if (kind == kKindReport)
                monitor_.on_report(static_cast<int>(low));
        }
        // Runs after the events, so that the save below also covers what the deadlines changed.
        monitor_.tick();
        monitor_.save_records();
        expire_clients();
        if (accept_again_at_ > 0 && now_ms() >= accept_again_at_ && listen_.valid()) {
            accept_again_at_ = 0;
            add(epoll_.get(), listen_.get(), kKindListen);
        }
    }
    if (!stopping_)
        unlink(path_.c_str());
    syslog(LOG_INFO, "pmfd stopped");
    return 0;
}

} // namespace pmf
