// zrgmd_store_view.h - on the etcd store, the node's zrgmd is the node's one
// client of etcd: it keeps a view of the cluster's prefix, fed by a watch,
// and serves the store to the node's programs over its owner-only socket
// (zr_kv_wire.h), so that a method program never opens an etcd connection
// of its own.
//
// The watch is one stream that stays open, so that the view holds a change
// made anywhere within milliseconds; its member is asked every half
// second whether it still serves. A member that stops serving (killed, cut off,
// without a leader) ends it: the view reads the prefix again and watches on
// the next member. Once the node's own member (the first endpoint) serves
// again for a few seconds, the watch moves back to it, so that a later
// failure of another node's member does not break this node's view
// (LOG_NOTICE "the watch of the cluster store is back on the node's own
// member URL").
//
// Reads inside the prefix (one key or a range) at the current revision are
// answered from the view; everything else (changes, leases, reads at other
// revisions or of other keys) goes to etcd through the view's one client.
// A read waits until the view holds every change made through it (at most a
// few milliseconds), so that a program reads what it, or zrgmd, wrote. While the watch is broken
// (no member reachable, or one without a leader), reads go to etcd too: the
// caller hears the store's own answer, never a stale view.
//
// Every change through the view, by zrgmd or by a program of the node,
// checks in its own transaction that the node's presence (P/rgm/<node>) is
// still on the lease the node last wrote it on: once that lease is gone
// (the presence lapsed or was revoked: other nodes take the node for down
// and may take its groups over), nothing of the node is written until
// zrgmd renews the presence on a new lease; the change is refused with
// ZRHA_ERR_CLUSTER, logged once at LOG_ERR. A change of the presence itself
// is not checked.
//
// The view publishes its answerable revision in a shared mapping that its
// clients get over the socket (zr_kv_wire.h): a program whose last read is
// still current answers from it without a round trip.
//
// Two threads: the watcher and the socket's server; zrgmd's own loop uses
// the view through local_kv().
#ifndef ZRGMD_STORE_VIEW_H
#define ZRGMD_STORE_VIEW_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zr_fd.h"
#include "zr_kv.h"
#include "zr_store_config.h"

namespace rgm {

class StoreView {
public:
    StoreView() = default;
    ~StoreView();
    StoreView(const StoreView &) = delete;
    StoreView &operator=(const StoreView &) = delete;

    // Connects, reads the prefix, starts the watch and listens on
    // zr::kv_store_socket(node). Call with the daemon's signals blocked.
    int start(const zr::StoreConfig &cfg, const std::string &node, std::string &why);
    // Ends both threads and removes the socket.
    void stop();

    // The store through this view, for zrgmd's own loop.
    std::unique_ptr<zr::Kv> local_kv();
    // Readable after a change of the control requests or of a node's
    // presence; wakes() drains it.
    int wake_fd() const { return wake_.get(); }
    void wakes();

    // The calls (any thread).
    int range(const std::string &key, const std::string &end, int64_t rev, std::vector<zr::KvItem> &out,
              int64_t &rev_out, std::string &err);
    // As range at the current revision; unchanged when the view is still at since.
    int range_since(const std::string &key, const std::string &end, int64_t since, bool &unchanged,
                    std::vector<zr::KvItem> &out, int64_t &rev_out, std::string &err);
    int txn(const std::vector<zr::KvCompare> &cmp, const std::vector<zr::KvOp> &ops, bool &ok, int64_t &rev_out,
            std::string &err);
    // what: zr::WireOp; own: zrgmd's own call
    int lease(int what, int64_t arg, int64_t &result, std::string &err, bool own = false);
    // Run (on zrgmd's thread, in its renewal) when the renewal finds the
    // lease of the node's presence ended, before a new one is granted.
    void on_lapse(std::function<void()> fn) { on_lapse_ = std::move(fn); }
    // Renews the lease the node's presence is on (the renewer thread's
    // call, beside zrgmd's own renewals); ttl_left 0: it ended, or the
    // presence is on none yet.
    int renew(int64_t &ttl_left, std::string &err);
    // Whether the watch saw the node's presence deleted since the last ask
    // (the lease ended, or zrgmd dropped it): zrgmd renews at once.
    bool presence_gone() { return presence_gone_.exchange(false); }
    std::string where() const { return call_->where(); }
    // Whether reads are answered from the view (its watch runs).
    bool current()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return healthy_ && !stopping_;
    }

private:
    int load();
    void watch_loop();
    void serve_loop();
    bool serve_one(int fd, std::string &in);
    std::string handle(const std::string &msg, bool &bad, int &attach);
    int make_map(std::string &why);
    void publish(); // with mu_ held: the answerable revision into the mapping
    int check_presence(std::string &err);

    zr::StoreConfig cfg_;
    std::string node_;
    std::string prefix_, prefix_end_;
    std::string presence_key_; // P/rgm/<node>
    std::atomic<int64_t> held_lease_{0}; // the lease of the presence last written through the view
    bool refused_ = false;     // a change was refused since (under call_mu_): logged once
    std::function<void()> on_lapse_;
    // One client for changes, one for the reads the view cannot answer, one
    // for leases (a renewal never waits behind another call), one for the
    // renewer thread's renewals, one for the watch's stream; each serves
    // one call at a time.
    std::unique_ptr<zr::Kv> call_, read_, lease_, renew_, watch_;
    std::mutex call_mu_, read_mu_, lease_mu_, renew_mu_;

    std::mutex mu_; // guards what follows
    std::condition_variable cv_;
    std::map<std::string, zr::KvItem> items_; // the prefix, by full key
    int64_t rev_ = 0;                         // every change up to this revision is in items_
    int64_t wanted_ = 0;                      // the revision of the last change made through the view
    bool healthy_ = false;                    // the watch runs

    zr::UniqueFd listen_, wake_, stop_r_, stop_w_;
    zr::UniqueFd map_ro_;          // read-only, handed to clients
    int64_t *answerable_ = nullptr; // the mapping (kWireMapBytes), written under mu_
    std::string socket_path_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> presence_gone_{false};
    std::thread watcher_, server_;
};

} // namespace rgm

#endif // ZRGMD_STORE_VIEW_H
