// The resource group manager's process: lock, socket, signals, the loop.
#include "zrgmd_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "zr_api.h"
#include "zr_clock.h"
#include "zr_daemon.h"
#include "zr_paths.h"
#include "zr_unix.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zr_store_kv.h"
#include "zrgmd_engine.h"
#include "zrgmd_fence.h"
#include "zrgmd_metrics_server.h"
#include "zrgmd_pmfwatch.h"
#include "zrgmd_reconcile.h"
#include "zrgmd_refill.h"
#include "zrgmd_runtime.h"
#include "zrgmd_store_view.h"
#include "zrgmd_takeover.h"
#include "zrgmd_watchdog.h"
#include "zrha.h"

namespace rgm {

namespace {

void handled_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(set, sig);
}


// Between two integrity checks of the store.
constexpr int64_t kCheckMs = 10 * 1000;
// Between two looks at pmfd's tags, and how long one may take.
constexpr int64_t kReconcileMs = 5 * 1000;
constexpr int kPmfdAskMs = 2000;
constexpr int kEndTagSeconds = 5;

// One request, or a piece of the node's own work on a group (a takeover,
// a failback: job), being carried out by a thread of its own; its group
// (or, for a request on a resource alone, the resource) is busy meanwhile.
struct Worker {
    std::string key;
    zr::Request req;
    std::function<void(Engine &)> job; // set: the node's own work, no request
    std::thread thread;
    std::atomic<bool> done{false};
};

// A piece of the node's own work that waits for its group to be free.
struct Queued {
    std::string key;
    std::function<void(Engine &)> job;
};

// The group a request holds while it is carried out.
std::string busy_key(const zr::Request &req)
{
    return req.group.empty() ? "resource " + req.resource : req.group;
}

class Daemon : public GroupWork {
public:
    explicit Daemon(bool restart_pmfd) : pmfd_(restart_pmfd) {}
    int setup(std::string &why);
    void recover();
    int loop();

private:
    void tick();
    void beat(bool force);
    void read_signals();
    void accept_wakes();
    void serve_requests();
    void note(const zr::Request &req, const std::string &what);
    void finish(const zr::Request &req, Result res);
    bool busy(const std::string &key) const override;
    bool held(const std::string &key) const;
    void run(const std::string &group, std::function<void(Engine &)> job) override;
    void start_queued();
    void start_worker(const std::string &key, const zr::Request &req, std::function<void(Engine &)> job);
    void work(Worker &w);
    void join_done();
    void wait_workers();
    void reconcile();
    void reconciler();
    void renewer();
    bool loop_alive(int64_t now_ms) const;
    void lock_from_loop(std::unique_lock<std::mutex> &hold);
    void refresh_held();
    void reap();
    int open_store(std::string &why);
    bool may_take();
    // The engines' check before a group comes online here (the watchdog).
    std::function<bool(std::string &)> take_guard()
    {
        return [this](std::string &why) {
            bool ok = may_take();
            why = watchdog_->problem();
            return ok;
        };
    }
    void publish_watchdog();
    bool holds_a_group();
    void set_up(Engine &engine);
    void online_after_pmfd();

    std::string node_;
    std::unique_ptr<StoreView> view_; // on etcd: the node's one client of the store
    std::unique_ptr<zr::Store> store_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<RuntimePublisher> runtime_;
    PmfdWatch pmfd_;                        // the node's pmfd: started again when gone (-p), and shown
    std::unique_ptr<Fence> fence_;          // on a store in etcd only
    std::unique_ptr<Failback> failback_;
    std::unique_ptr<Watchdog> watchdog_;
    std::optional<std::string> watchdog_shown_; // the node's Watchdog_problem in the store, once known
    std::vector<std::string> after_rejoin_; // groups to bring online once the node rejoined
    int64_t rejoined_ms_ = 0;               // when it rejoined (monotonic)
    zr::UniqueFd lock_, listen_, sig_;
    // Held by whoever uses the store or the daemon's state: the loop, but
    // for its waits, and each worker, but while a method runs.
    std::mutex big_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::list<Queued> queued_; // in the order the work came
    zr::UniqueFd done_; // an eventfd: a worker ended
    std::atomic<bool> stop_{false};
    PendingWrites pending_; // states not recorded yet (under big_)
    // Resources that did not come online, while they may still be put down
    // to a time pmfd was gone (under big_).
    struct FailedStart {
        std::string group;
        int64_t began = 0, ended = 0;
    };
    std::vector<FailedStart> failed_starts_;
    bool child_ = false, woken_ = true;
    bool place_presence_ = false; // the next renewal writes the presence (the view saw it deleted)
    bool beat_failed_ = false;    // the last renewal of the presence failed
    int64_t next_beat_ = 0;
    int64_t next_check_ = 0;     // of the store's integrity (monotonic)
    // The thread that reconciles the store with pmfd's tags (pmfd may be
    // slow to answer: the loop does not wait for it), and the groups whose
    // tags it ends meanwhile (busy for requests).
    std::thread reconciler_;
    std::condition_variable reconcile_cv_;
    std::vector<std::string> reconciling_;
    // On etcd, the thread that renews the node's lease alone between the
    // loop's renewals, so that the loop waiting on a store call (a change
    // sent to a member whose leader was just cut off waits its whole
    // time-out) does not let the lease end; it stops covering for a loop
    // that began no renewal for kLoopStallMs (a hung zrgmd is fenced).
    std::thread renewer_;
    std::atomic<int64_t> loop_waits_since_{0}; // when the loop began to wait for big_ (0: it does not)
};

// On etcd the store goes through the node's view (zrgmd_store_view.h),
// which then serves the node's programs too.
int Daemon::open_store(std::string &why)
{
    zr::StoreConfig cfg;
    if (!zr::load_store_config(cfg, why))
        return ZRHA_ERR_CLUSTER;
    cfg.direct = true;
    if (cfg.backend != "etcd")
        return zr::open_store(cfg, false, store_, why);
    view_ = std::make_unique<StoreView>();
    if (int rc = view_->start(cfg, node_, why); rc != 0)
        return rc;
    return zr::KvStore::open(view_->local_kv(), cfg, false, store_, why);
}

int Daemon::setup(std::string &why)
{
    if (zr::local_node(node_) != 0) {
        why = "cannot read this node's host name";
        return kExitFailure;
    }
    int holder = 0;
    switch (zr::take_lock(zr::rgm_lock(node_), 0644, &lock_, &holder, &why)) {
    case zr::LockResult::Taken:
        break;
    case zr::LockResult::Held:
        why = "a zrgmd runs already for node " + node_ + " (pid " + std::to_string(holder) + ")";
        return kExitFailure;
    case zr::LockResult::Failed:
        if (faccessat(AT_FDCWD, zr::run_dir().c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
            why = "permission denied: " + why + ": run as root or as the cluster's owner";
        return kExitFailure;
    }
    // At once: a second zrgmd started meanwhile names this one.
    if (std::string err; !zr::write_pid(lock_, &err)) {
        why = "cannot write " + zr::rgm_lock(node_) + ": " + err;
        return kExitFailure;
    }
    // The signals are blocked before any thread starts, so that only the
    // loop's signal descriptor hears them.
    sigset_t set;
    handled_signals(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (int rc = open_store(why); rc != 0) {
        if (rc == ZRHA_ERR_ACCESS)
            why = "permission denied: cannot open the cluster store " + zr::store_path() +
                  ": run as root or as the cluster's owner";
        return kExitFailure;
    }
    // A malformed store is not served: what it says cannot be trusted.
    if (zr::check_store(*store_, why) != 0)
        return kExitFailure;
    next_check_ = zr::mono_ms() + kCheckMs;
    int id = 0;
    if (int rc = store_->read([&] { return store_->node_id(node_, id); }); rc != 0) {
        why = rc == ZRHA_ERR_MEMBER ? "node " + node_ + " is not a member of the cluster"
                                    : std::string("cannot read the cluster: ") + store_->last_error();
        return kExitFailure;
    }
    // A node of a store in etcd may be cut off from the others: it fences
    // itself when its presence lapses (zrgmd_fence.h).
    zr::StoreConfig cfg;
    if (zr::load_store_config(cfg, why) && cfg.backend == "etcd")
        fence_ = std::make_unique<Fence>(node_, store_->presence_ttl_ms());
    if (fence_)
        fence_->on_fence([](const std::string &why) { Engine::end_running_methods(why); });
    if (fence_ && view_)
        view_->on_lapse([this] { fence_->lapsed(); });
    why.clear();
    int64_t ttl = store_->presence_ttl_ms();
    WatchdogMode mode = cfg.watchdog == "required"    ? WatchdogMode::Required
                        : cfg.watchdog == "automatic" ? WatchdogMode::Automatic
                                                      : WatchdogMode::Off;
    watchdog_ = std::make_unique<Watchdog>(node_, mode, zr::rooted(cfg.watchdog_device),
                                           watchdog_timeout_s(ttl, fence_margin_ms(ttl)));
    // Present before the socket appears: whoever finds the socket finds the node up.
    engine_ = std::make_unique<Engine>(*store_, node_, [this] { tick(); }, [this] { return stop_.load(); });
    set_up(*engine_);
    done_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!done_.valid()) {
        why = std::string("cannot make an event descriptor: ") + strerror(errno);
        return kExitFailure;
    }
    runtime_ = std::make_unique<RuntimePublisher>(*store_, node_);
    failback_ = std::make_unique<Failback>(node_);
    beat(true);
    may_take(); // armed before any group goes online here
    // A socket left by a zrgmd that was killed is replaced: the lock says none runs.
    listen_ = zr::unix_listen(zr::rgm_socket(node_), 64, &why);
    if (!listen_.valid())
        return kExitFailure;
    sig_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    syslog(LOG_NOTICE, "zrgmd starts on node %s (pid %d)", node_.c_str(), static_cast<int>(getpid()));
    return kExitOk;
}

void Daemon::beat(bool force)
{
    int64_t now = zr::mono_ms();
    if (!force && now < next_beat_)
        return;
    if (fence_)
        fence_->beat_begun(now);
    next_beat_ = now + (fence_ ? fence_->beat_ms() : zr::rgm_beat_ms(*store_));
    int pid = stop_ ? 0 : static_cast<int>(getpid());
    // The lease alone when the last beat left the presence in place: a
    // write reads the store first, and waits for the view to hold this
    // node's last changes, which a slow store may take seconds to show.
    bool renewed = false;
    int rc = place_presence_ ? 0 : store_->renew(node_, pid, renewed);
    if (rc == 0 && !renewed)
        rc = store_->write([&] { return zr::rgm_beat(*store_, node_, pid, zr::wall_ms()); });
    if (rc == 0 && !renewed)
        place_presence_ = false;
    beat_failed_ = rc != 0;
    if (rc != 0) {
        syslog(LOG_ERR, "cannot renew the presence of node %s: %s", node_.c_str(), zrha_strerror(rc));
    } else if (fence_ && !stop_) {
        // A renewal that came back after the deadline (zrgmd was held up in
        // the calls to a store it could not reach): pmfd's switch fenced the
        // node meanwhile, so it is fenced, and rejoins, all the same.
        fence_->check(zr::mono_ms());
        std::vector<std::string> back;
        if (fence_->fenced()) {
            syslog(LOG_NOTICE, "node %s reaches the cluster store again: it rejoins the cluster", node_.c_str());
            // States kept to be written again are of before the fence: written
            // after the rejoin's, they would show groups up on a node that
            // runs nothing of them, and that no other node then takes.
            pending_.states.clear();
        }
        // Still fenced when its groups could not be recorded offline (the
        // store went away again): tried again at the next renewal, rather
        // than taking part with groups recorded up that nothing runs.
        if (fence_->fenced() && rejoin_groups(*store_, node_, back)) {
            for (const auto &g : back)
                if (std::find(after_rejoin_.begin(), after_rejoin_.end(), g) == after_rejoin_.end())
                    after_rejoin_.push_back(g);
            rejoined_ms_ = now;
            fence_->rejoined();
        }
        // pmfd's switch is armed again at once, for what the node held at
        // the renewal before: the read of what it holds now may wait on the
        // store, and the switch must not run out meanwhile.
        fence_->renewed(now, fence_->held());
        HeldAddresses held;
        if (store_->read([&] { return held_addresses(*store_, node_, held); }) == 0 && held != fence_->held())
            fence_->renewed(now, held);
    }
    if (rc == 0)
        watchdog_->feed();
    // The servers' pids come from pmfd: not asked while it takes no arming,
    // so that a stopped pmfd costs the renewals no more waits.
    if (!stop_ && runtime_ && !(fence_ && fence_->arm_failed()))
        runtime_->publish();
    if (!stop_)
        pmfd_.publish(*store_, node_);
}

// Whether the node may take a group (its watchdog armed when one is
// asked for), and what zrctl status shows of it.
bool Daemon::may_take()
{
    bool ok = watchdog_->arm();
    publish_watchdog();
    return ok;
}

// The per-node value Watchdog_problem of the cluster: why the node takes
// no group ("" when it may); written only when it changes.
void Daemon::publish_watchdog()
{
    const std::string problem = watchdog_->problem();
    if (watchdog_shown_ && *watchdog_shown_ == problem)
        return;
    int rc = store_->write([&] {
        std::string v;
        bool found = false;
        if (int e = store_->value(zr::Kind::Cluster, "", zr::Scope::System, "Watchdog_problem", node_, v, found); e != 0)
            return e;
        if (v == problem)
            return 0;
        return store_->set_value(zr::Kind::Cluster, "", zr::Scope::System, "Watchdog_problem", node_, problem);
    });
    if (rc == 0)
        watchdog_shown_ = problem;
}

bool Daemon::holds_a_group()
{
    bool any = false;
    store_->read([&] {
        any = false;
        std::vector<std::string> groups;
        if (int e = store_->objects(zr::Kind::Group, groups); e != 0)
            return e;
        for (const auto &g : groups) {
            int st = 0;
            if (int e = zr::rgm_state(*store_, zr::Kind::Group, g, node_, st); e != 0)
                return e;
            any = any || (st != ZRHA_RGSTATE_OFFLINE && st != ZRHA_RGSTATE_UNMANAGED);
        }
        return 0;
    });
    return any;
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
        uid_t uid = 0;
        if (!zr::peer_allowed(c.get(), &uid, nullptr)) {
            syslog(LOG_WARNING, "wake-up from uid %u refused", static_cast<unsigned>(uid));
            continue;
        }
        woken_ = true;
    }
}

void Daemon::tick()
{
    if (!stop_)
        pmfd_.check(zr::mono_ms());
    beat(false);
    if (fence_ && fence_->check(zr::mono_ms()))
        watchdog_->feed(); // a fenced node holds nothing
    read_signals();
    accept_wakes();
}

void Daemon::reap()
{
    // A worker's method is its own to reap.
    if (!workers_.empty())
        return;
    child_ = false;
    // Only between methods: the method runner reaps its own child.
    for (int i = 0; i < 1024 && waitpid(-1, nullptr, WNOHANG) > 0; ++i) {
    }
}

// What became of a request, among the notes of its group or resource.
void Daemon::note(const zr::Request &req, const std::string &what)
{
    zr::Kind kind = req.resource.empty() ? zr::Kind::Group : zr::Kind::Resource;
    const std::string &name = req.resource.empty() ? req.group : req.resource;
    std::string text = request_note(req, what);
    if (int rc = store_->write([&] { return zr::rgm_note(*store_, kind, name, node_, text); }); rc != 0)
        syslog(LOG_ERR, "cannot note request %lld: %s", static_cast<long long>(req.id), zrha_strerror(rc));
}

// Records how a request ended (unless the request was cancelled meanwhile).
void Daemon::finish(const zr::Request &req, Result res)
{
    zr::RequestState final_state = result_state(res);
    int rc = store_->write([&] {
        zr::Request now;
        if (int e = store_->request(req.id, now); e != 0)
            return e;
        if (now.state == zr::state_text(zr::RequestState::Cancelling))
            final_state = zr::RequestState::Cancelled;
        return zr::rgm_set_request_state(*store_, req.id, final_state);
    });
    if (rc != 0) {
        // Its asker waits for it: written again until it is.
        syslog(LOG_ERR, "cannot record request %lld as %s in the cluster store: %s (written again until it is)",
               static_cast<long long>(req.id), zr::state_text(final_state), zrha_strerror(rc));
        pending_.requests.emplace_back(req, final_state);
        return;
    }
    note(req, zr::state_text(final_state));
    syslog(LOG_INFO, "request %lld: %s", static_cast<long long>(req.id), zr::state_text(final_state));
}

// Whether a worker or the reconciler holds the group now.
bool Daemon::held(const std::string &key) const
{
    return std::any_of(workers_.begin(), workers_.end(), [&](const auto &w) { return w->key == key; }) ||
           std::find(reconciling_.begin(), reconciling_.end(), key) != reconciling_.end();
}

// Held, or work of the node's own waits for it (the requests come after it).
bool Daemon::busy(const std::string &key) const
{
    return held(key) || std::any_of(queued_.begin(), queued_.end(), [&](const auto &q) { return q.key == key; });
}

void Daemon::run(const std::string &group, std::function<void(Engine &)> job)
{
    if (busy(group)) {
        queued_.push_back({group, std::move(job)});
        return;
    }
    start_worker(group, zr::Request(), std::move(job));
}

// The node's own work whose group is free now, in the order it came, one
// piece per group.
void Daemon::start_queued()
{
    std::vector<std::string> started;
    for (auto it = queued_.begin(); it != queued_.end() && !stop_;) {
        if (held(it->key) || std::find(started.begin(), started.end(), it->key) != started.end()) {
            ++it;
            continue;
        }
        Queued q = std::move(*it);
        it = queued_.erase(it);
        started.push_back(q.key);
        start_worker(q.key, zr::Request(), std::move(q.job));
    }
}

// Each request is carried out by a thread of its own, so that a method
// that hangs in one group holds that group only.
void Daemon::serve_requests()
{
    woken_ = false;
    join_done();
    start_queued();
    std::vector<zr::Request> reqs;
    if (int rc = store_->read([&] { return zr::rgm_requests(*store_, node_, zr::RequestState::New, reqs); }); rc != 0) {
        syslog(LOG_ERR, "cannot read the requests for node %s: %s", node_.c_str(), zrha_strerror(rc));
        return;
    }
    for (const auto &req : reqs) {
        if (stop_)
            return;
        // It waits for the request that holds its group.
        if (busy(busy_key(req)))
            continue;
        // Taken only while it is new: its asker may have cancelled it.
        bool take = false;
        if (store_->write([&] {
                zr::Request now;
                if (int rc = store_->request(req.id, now); rc != 0)
                    return rc;
                take = now.state == zr::state_text(zr::RequestState::New);
                return take ? zr::rgm_set_request_state(*store_, req.id, zr::RequestState::Taken) : 0;
            }) != 0 ||
            !take)
            continue;
        note(req, "taken");
        start_worker(busy_key(req), req, nullptr);
    }
}

void Daemon::start_worker(const std::string &key, const zr::Request &req, std::function<void(Engine &)> job)
{
    auto w = std::make_unique<Worker>();
    w->key = key;
    w->req = req;
    w->job = std::move(job);
    Worker *p = w.get();
    workers_.push_back(std::move(w));
    try {
        p->thread = std::thread([this, p] { work(*p); });
    } catch (const std::system_error &e) {
        // No thread to be had: carried out here, as one request at a time.
        syslog(LOG_WARNING, "%s is carried out without a thread of its own: %s",
               p->job ? ("the work of resource group " + key).c_str()
                      : ("request " + std::to_string(req.id)).c_str(),
               e.what());
        std::function<void(Engine &)> own = std::move(p->job);
        workers_.pop_back();
        set_up(*engine_); // the work begins now (the fences it counts from)
        if (own)
            own(*engine_);
        else if (Result res = engine_->carry_out(req); res != Result::Aborted)
            finish(req, res);
    }
}

void Daemon::work(Worker &w)
{
    {
        std::lock_guard<std::mutex> hold(big_);
        Engine engine(*store_, node_, Tick(), [this] { return stop_.load(); });
        set_up(engine);
        if (w.job) {
            w.job(engine);
        } else {
            Result res = engine.carry_out(w.req);
            // Aborted: the request stays taken, for the next zrgmd.
            if (res != Result::Aborted)
                finish(w.req, res);
        }
    }
    w.done = true;
    uint64_t one = 1;
    ssize_t n = write(done_.get(), &one, sizeof one);
    (void)n;
}

void Daemon::join_done()
{
    uint64_t count = 0;
    ssize_t n = read(done_.get(), &count, sizeof count);
    (void)n;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// What every engine of the daemon shares: its lock, the watchdog's guard,
// the states to write again, the starts that failed.
void Daemon::set_up(Engine &engine)
{
    engine.share(&big_);
    engine.set_guard(take_guard());
    engine.keep_unrecorded(&pending_);
    engine.on_failed_start([this](const std::string &group, int64_t began, int64_t ended) {
        failed_starts_.push_back({group, began, ended});
    });
    engine.before_address_method([this] { refresh_held(); });
    // A node that fenced itself since this work began starts nothing more
    // of it and records none of its states: the fence ended its methods,
    // killed what ran and removed the addresses, the rejoin records the
    // groups offline, and another node may hold them by then.
    if (fence_)
        engine.set_fenced_since([this, since = fence_->fences()](std::string &why) {
            if (!fence_->fenced() && fence_->fences() == since)
                return false;
            why = "node " + node_ + " fenced itself since this work began";
            return true;
        });
}

// pmfd's switch learns of an address before its method puts it up, not at
// the loop's next renewal (the loop may wait meanwhile). With big_ held.
void Daemon::refresh_held()
{
    if (!fence_)
        return;
    HeldAddresses held;
    if (store_->read([&] { return held_addresses(*store_, node_, held, true); }) == 0)
        fence_->held_now(held);
}

// A group whose start failed while pmfd was gone (its methods could not
// register or ask anything) comes online again once pmfd is back, as a
// piece of work of that group: its resources that failed are stopped and
// started again, those online stay. Once per start that failed; a start
// that fails again with pmfd running stays failed.
void Daemon::online_after_pmfd()
{
    // Past this, a failed start can no longer meet a time pmfd was gone
    // that the watch has yet to see (it starts pmfd within kPmfdStartSeconds).
    constexpr int64_t kKeepMs = 30 * 1000;
    int64_t now = zr::mono_ms();
    std::vector<std::string> groups;
    for (auto it = failed_starts_.begin(); it != failed_starts_.end();) {
        bool met = std::any_of(pmfd_.outages().begin(), pmfd_.outages().end(), [&](const PmfdOutage &o) {
            return it->began <= o.to && it->ended >= o.from;
        });
        if (met && std::find(groups.begin(), groups.end(), it->group) == groups.end())
            groups.push_back(it->group);
        if (met || now - it->ended > kKeepMs)
            it = failed_starts_.erase(it);
        else
            ++it;
    }
    for (const auto &g : groups) {
        syslog(LOG_NOTICE, "resource group %s did not come online on node %s while pmfd was not running: it comes "
                           "online again now that pmfd is back", g.c_str(), node_.c_str());
        run(g, [this, g](Engine &engine) {
            int st = 0;
            if (store_->read([&] { return zr::rgm_state(*store_, zr::Kind::Group, g, node_, st); }) != 0 ||
                st != ZRHA_RGSTATE_ONLINE_FAULTED)
                return; // an operator moved it meanwhile
            engine.online(g);
        });
    }
}

// What pmfd runs for resources the store says are offline here (a start
// whose end could not be recorded, a stop that was cut short) is ended,
// each logged. The groups that requests hold are left to them, and those
// whose tags are ended wait meanwhile. Called with big_ held; pmfd is asked
// without it.
void Daemon::reconcile()
{
    std::vector<std::string> tags;
    big_.unlock();
    bool asked = pmfd_tags(tags, kPmfdAskMs);
    big_.lock();
    std::vector<ResourceTag> off;
    if (!asked || stop_ ||
        offline_tags(*store_, node_, resource_tags(tags), [this](const std::string &g) { return busy(g); }, off) != 0 ||
        off.empty())
        return;
    for (const auto &t : off)
        reconciling_.push_back(t.group);
    big_.unlock();
    for (const auto &t : off)
        end_tag(t, node_, kEndTagSeconds);
    big_.lock();
    reconciling_.clear();
    uint64_t one = 1;
    ssize_t n = write(done_.get(), &one, sizeof one); // the requests that waited go on
    (void)n;
}

// When zrgmd starts and every kReconcileMs until it ends.
void Daemon::reconciler()
{
    std::unique_lock<std::mutex> hold(big_);
    // Bounded by stop_, which the loop sets at its end and signals.
    while (!stop_) {
        reconcile();
        reconcile_cv_.wait_for(hold, std::chrono::milliseconds(kReconcileMs), [this] { return stop_.load(); });
    }
}

// At the end: the requests that are carried out end between two methods;
// the node's presence is kept meanwhile.
void Daemon::wait_workers()
{
    // Bounded: each worker ends after its method, whose time-out bounds it.
    for (int i = 0; i < 4 * 3600 * 4 && !workers_.empty(); ++i) {
        join_done();
        if (workers_.empty())
            break;
        big_.unlock();
        struct pollfd pfd = {done_.get(), POLLIN, 0};
        poll(&pfd, 1, 250);
        big_.lock();
        beat(false);
    }
}

void Daemon::recover()
{
    // Methods the zrgmd before this one ran when it was killed end first.
    end_left_methods(zr::run_dir() + "/methods");
    std::vector<zr::Request> taken;
    std::vector<std::string> groups;
    store_->write([&] {
        if (int rc = zr::rgm_requests(*store_, node_, zr::RequestState::Taken, taken); rc != 0)
            return rc;
        for (const auto &r : taken)
            if (int rc = zr::rgm_set_request_state(*store_, r.id, zr::RequestState::New); rc != 0)
                return rc;
        // A cancel that the zrgmd before this one did not see through.
        std::vector<zr::Request> cancelling;
        if (int rc = zr::rgm_requests(*store_, node_, zr::RequestState::Cancelling, cancelling); rc != 0)
            return rc;
        for (const auto &r : cancelling)
            if (int rc = zr::rgm_set_request_state(*store_, r.id, zr::RequestState::Cancelled); rc != 0)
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

// Renews the lease alone, at the loop's pace, without the daemon's lock;
// the loop's renewals go on as before (they also write the presence, take
// a new lease and fence when it ended). It takes only the renewal's own
// lock (in Fence) and the watchdog's, so a worker that holds the daemon's
// lock over slow calls to the store never holds a renewal up.
void Daemon::renewer()
{
    auto renew = [this](int64_t &ttl_left) {
        std::string err;
        return view_->renew(ttl_left, err);
    };
    // After a renewal the store did not take (its members elect a leader,
    // say), the next one is tried sooner: the lease is renewed within a
    // tenth of a second of the new leader, not a whole beat later.
    constexpr int64_t kAgainMs = 100;
    bool took = true;
    // Bounded by stop_: each turn waits a renewal's time, in slices.
    while (!stop_) {
        int64_t pause = took ? fence_->beat_ms() : std::min(kAgainMs, fence_->beat_ms());
        int64_t next = zr::mono_ms() + pause;
        for (int i = 0; i < 100 && !stop_ && zr::mono_ms() < next; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(50, pause)));
        int64_t sent = zr::mono_ms();
        took = stop_ || !loop_alive(sent) || renew_lease(*fence_, *watchdog_, sent, renew);
    }
}

bool Daemon::loop_alive(int64_t now_ms) const
{
    return loop_goes_round(now_ms, fence_->last_beat(), loop_waits_since_);
}

// The loop takes big_ again after a wait, saying meanwhile that it waits.
void Daemon::lock_from_loop(std::unique_lock<std::mutex> &hold)
{
    loop_waits_since_ = zr::mono_ms();
    hold.lock();
    loop_waits_since_ = 0;
}

int Daemon::loop()
{
    std::unique_lock<std::mutex> hold(big_);
    recover();
    try {
        reconciler_ = std::thread([this] { reconciler(); });
    } catch (const std::system_error &e) {
        syslog(LOG_WARNING, "zrgmd on node %s does not reconcile the store with pmfd: %s", node_.c_str(), e.what());
    }
    if (fence_ && view_) {
        try {
            renewer_ = std::thread([this] { renewer(); });
        } catch (const std::system_error &e) {
            syslog(LOG_WARNING, "zrgmd on node %s renews its lease only from its loop: %s", node_.c_str(), e.what());
        }
    }
    // Bounded by the signals: SIGTERM or SIGINT ends it.
    while (!stop_) {
        tick();
        if (child_)
            reap();
        if (stop_)
            break;
        // A fenced node serves nothing until it rejoins.
        if (fence_ && fence_->fenced())
            woken_ = false;
        else
            serve_requests();
        if ((!fence_ || !fence_->fenced()) && may_take()) {
            take_over_down_nodes(*store_, *this, node_);
            refill_groups(*store_, *this, node_);
            failback_->run(*store_, *this);
        }
        // Only once the presence is renewed again (the next renewal comes
        // first in its turn): states recorded after all while it has
        // lapsed would show the group's work done on a node that zrctl
        // still takes for down.
        if (!pending_.empty() && !beat_failed_)
            write_pending(*store_, node_, pending_);
        if (!failed_starts_.empty() && !stop_ && (!fence_ || !fence_->fenced()))
            online_after_pmfd();
        // A store whose file was overwritten under it is said at once
        // (LOG_ERR, by the store), not only when a page is read again.
        if (int64_t now = zr::mono_ms(); now >= next_check_) {
            next_check_ = now + kCheckMs;
            std::string why;
            zr::check_store(*store_, why);
        }
        // Once the node has kept its presence for a lease time after it
        // rejoined (the store may still settle), its groups that no other
        // node took meanwhile come online again.
        if (!after_rejoin_.empty() && fence_ && !fence_->fenced() &&
            zr::mono_ms() >= rejoined_ms_ + store_->presence_ttl_ms()) {
            std::vector<std::string> back;
            back.swap(after_rejoin_);
            for (const auto &g : back) {
                if (busy(g))
                    continue; // a request carries it out already
                bool other = false;
                if (store_->read([&] { return held_by_other(*store_, g, node_, other); }) != 0 || other)
                    continue;
                syslog(LOG_NOTICE, "resource group %s is held by no other node: it comes online on node %s again",
                       g.c_str(), node_.c_str());
                run(g, [g](Engine &engine) { engine.online(g); });
            }
        }
        int64_t wait = std::min(next_beat_, pmfd_.next_ms()) - zr::mono_ms();
        struct pollfd pfd[4] = {{sig_.get(), POLLIN, 0},
                                {listen_.get(), POLLIN, 0},
                                {view_ ? view_->wake_fd() : -1, POLLIN, 0},
                                {done_.get(), POLLIN, 0}};
        if (!woken_) {
            hold.unlock();
            poll(pfd, 4, static_cast<int>(wait < 0 ? 0 : wait));
            lock_from_loop(hold);
        }
        if (pfd[2].revents & POLLIN) { // a request or a node's presence changed in the store
            view_->wakes();
            woken_ = true;
            if (view_->presence_gone()) {
                next_beat_ = 0; // renewed now: a lease that ended fences the node at once
                place_presence_ = true; // and the key is written again, whatever its lease says
            }
        }
        if (pfd[3].revents & POLLIN) { // a group is free again: a request may wait for it
            join_done();
            woken_ = true;
        }
    }
    wait_workers();
    reconcile_cv_.notify_all();
    if (reconciler_.joinable()) {
        hold.unlock();
        reconciler_.join();
        hold.lock();
    }
    if (renewer_.joinable()) {
        hold.unlock();
        renewer_.join();
        hold.lock();
    }
    beat(true); // pid 0: the node's zrgmd is gone
    watchdog_->end(holds_a_group());
    unlink(zr::rgm_socket(node_).c_str());
    runtime_.reset();
    engine_.reset();
    store_.reset();
    if (view_)
        view_->stop();
    syslog(LOG_NOTICE, "zrgmd ends on node %s", node_.c_str());
    return kExitOk;
}

} // namespace

int run_daemon(const DaemonOptions &opts)
{
    zr::Detached detached("zrgmd");
    if (!opts.foreground && !detached.start()) {
        fprintf(stderr, "zrgmd: cannot detach: %s\n", strerror(errno));
        return kExitFailure;
    }
    Daemon d(opts.restart_pmfd);
    std::string why;
    int rc = d.setup(why);
    if (rc != kExitOk) {
        syslog(LOG_ERR, "zrgmd cannot start: %s", why.c_str());
        detached.failed(why);
        return rc;
    }
    // Under a service manager (Type=notify): ready now; the methods and
    // the programs they start do not inherit NOTIFY_SOCKET.
    sd_notify(1, "READY=1");
    detached.ready();
    // Off unless zrgmd.conf names an address; served from a thread of its own.
    std::unique_ptr<MetricsServer> metrics = start_metrics();
    return d.loop();
}

} // namespace rgm
