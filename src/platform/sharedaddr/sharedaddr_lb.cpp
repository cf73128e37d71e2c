// sharedaddr_lb -R RESOURCE -T TYPE -G GROUP: the load balancer of a
// shared address resource, run under pmfd (tag GROUP,RESOURCE,0.lb) on the
// node where the address is online. Every kPollMs it reads the store
// (sharedaddr.h) and, when the destinations changed, replaces the table
// inet zrcluster_<resource> in one nft transaction; every kReapplyMs it
// checks that its tables are there and applies the rules again when one
// is not, so that a table removed by hand comes back. Rules that did not
// change are never replaced: while the kernel swaps a table, a few packets
// pass it untouched (with direct return they reach this node's own stack
// instead of their connection's node, and the client hears a reset). While the store cannot be read, or nft refuses the rules,
// the kernel keeps the last rules it took (logged once per cause). After
// a change, the tracked connections to a destination that is gone are cut
// (conntrack); at the first rules it applies, so are the connections left
// tracked to a destination that is none now from before it started. Ends
// with 0 on SIGTERM or SIGINT, leaving the rules to STOP.
#include <signal.h>
#include <syslog.h>
#include <time.h>

#include <set>

#include "lb_nft.h"
#include "sharedaddr.h"
#include "zr_clock.h"

namespace {

constexpr int kPollMs = 200;
constexpr int64_t kReapplyMs = 5000;

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

void pause_ms(int ms)
{
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr); // a signal ends it early
}

// Logs each text once while it lasts: again only after it went away.
class Once {
public:
    void set(const std::vector<std::string> &now, int prio, const netaddr::Invocation &inv)
    {
        std::set<std::string> next(now.begin(), now.end());
        for (const auto &t : next)
            if (seen_.count(t) == 0)
                syslog(prio, "resource %s of group %s: %s", inv.resource.c_str(), inv.group.c_str(), t.c_str());
        seen_ = std::move(next);
    }

private:
    std::set<std::string> seen_;
};

// Cuts the kernel's tracked connections to the destinations of the rules
// before that the new rules have not: the next packet of such a connection
// is a new one for the kernel, sent to a node that serves (which answers
// it with a reset) or refused, so that its client hears at once and
// connects again, instead of waiting on a node that is gone; a client
// whose new connection reuses the port of such a one is not sent there.
// This at each of the shared addresses, for the lost destination.
void cut(const netaddr::Invocation &inv, const sharedaddr::Lost &lost, const std::vector<in_addr> &shared)
{
    std::string what = std::string(lost.proto == IPPROTO_UDP ? "udp" : "tcp") + "/" + std::to_string(lost.port) +
                       ": the connections tracked to " + lost.node;
    bool ok = true;
    for (in_addr a : shared) {
        std::string why;
        if (!sharedaddr::conntrack_run(sharedaddr::conntrack_deletion(a, lost), why)) {
            netaddr::log_err(inv, what + " were not cut: " + why);
            ok = false;
        }
    }
    if (ok)
        netaddr::log_info(inv, what + " are cut");
}

void cut_lost(const netaddr::Invocation &inv, const sharedaddr::Snapshot &before, const sharedaddr::Snapshot &now)
{
    for (const auto &lost : sharedaddr::lost_destinations(before.services, now.services))
        cut(inv, lost, before.shared);
}

// At start: the connections the kernel tracks to the services at the
// shared addresses whose destination is none now (left by this program's
// earlier run, or by this node's rules before the address moved away and
// back) are cut as a lost destination's are.
void cut_stale(const netaddr::Invocation &inv, const sharedaddr::Snapshot &now)
{
    for (in_addr a : now.shared)
        for (const auto &svc : now.services) {
            std::string listing, why;
            if (!sharedaddr::conntrack_run(sharedaddr::conntrack_listing(a, svc.proto, svc.port), why, &listing)) {
                netaddr::log_err(inv, "the connections tracked before the start were not read: " + why);
                return;
            }
            for (const auto &lost : sharedaddr::stale_destinations(a, svc, sharedaddr::reply_sources(listing)))
                cut(inv, lost, {a});
        }
}

int balance(const netaddr::Invocation &inv)
{
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    netaddr::log_info(inv, "load balancer started");
    std::unique_ptr<zr::Store> store;
    sharedaddr::CachedResolver resolve;
    std::string applied, trouble;
    int64_t applied_at = 0;
    Once faults;
    sharedaddr::Snapshot before; // of the rules applied
    bool first = true;
    const std::string table = sharedaddr::table_name(inv.resource);
    while (g_stop == 0) {
        sharedaddr::Snapshot snap;
        std::string text, why;
        bool ok = sharedaddr::rules(inv, store, resolve, snap, text, why);
        if (ok) {
            faults.set(snap.faults, LOG_WARNING, inv);
            int64_t now = zr::mono_ms();
            bool due = now - applied_at >= kReapplyMs;
            if (text == applied && due && sharedaddr::nft_tables_present(table, snap.direct)) {
                applied_at = now; // in place: checked again in kReapplyMs
            } else if (text != applied || due) {
                // NAT's rules leave direct return's table alone: it goes
                // at the start and when the mode changes.
                bool other = !snap.direct && (first || before.direct);
                ok = sharedaddr::nft_apply(table, other ? text + sharedaddr::direct_removal(table) : text, why);
                if (ok && text != applied) {
                    netaddr::log_info(inv, "destinations: " + sharedaddr::describe(snap.services) +
                                               (snap.direct ? "; direct return" : ""));
                    // Direct return tracks nothing here: a connection whose
                    // node is gone is hashed to one that answers it with a reset.
                    if (!before.direct && !snap.direct)
                        cut_lost(inv, before, snap);
                    if (first && !snap.direct)
                        cut_stale(inv, snap);
                    first = false;
                    before = snap;
                }
                if (ok) {
                    applied = text;
                    applied_at = now;
                }
            }
        }
        if (!ok && why != trouble)
            netaddr::log_err(inv, why + "; the rules in the kernel stay as they are");
        else if (ok && !trouble.empty())
            netaddr::log_info(inv, "the rules are current again");
        trouble = ok ? "" : why;
        if (g_stop == 0)
            pause_ms(kPollMs);
    }
    netaddr::log_info(inv, "load balancer stopped");
    return netaddr::kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kSharedAddress, "sharedaddr_lb", balance,
                                "The load balancer");
}
