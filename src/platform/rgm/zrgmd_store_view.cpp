// The node's view of the etcd store and the socket that serves it.
#include "zrgmd_store_view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "zr_kv_wire.h"
#include "zr_store_kv.h"
#include "zr_unix.h"
#include "zrha.h"

namespace rgm {

namespace {

constexpr int kWatchAskMs = 500;      // the watch asks its member this often whether it serves, and hears stop()
constexpr int kRetryMs = 200;         // after a failed watch or load
constexpr int kCatchUpMs = 2000;      // a read waits this long at most for the view to hold its writes
constexpr size_t kMaxClients = 256;
constexpr int kSendTimeoutMs = 2000;  // a client that does not take its answer is dropped

// zrgmd's own calls, through the view.
class LocalKv final : public zr::Kv {
public:
    // Keeps only a reference, so the view must outlive the objects that local_kv() hands out.
    // Error texts from the view land in this object's own last_error_.
    explicit LocalKv(StoreView &v) : v_(v) {}
    int range(const std::string &key, const std::string &end, int64_t rev, std::vector<zr::KvItem> &out,
              int64_t &rev_out) override
    {
        return v_.range(key, end, rev, out, rev_out, last_error_);
    }
    int range_since(const std::string &key, const std::string &end, int64_t since, bool &unchanged,
                    std::vector<zr::KvItem> &out, int64_t &rev_out) override
    {
        return v_.range_since(key, end, since, unchanged, out, rev_out, last_error_);
    }
    int txn(const std::vector<zr::KvCompare> &cmp, const std::vector<zr::KvOp> &ops, bool &ok,
            int64_t &rev_out) override
    {
        return v_.txn(cmp, ops, ok, rev_out, last_error_);
    }
    int lease_grant(int ttl, int64_t &id) override
    {
        return v_.lease(static_cast<int>(zr::WireOp::Grant), ttl, id, last_error_);
    }
    int lease_keepalive(int64_t id, int64_t &ttl_left) override
    {
        // The true marks a renewal by zrgmd itself; lease() needs it before it treats an ended
        // lease as the lapse of the node's presence.
        return v_.lease(static_cast<int>(zr::WireOp::Keepalive), id, ttl_left, last_error_, true);
    }
    int lease_revoke(int64_t id) override
    {
        int64_t none = 0;
        return v_.lease(static_cast<int>(zr::WireOp::Revoke), id, none, last_error_);
    }
    int watch(const std::string &, const std::string &, int64_t, int,
              const std::function<bool(const std::vector<zr::KvEvent> &, int64_t)> &) override
    {
        last_error_ = "zrgmd's own store does not watch";
        return ZRHA_ERR_INTERNAL;
    }
    std::string where() const override { return v_.where(); }

private:
    StoreView &v_;
};

// Sends data; attach (when >= 0) rides on its first byte.
ssize_t send_some(int fd, const char *p, size_t n, int attach)
{
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE that would end
    // the process. MSG_DONTWAIT leaves the waiting to send_within(), which has a deadline.
    if (attach < 0)
        return send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    zr::WireFdMsg m(const_cast<char *>(p), n);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &attach, sizeof(int));
    return sendmsg(fd, &m.mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool send_within(int fd, const std::string &data, int attach)
{
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    while (done < data.size()) {
        // While nothing has been sent, a retry carries the descriptor again; once the first bytes
        // are out it is left off, so the client gets it exactly once.
        ssize_t n = send_some(fd, data.data() + done, data.size() - done, done == 0 ? attach : -1);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // The deadline covers the whole answer, not each piece: after 1500 of the 2000 ms, poll
        // waits 500 ms at most.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLOUT, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
    }
    return true;
}

} // namespace

int StoreView::start(const zr::StoreConfig &cfg, const std::string &node, std::string &why)
{
    cfg_ = cfg;
    cfg_.direct = true;
    node_ = node;
    prefix_ = cfg.prefix;
    presence_key_ = prefix_ + "rgm/" + zr::kv_escape(node);
    prefix_end_ = zr::kv_prefix_end(prefix_);
    // Separate connections, so that a slow call of one kind does not hold up another. call_,
    // read_, lease_ and renew_ each have a mutex of their own, and watch_ belongs to the watch
    // thread once it runs.
    if (zr::open_etcd_kv(cfg_, call_, why) != 0 || zr::open_etcd_kv(cfg_, read_, why) != 0 ||
        zr::open_etcd_kv(cfg_, lease_, why) != 0 || zr::open_etcd_kv(cfg_, renew_, why) != 0 ||
        zr::open_etcd_kv(cfg_, watch_, why) != 0)
        return ZRHA_ERR_CLUSTER;
    // Loaded before the socket exists and before the watch starts: the first client finds a filled
    // view, and the watch needs rev_ to know where to begin. answerable_ is still null here, so
    // the revision is first shown to clients by make_map().
    if (int rc = load(); rc != 0) {
        why = read_->last_error();
        return rc;
    }
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    int p[2];
    if (!wake_.valid() || pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("cannot make the view's descriptors: ") + strerror(errno);
        return ZRHA_ERR_INTERNAL;
    }
    stop_r_.reset(p[0]);
    stop_w_.reset(p[1]);
    if (int rc = make_map(why); rc != 0)
        return rc;
    socket_path_ = zr::kv_store_socket(node);
    listen_ = zr::unix_listen(socket_path_, 64, &why);
    if (!listen_.valid())
        return ZRHA_ERR_INTERNAL;
    // The threads come last, when all they use is in place. An earlier return leaves none running,
    // and stop() copes with that by asking joinable().
    watcher_ = std::thread([this] { watch_loop(); });
    server_ = std::thread([this] { serve_loop(); });
    return 0;
}

void StoreView::stop()
{
    // The exchange lets one caller through, so the destructor's call after an explicit stop() does
    // nothing.
    if (stopping_.exchange(true))
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        publish(); // clients ask again, and find the socket gone
    }
    if (stop_w_.valid()) {
        // The byte makes stop_r_ readable, which ends the serve loop's poll; that poll has no
        // timeout and does not look at stopping_ by itself.
        ssize_t n = write(stop_w_.get(), "x", 1);
        (void)n;
    }
    if (server_.joinable())
        server_.join();
    if (watcher_.joinable())
        watcher_.join();
    // A start that never got its socket leaves the path alone.
    if (listen_.valid())
        unlink(socket_path_.c_str());
    cv_.notify_all();
}

StoreView::~StoreView()
{
    stop();
    // Only after stop() has joined the threads, since publish() writes through this pointer from
    // both of them.
    if (answerable_ != nullptr)
        munmap(answerable_, zr::kWireMapBytes);
}

// The shared mapping of the answerable revision: sealed at its size, so that
// no client's read of it can fault; clients get a read-only descriptor.
int StoreView::make_map(std::string &why)
{
    zr::UniqueFd fd(memfd_create("zrgmd-store-view", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size has to be set before the seals, which forbid any later change of it. F_SEAL_SEAL
    // closes the set, so nobody who gets the descriptor can add another seal.
    if (fd.valid() && ftruncate(fd.get(), zr::kWireMapBytes) == 0 &&
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        void *m = mmap(nullptr, zr::kWireMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (m != MAP_FAILED) {
            answerable_ = static_cast<int64_t *>(m);
            // Opening the /proc path makes a new open file with read-only access; a dup would
            // share the writable one. The writable descriptor closes on return, while the mapping
            // and map_ro_ keep the memory alive.
            std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            map_ro_.reset(open(self.c_str(), O_RDONLY | O_CLOEXEC));
            // Without a read-only descriptor clients simply ask every time.
            std::lock_guard<std::mutex> lock(mu_);
            publish();
            return 0;
        }
    }
    why = std::string("cannot make the view's shared revision: ") + strerror(errno);
    return ZRHA_ERR_INTERNAL;
}

void StoreView::publish()
{
    // Call with mu_ held. The shared number is the view's revision while clients may rely on it,
    // and 0 otherwise. With wanted_ at 120 and rev_ at 118 it is 0, and it becomes 120 when the
    // watch delivers that revision. The callers run this after each change of healthy_, rev_,
    // wanted_ or stopping_.
    int64_t v = healthy_ && rev_ >= wanted_ && !stopping_ ? rev_ : 0;
    if (answerable_ != nullptr)
        __atomic_store_n(answerable_, v, __ATOMIC_RELEASE);
}

std::unique_ptr<zr::Kv> StoreView::local_kv() { return std::make_unique<LocalKv>(*this); }

void StoreView::wakes()
{
    // One read takes the whole count back to zero, so several wakes before it become one. The
    // descriptor is non-blocking, so a call with no wake pending returns at once.
    uint64_t n;
    ssize_t got = read(wake_.get(), &n, sizeof n);
    (void)got;
}

// Reads the whole prefix afresh.
int StoreView::load()
{
    std::vector<zr::KvItem> items;
    int64_t rev = 0;
    int rc;
    {
        // The store is asked without mu_, so readers can go on using the old items meanwhile.
        // read_mu_ is let go before mu_ is taken; the two are not held together.
        std::lock_guard<std::mutex> lock(read_mu_);
        rc = read_->range(prefix_, prefix_end_, 0, items, rev);
    }
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
    for (auto &it : items) {
        // The key is copied first, because the item that holds it is moved into the map in the
        // same call.
        std::string key = it.key;
        items_.emplace(std::move(key), std::move(it));
    }
    rev_ = rev;
    healthy_ = true;
    publish();
    cv_.notify_all();
    return 0;
}

void StoreView::watch_loop()
{
    bool reload = false;
    std::string req = prefix_ + "req/", rgm = prefix_ + "rgm/";
    std::string member = watch_->at(); // the member the watch is on
    // Bounded by stop(): every call below hears it within an ask.
    while (!stopping_) {
        if (reload) {
            if (load() != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
                continue;
            }
            reload = false;
            // Changes that fell between the failed watch and this load never came as events, so
            // the wake is given without knowing whether a req/ or rgm/ key was among them.
            eventfd_write(wake_.get(), 1);
            if (watch_->at() != member)
                syslog(LOG_NOTICE, "the watch of the cluster store goes on at %s", watch_->at().c_str());
            member = watch_->at();
        }
        int64_t from;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The first revision the view does not have: with rev_ at 118 the watch starts at 119,
            // so nothing is missed and nothing is applied twice.
            from = rev_ + 1;
        }
        int rc = watch_->watch(prefix_, prefix_end_, from, kWatchAskMs,
                               [&](const std::vector<zr::KvEvent> &events, int64_t) {
                                   // A call without events changes nothing and only gives the loop
                                   // a chance to hear stop(); returning false ends the watch.
                                   if (events.empty())
                                       return !stopping_.load();
                                   bool wake = false;
                                   // Held for the whole batch, so that no reader sees part of it.
                                   std::lock_guard<std::mutex> lock(mu_);
                                   for (const auto &e : events) {
                                       // Remembered apart from the items, because a later put of
                                       // the same key would hide from items_ that the presence had
                                       // ever gone.
                                       if (e.deleted && e.item.key == presence_key_)
                                           presence_gone_ = true;
                                       if (e.deleted)
                                           items_.erase(e.item.key);
                                       else
                                           items_[e.item.key] = e.item;
                                       // A reader waiting in range_since() compares rev_ with
                                       // wanted_, so it has to rise together with the items, under
                                       // the same lock.
                                       rev_ = std::max(rev_, e.item.mod_rev);
                                       // Starts-with tests: a change below req/ or rgm/ wakes the
                                       // eventfd's reader, while other keys only update the view.
                                       wake = wake || e.item.key.rfind(req, 0) == 0 || e.item.key.rfind(rgm, 0) == 0;
                                   }
                                   healthy_ = true;
                                   publish();
                                   cv_.notify_all();
                                   if (wake)
                                       eventfd_write(wake_.get(), 1);
                                   return !stopping_.load();
                               });
        if (rc == ZRHA_ERR_STATE) { // compacted past the view: read it all again
            reload = true;
            continue;
        }
        if (rc != 0) {
            bool was;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // The old state decides about the log line, so a store that stays away is reported
                // once and not at each retry. With healthy_ false, publish() shows 0 and new reads
                // go to the store itself.
                was = healthy_;
                healthy_ = false;
                publish();
            }
            if (was)
                syslog(LOG_ERR, "the watch of the cluster store failed: %s", watch_->last_error().c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
            reload = true; // what changed meanwhile may be compacted: start over
            continue;
        }
        // Ended to be made again elsewhere: from where the view is, on the
        // node's own member again.
        if (!stopping_ && watch_->at() != member)
            syslog(LOG_NOTICE, "the watch of the cluster store is back on the node's own member %s",
                   watch_->at().c_str());
        member = watch_->at();
    }
}

int StoreView::range(const std::string &key, const std::string &end, int64_t rev, std::vector<zr::KvItem> &out,
                     int64_t &rev_out, std::string &err)
{
    bool unchanged = false;
    if (rev == 0)
        return range_since(key, end, 0, unchanged, out, rev_out, err);
    // The view holds the latest state only, so a read at a given older revision has to go to the
    // store.
    std::lock_guard<std::mutex> lock(read_mu_);
    int rc = read_->range(key, end, rev, out, rev_out);
    if (rc != 0)
        err = read_->last_error();
    return rc;
}

int StoreView::range_since(const std::string &key, const std::string &end, int64_t since, bool &unchanged,
                           std::vector<zr::KvItem> &out, int64_t &rev_out, std::string &err)
{
    unchanged = false;
    // One key (no end) or a range inside the prefix; an end of "\0" means every key from key on.
    bool one = end.empty();
    // The "\0" end is tested by itself because it sorts before prefix_end_; by the comparison
    // alone a read of everything from key on would pass as one inside the prefix, and get only the
    // view's part of it.
    bool inside = key.compare(0, prefix_.size(), prefix_) == 0 &&
                  (one || (end != std::string(1, '\0') && end <= prefix_end_));
    if (inside) {
        // Waits only while the watch runs: a broken one is not waited for.
        std::unique_lock<std::mutex> lock(mu_);
        // Lets a caller read its own writes: txn() raises wanted_ to the revision of a change, and
        // the read waits until the watch has brought the view that far. If that takes longer than
        // kCatchUpMs, ready is false and the store is asked below.
        bool ready = cv_.wait_for(lock, std::chrono::milliseconds(kCatchUpMs),
                                  [&] { return !healthy_ || rev_ >= wanted_ || stopping_; });
        // since is compared with the revision of the whole view, not of the range: a change of any
        // key under the prefix makes the range be sent again. A since of 0 stands for no earlier
        // answer, so it never counts as unchanged.
        if (ready && healthy_ && since != 0 && since == rev_) {
            unchanged = true;
            rev_out = rev_;
            return 0;
        }
        if (ready && healthy_) {
            out.clear();
            if (one) {
                if (auto it = items_.find(key); it != items_.end())
                    out.push_back(it->second);
            }
            // The range takes in key and leaves out end, as etcd's ranges do. For a single key the
            // loop does not run.
            for (auto it = items_.lower_bound(key); !one && it != items_.end() && it->first < end; ++it)
                out.push_back(it->second);
            rev_out = rev_;
            return 0;
        }
    }
    // Reached for keys outside the prefix, with a failed watch, or when the view did not catch up
    // in time. unchanged is still false here, so the caller gets the full items even if nothing is
    // new.
    std::lock_guard<std::mutex> lock(read_mu_);
    int rc = read_->range(key, end, 0, out, rev_out);
    if (rc != 0)
        err = read_->last_error();
    return rc;
}

int StoreView::txn(const std::vector<zr::KvCompare> &cmp, const std::vector<zr::KvOp> &ops, bool &ok,
                   int64_t &rev_out, std::string &err)
{
    int rc;
    {
        std::lock_guard<std::mutex> lock(call_mu_);
        const zr::KvOp *renewal = nullptr; // a change of the node's presence itself
        for (const auto &o : ops)
            if (o.key == presence_key_)
                renewal = &o;
        // While the node holds a presence lease, a change is made only if the presence key is
        // still on that lease, and the store tests this in the same transaction. A change of the
        // presence key itself is exempt, since it may be what puts the key on a new lease. A
        // transaction without ops changes nothing and needs no test.
        bool checked = held_lease_ != 0 && renewal == nullptr && !ops.empty();
        std::vector<zr::KvCompare> all;
        if (checked) {
            all = cmp;
            all.push_back({zr::KvCompare::Test::LeaseEqual, presence_key_, "", held_lease_.load()});
        }
        rc = call_->txn(checked ? all : cmp, ops, ok, rev_out);
        if (rc != 0) {
            err = call_->last_error();
        } else if (ok && renewal != nullptr) {
            // The lease that later changes are tested against follows the presence key: a put
            // brings the new one, a delete leaves none. Clearing refused_ lets the next lapse be
            // logged again.
            held_lease_ = renewal->type == zr::KvOp::Type::Put ? renewal->lease : 0;
            refused_ = false;
        } else if (!ok && checked) {
            // The store does not say which comparison failed. For a plain conflict this gives 0
            // and the caller sees ok false; for a lost presence it gives an error.
            rc = check_presence(err); // a conflict, or the presence gone
        }
    }
    if (rc == 0 && ok && !ops.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        wanted_ = std::max(wanted_, rev_out); // its events come through the watch
        publish(); // before the writer hears of its change, so that no reader skips it
    }
    return rc;
}

int StoreView::renew(int64_t &ttl_left, std::string &err)
{
    ttl_left = 0;
    int64_t id = held_lease_.load();
    // Without a presence lease there is nothing to renew: the result is 0 with ttl_left 0, so a
    // caller has to look at ttl_left as well as the return value. This path has its own connection
    // and mutex and does not wait for calls made through lease().
    if (id == 0)
        return 0;
    std::lock_guard<std::mutex> lock(renew_mu_);
    int rc = renew_->lease_keepalive(id, ttl_left);
    if (rc != 0)
        err = renew_->last_error();
    return rc;
}

// After a change refused by its comparisons: whether the node's presence
// is still on the lease the node holds (a conflict only), or was lost (the
// lease ended: it lapsed, or was revoked), which refuses the change. With
// call_mu_ held.
int StoreView::check_presence(std::string &err)
{
    std::vector<zr::KvItem> items;
    int64_t at = 0;
    // Asks the store and not the view, which may not have the event of the presence's end yet.
    if (int rc = call_->range(presence_key_, "", 0, items, at); rc != 0) {
        err = call_->last_error();
        return rc;
    }
    // A missing key and a key on another lease both count as lost.
    if (!items.empty() && items[0].lease == held_lease_)
        return 0;
    err = "the presence of node " + node_ + " in the cluster store at " + call_->where() +
          " lapsed: no change is made for the node until its zrgmd renews it";
    // Logged once for each lapse, until a change of the presence clears refused_; err is filled
    // every time.
    if (!refused_)
        syslog(LOG_ERR, "%s", err.c_str());
    refused_ = true;
    return ZRHA_ERR_CLUSTER;
}

int StoreView::lease(int what, int64_t arg, int64_t &result, std::string &err, bool own)
{
    // A unique_lock, because the lapse case below has to let go of it before the function ends.
    std::unique_lock<std::mutex> lock(lease_mu_);
    int rc = ZRHA_ERR_INVAL;
    switch (static_cast<zr::WireOp>(what)) {
    case zr::WireOp::Grant:
        rc = lease_->lease_grant(static_cast<int>(arg), result);
        break;
    case zr::WireOp::Keepalive:
        rc = lease_->lease_keepalive(arg, result);
        // zrgmd's renewal found the lease of the node's presence ended: the
        // node is fenced before the presence is renewed on a new one.
        if (rc == 0 && own && result <= 0 && arg == held_lease_.load() && on_lapse_) {
            // Cleared before the callback, so another renewal of the same lease does not set it
            // off a second time. The mutex is released first as well: it is not recursive, and a
            // lease call made from the callback through the view would block on it. The caller
            // still gets 0, with result telling that no time is left.
            held_lease_ = 0;
            lock.unlock();
            on_lapse_();
            return 0;
        }
        break;
    case zr::WireOp::Revoke:
        rc = lease_->lease_revoke(arg);
        break;
    // Listed without a default, so that the compiler can point out an operation added later. They
    // leave rc at ZRHA_ERR_INVAL.
    case zr::WireOp::Range:
    case zr::WireOp::Txn:
    case zr::WireOp::RangeSince:
    case zr::WireOp::Map:
        break;
    }
    if (rc != 0)
        err = rc == ZRHA_ERR_INVAL ? "not a lease call" : lease_->last_error();
    return rc;
}

// One request's answer; bad when the request is not one.
std::string StoreView::handle(const std::string &msg, bool &bad, int &attach)
{
    // A case reads all its fields, then checks in.ok() before it acts; a failed check breaks out
    // to the end, where bad makes serve_one() drop the client. An answer starts with the return
    // code and the error text, and result fields follow only when the code is 0.
    zr::WireIn in(msg);
    zr::WireOut out;
    std::string err;
    bad = false;
    attach = -1;
    uint8_t op = in.u8();
    switch (op) {
    case static_cast<uint8_t>(zr::WireOp::Map): {
        if (!in.ok())
            break;
        bool have = map_ro_.valid();
        out.i64(have ? 0 : ZRHA_ERR_INTERNAL);
        out.str(have ? "" : "no shared revision");
        if (have) {
            out.str(prefix_);
            // Only lent to the sender: map_ro_ stays the owner, and the kernel gives the client a
            // descriptor of its own.
            attach = map_ro_.get();
        }
        return out.framed();
    }
    case static_cast<uint8_t>(zr::WireOp::Range): {
        std::string key = in.str(), end = in.str();
        int64_t rev = in.i64();
        if (!in.ok())
            break;
        std::vector<zr::KvItem> items;
        int64_t at = 0;
        int rc = range(key, end, rev, items, at, err);
        out.i64(rc);
        out.str(err);
        if (rc == 0) {
            out.i64(at);
            zr::wire_items(out, items);
        }
        return out.framed();
    }
    case static_cast<uint8_t>(zr::WireOp::RangeSince): {
        std::string key = in.str(), end = in.str();
        int64_t since = in.i64();
        if (!in.ok())
            break;
        std::vector<zr::KvItem> items;
        int64_t at = 0;
        bool unchanged = false;
        int rc = range_since(key, end, since, unchanged, items, at, err);
        out.i64(rc);
        out.str(err);
        if (rc == 0) {
            // Tells the client whether items follow; with 1 the answer ends after the revision.
            out.u8(unchanged ? 1 : 0);
            out.i64(at);
            if (!unchanged)
                zr::wire_items(out, items);
        }
        return out.framed();
    }
    case static_cast<uint8_t>(zr::WireOp::Txn): {
        // The sum is the least one comparison takes: 1 byte for the test, 4 for the length of each
        // of two strings and 8 for the revision, 17 in all. For an op below it is 21, with a third
        // string.
        std::vector<zr::KvCompare> cmp(in.count(1 + 4 + 4 + 8));
        for (auto &c : cmp) {
            uint8_t t = in.u8();
            // A byte above 2 is read as test 0, so the cast does not make a value outside that
            // range.
            c.test = static_cast<zr::KvCompare::Test>(t > 2 ? 0 : t);
            c.key = in.str();
            c.range_end = in.str();
            c.rev = in.i64();
        }
        std::vector<zr::KvOp> ops(in.count(1 + 4 + 4 + 8 + 4));
        for (auto &o : ops) {
            o.type = in.u8() == 0 ? zr::KvOp::Type::Put : zr::KvOp::Type::Delete;
            o.key = in.str();
            o.value = in.str();
            o.lease = in.i64();
            o.range_end = in.str();
        }
        if (!in.ok())
            break;
        bool ok = false;
        int64_t at = 0;
        int rc = txn(cmp, ops, ok, at, err);
        out.i64(rc);
        out.str(err);
        if (rc == 0) {
            out.u8(ok ? 1 : 0);
            out.i64(at);
        }
        return out.framed();
    }
    case static_cast<uint8_t>(zr::WireOp::Grant):
    case static_cast<uint8_t>(zr::WireOp::Keepalive):
    case static_cast<uint8_t>(zr::WireOp::Revoke): {
        int64_t arg = in.i64();
        if (!in.ok())
            break;
        int64_t result = 0;
        int rc = lease(op, arg, result, err);
        out.i64(rc);
        out.str(err);
        if (rc == 0 && op != static_cast<uint8_t>(zr::WireOp::Revoke))
            out.i64(result);
        return out.framed();
    }
    default:
        break;
    }
    bad = true;
    return "";
}

// Serves what one client sent; false when it is to be dropped.
bool StoreView::serve_one(int fd, std::string &in)
{
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero bytes means the client closed its end. EAGAIN and EINTR are no reason to drop it; the
    // loop below then works on what is already in the buffer.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0)
        in.append(buf, static_cast<size_t>(n));
    // Bounded by what came: each turn takes one whole message off in.
    while (in.size() >= 4) {
        uint32_t len;
        memcpy(&len, in.data(), sizeof len);
        // Checked before the body is waited for, so an oversized length is refused from its first
        // four bytes and not collected in the buffer.
        if (len > zr::kWireMaxMessage) {
            syslog(LOG_WARNING, "a store request of %u bytes refused", len);
            return false;
        }
        // A partial message stays in the buffer for the next call: with a length of 10 and 9 bytes
        // here, 5 of the 14 are still to come.
        if (in.size() < 4 + static_cast<size_t>(len))
            return true;
        std::string msg = in.substr(4, len);
        in.erase(0, 4 + static_cast<size_t>(len));
        bool bad = false;
        int attach = -1;
        std::string ans = handle(msg, bad, attach);
        if (bad) {
            syslog(LOG_WARNING, "a malformed store request refused");
            return false;
        }
        // One thread serves all clients, so the others wait while this answer is sent; the limit
        // in send_within() keeps a client that does not read from holding them up for good.
        if (!send_within(fd, ans, attach))
            return false;
    }
    return true;
}

void StoreView::serve_loop()
{
    // The two vectors go together by index: inbufs[i] holds the unfinished input of clients[i], so
    // an entry is added to or erased from both.
    std::vector<zr::UniqueFd> clients;
    std::vector<std::string> inbufs;
    // Bounded by stop(): the stop pipe ends it.
    while (!stopping_) {
        // Built anew each turn, since clients come and go. Two fixed entries come first, which
        // puts clients[i] at pfd[i + 2].
        std::vector<struct pollfd> pfd = {{stop_r_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
        for (const auto &c : clients)
            pfd.push_back({c.get(), POLLIN, 0});
        // After EINTR the revents are still the zeros set above, so the turn finds nothing to do
        // and polls again.
        if (poll(pfd.data(), pfd.size(), -1) < 0 && errno != EINTR)
            break;
        if (pfd[0].revents != 0)
            break;
        // Backwards, so that an erase moves only entries already looked at: when client 1 of 0, 1
        // and 2 is dropped, 2 has had its turn and 0 still matches pfd[2].
        for (size_t i = clients.size(); i-- > 0;) {
            if (pfd[i + 2].revents == 0)
                continue;
            if (!serve_one(clients[i].get(), inbufs[i])) {
                clients.erase(clients.begin() + static_cast<long>(i));
                inbufs.erase(inbufs.begin() + static_cast<long>(i));
            }
        }
        if ((pfd[1].revents & POLLIN) == 0)
            continue;
        // New clients are taken after the loop above, as they have no entry in pfd yet; the next
        // turn polls them. The bound of 64 lets the clients already connected have their turn
        // during a rush of connections.
        for (int k = 0; k < 64; ++k) {
            zr::UniqueFd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!c.valid())
                break;
            uid_t uid = 0;
            // A refused connection is closed when c goes out of scope at the continue, and the
            // loop goes on to the next one waiting.
            if (!zr::peer_allowed(c.get(), &uid, nullptr)) {
                syslog(LOG_WARNING, "store connection from uid %u refused", static_cast<unsigned>(uid));
                continue;
            }
            if (clients.size() >= kMaxClients) {
                syslog(LOG_WARNING, "store connection refused: %zu clients already", kMaxClients);
                continue;
            }
            clients.push_back(std::move(c));
            inbufs.emplace_back();
        }
    }
}

} // namespace rgm
