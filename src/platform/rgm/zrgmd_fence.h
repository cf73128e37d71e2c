// zrgmd_fence.h - a node that cannot renew its presence in time stops
// serving before any other node may take its groups over.
//
// The node's presence lasts the store's lease_ttl after the last renewal
// that the store took (etcd counts from when its leader got it, which is
// after it was sent). So at (send time of the last good renewal + TTL -
// margin) a node that renewed nothing since fences itself: pmfd kills every
// tag (the processes of every group of the node) and the logical addresses
// of its groups are removed (lhost_release). pmfd's dead-man switch holds
// the same deadline, armed again at every good renewal, so that a zrgmd
// that hangs in a call to the store, or dies, fences its node all the same.
//
// When the node reaches the store again (rejoin), it records its groups
// and their resources offline on itself, and brings online here those that
// no other node holds.
#ifndef ZRGMD_FENCE_H
#define ZRGMD_FENCE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zr_store.h"
#include "zrgmd_watchdog.h"

namespace rgm {

// The addresses of the network address resources that are not offline on
// node, and the program that removes them without the store (the first
// sharedaddr_release found in their types' RT_basedir, which also removes
// the shared addresses' load balancing tables, else the first
// lhost_release; "" when none); in a transaction. Host names are resolved
// again with resolve (before a method of an address resource: what its
// START resolves too), else taken as they were last resolved (the loop's
// renewals: a slow name server holds none of them up, and pmfd is handed
// the addresses that were put up, not those a name has since).
struct HeldAddresses {
    std::vector<std::string> addrs;
    std::string release;
    bool operator==(const HeldAddresses &) const = default;
};
int held_addresses(zr::Store &s, const std::string &node, HeldAddresses &out, bool resolve = false);

// The margin before the end of a presence of ttl_ms at which a node
// fences itself: a quarter of it, at most half a second.
int64_t fence_margin_ms(int64_t ttl_ms);

class Fence {
public:
    // ttl_ms: the presence's time to live; the node fences itself a
    // quarter of it (at most half a second) before it ends.
    Fence(std::string node, int64_t ttl_ms);
    // How often a fencing node renews its presence: a sixth of the time to
    // live, at most every half second, so that a renewal held up by an
    // election of the store does not fence it.
    int64_t beat_ms() const;

    // A renewal that the store took, begun at sent_ms (monotonic): the new
    // deadline, and pmfd's switch armed again for it.
    void renewed(int64_t sent_ms, const HeldAddresses &held);
    // What the last arming handed pmfd to release when it fences.
    HeldAddresses held() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return held_;
    }
    // A renewal of the lease alone that the store took, begun at sent_ms,
    // by the renewer thread: the deadline moves on (never back) and pmfd's
    // switch is armed again with the addresses the node holds; one begun
    // once the deadline had passed moves nothing (the node is fenced).
    void lease_renewed(int64_t sent_ms);
    // What the node holds changed (a network resource is about to be
    // started or stopped here): pmfd's switch is armed again at once with
    // it, for the deadline it has (none before the first renewal).
    void held_now(const HeldAddresses &held);
    // Each of the three arms pmfd's switch (not while the node is fenced):
    // when pmfd answers that its switch fired meanwhile (a renewal sent
    // before the deadline came back after it), the node fences itself as
    // if its deadline had passed, and rejoins at its next renewal.
    // Fences the node when the deadline passed without a renewal; whether
    // the node is fenced.
    bool check(int64_t now_ms);
    // The renewal found the presence's lease ended before the deadline (it
    // was revoked, or the store ended it): the node fences itself at once.
    void lapsed();
    bool fenced() const { return fenced_; }
    // How many times the node fenced itself so far: work begun before a
    // fence starts nothing after it, even once the node rejoined.
    uint64_t fences() const { return fences_; }
    // pmfd did not take the last arming in time (it is stopped or slow).
    bool arm_failed() const { return arm_failed_; }
    // The time of the last renewal begun (monotonic), by zrgmd's loop.
    int64_t last_beat() const { return last_beat_; }
    void beat_begun(int64_t now_ms) { last_beat_ = now_ms; }
    // Run first when the node fences itself, with the cause (the daemon
    // ends the methods that run: no START finishes after the fence).
    void on_fence(std::function<void(const std::string &cause)> fn) { on_fence_ = std::move(fn); }
    // The node took part again (rejoin done).
    void rejoined() { fenced_ = false; }
    int64_t deadline() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return deadline_;
    }
    int64_t margin_ms() const { return margin_ms_; }

private:
    void fence(const std::string &cause);
    void arm();
    bool arm_once();
    void disarm();

    std::string node_;
    int64_t ttl_ms_;
    int64_t margin_ms_;
    // The renewal's own lock: the loop, its workers and the renewer thread
    // take it only for a moment, never over a call to the store.
    mutable std::mutex mu_; // guards deadline_ and held_
    int64_t deadline_ = 0;  // 0: no renewal yet
    HeldAddresses held_;
    // One arming at a time, each with the deadline and addresses of when it
    // is sent: an arming that waited never hands pmfd older ones.
    std::mutex arm_mu_;
    std::atomic<bool> fenced_{false};
    std::atomic<uint64_t> fences_{0};
    std::function<void(const std::string &)> on_fence_; // set before the threads start
    std::atomic<bool> arm_failed_{false}; // the last arming failed (logged once)
    std::atomic<int64_t> last_beat_{0};
};

// One renewal of the lease by the renewer thread, begun at sent_ms, made
// through renew (the lease's time left: 0 when it ended): when the store
// took it, the deadline moves on, pmfd's switch is armed again and the
// watchdog is fed, as after a renewal of zrgmd's loop. Nothing while the
// node is fenced. Whether the store took it.
bool renew_lease(Fence &fence, Watchdog &watchdog, int64_t sent_ms, const std::function<int(int64_t &)> &renew);

// Whether zrgmd's loop still goes round at now_ms, so that the renewer
// thread renews for it: it began a renewal (last_beat_ms) within
// kLoopStallMs, or it waits since waits_since_ms (0: it does not wait) for
// the daemon's lock, which a worker holds over its calls to the store
// (each bounded by its time-out), for less than kLockWaitMs. A zrgmd whose
// loop hangs is fenced all the same.
constexpr int64_t kLoopStallMs = 10 * 1000;
constexpr int64_t kLockWaitMs = 60 * 1000;
bool loop_goes_round(int64_t now_ms, int64_t last_beat_ms, int64_t waits_since_ms);

// Rejoin after a fence: the node's groups and resources recorded offline on
// node (one transaction), then the groups no other node holds brought
// online here. Returns the groups it records offline; false when they could
// not be recorded (the node stays fenced, and tries again at its next
// renewal).
bool rejoin_groups(zr::Store &s, const std::string &node, std::vector<std::string> &back);
// Whether a node of the group's Nodelist other than node holds it (in a
// transaction).
int held_by_other(zr::Store &s, const std::string &group, const std::string &node, bool &other);

} // namespace rgm

#endif // ZRGMD_FENCE_H
