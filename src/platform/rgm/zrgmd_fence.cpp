// Self-fencing of a node whose presence lapses, and its rejoin.
#include "zrgmd_fence.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "pmf_client.h"
#include "zr_child.h"
#include "zr_clock.h"
#include "zr_paths.h"
#include "zr_props.h"
#include "zr_rgm.h"
#include "zrgmd_view.h"
#include "zrha.h"

namespace rgm {

namespace {

constexpr int kPmfCallMs = 1000;     // a call to pmfd
// The arming is made at every renewal, between two of them: a pmfd that
// does not answer must not hold the next renewal up long (the request
// still reaches it when it goes on).
constexpr int kArmCallMs = 400;
constexpr int kReleaseMs = 5000;     // lhost_release
constexpr int64_t kMaxMarginMs = 500; // killing every tag and removing the addresses takes well under it
constexpr int64_t kMaxBeatMs = 500;

bool holds(int rg) { return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED; }

// The IPv4 addresses of the host names of address resources, as last
// resolved by this zrgmd (a handful of names: bounded by the cluster's).
std::mutex names_mu;
std::map<std::string, std::vector<std::string>> names_seen;

// A host name or dotted address as IPv4 addresses (resolved while the node
// is healthy: a fencing node resolves nothing). A name is resolved again
// only when resolve says so, else when it was never resolved.
void add_addresses(const std::string &name, bool resolve, std::vector<std::string> &out)
{
    in_addr a {};
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) {
        out.push_back(name);
        return;
    }
    if (!resolve) {
        std::lock_guard<std::mutex> lock(names_mu);
        auto it = names_seen.find(name);
        if (it != names_seen.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::vector<std::string> got;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
        for (struct addrinfo *p = res; p != nullptr; p = p->ai_next) {
            char buf[INET_ADDRSTRLEN];
            auto *sin = reinterpret_cast<struct sockaddr_in *>(p->ai_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr)
                got.push_back(buf);
        }
        freeaddrinfo(res);
    }
    out.insert(out.end(), got.begin(), got.end());
    std::lock_guard<std::mutex> lock(names_mu);
    names_seen[name] = std::move(got);
}

} // namespace

int held_addresses(zr::Store &s, const std::string &node, HeldAddresses &out, bool resolve)
{
    out = HeldAddresses();
    std::vector<std::string> groups;
    if (int rc = s.objects(zr::Kind::Group, groups); rc != 0)
        return rc;
    for (const auto &g : groups) {
        int st = 0;
        if (int rc = zr::rgm_state(s, zr::Kind::Group, g, node, st); rc != 0)
            return rc;
        if (!holds(st))
            continue;
        GroupView view;
        if (int rc = load_group(s, g, node, view); rc != 0)
            return rc;
        for (const auto &r : view.resources) {
            if (!r.is_net || r.state == ZRHA_RSTATE_OFFLINE)
                continue;
            std::string list;
            bool found = false;
            if (int rc = s.value(zr::Kind::Resource, r.name, zr::Scope::Extension, "HostnameList", "", list, found);
                rc != 0)
                return rc;
            for (const auto &name : zr::split_list(list))
                add_addresses(name, resolve, out.addrs);
            // A shared address's release removes its load balancing tables
            // too, and every address as the logical hostname's does: it wins.
            std::string shared = r.basedir + "/sharedaddr_release";
            std::string release = r.basedir + "/lhost_release";
            if (access(shared.c_str(), X_OK) == 0)
                out.release = shared;
            else if (out.release.empty() && access(release.c_str(), X_OK) == 0)
                out.release = release;
        }
    }
    std::sort(out.addrs.begin(), out.addrs.end());
    out.addrs.erase(std::unique(out.addrs.begin(), out.addrs.end()), out.addrs.end());
    return 0;
}

int64_t fence_margin_ms(int64_t ttl_ms) { return std::min(kMaxMarginMs, ttl_ms / 4); }

Fence::Fence(std::string node, int64_t ttl_ms)
    : node_(std::move(node)), ttl_ms_(ttl_ms), margin_ms_(fence_margin_ms(ttl_ms))
{
}

int64_t Fence::beat_ms() const { return std::min(kMaxBeatMs, ttl_ms_ / 6); }

void Fence::renewed(int64_t sent_ms, const HeldAddresses &held)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        deadline_ = std::max(deadline_, sent_ms + ttl_ms_ - margin_ms_);
        held_ = held;
    }
    arm();
}

void Fence::lease_renewed(int64_t sent_ms)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A keep-alive sent once the deadline had passed (the store came
        // back after a time without a leader, which leases outlive) moves
        // nothing: pmfd's switch has fenced the node by then, and the
        // loop's check must see the deadline passed to fence it and rejoin.
        if (fenced_ || deadline_ == 0 || sent_ms >= deadline_ || sent_ms + ttl_ms_ - margin_ms_ <= deadline_)
            return;
        deadline_ = sent_ms + ttl_ms_ - margin_ms_;
    }
    arm();
}

void Fence::held_now(const HeldAddresses &held)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (held == held_)
            return;
        held_ = held;
        if (deadline_ == 0)
            return;
    }
    arm();
}

void Fence::arm()
{
    if (arm_once())
        fence("found the dead-man switch of pmfd fired before its renewal came back");
}

// The arming itself; whether pmfd says its switch fired (the node was
// fenced behind zrgmd's back: a renewal sent in time came back after the
// switch's deadline, and moved zrgmd's own on).
bool Fence::arm_once()
{
    std::lock_guard<std::mutex> serial(arm_mu_);
    // A fenced node's switch is disarmed (fence()): armed again once it
    // rejoined, not by a renewal or an address change that raced the fence.
    if (fenced_)
        return false;
    int64_t left;
    HeldAddresses held;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left = deadline_ - zr::mono_ms();
        held = held_;
    }
    pmf::Request req;
    req.op = pmf::Op::DeadMan;
    req.tag = pmf::kListTag;
    req.dead_man_ms = static_cast<int>(std::max<int64_t>(1, left));
    if (!held.addrs.empty() && !held.release.empty()) {
        req.argv.push_back(held.release);
        req.argv.insert(req.argv.end(), held.addrs.begin(), held.addrs.end());
    }
    pmf::Reply reply;
    std::string why;
    int rc = pmf::call(zr::pmfd_socket(), req, reply, why, kArmCallMs);
    bool failed = rc != pmf::kExitOk || reply.status != pmf::kExitOk;
    if (failed && !arm_failed_)
        syslog(LOG_WARNING, "cannot arm the dead-man switch of pmfd on node %s: %s", node_.c_str(),
               rc != pmf::kExitOk ? why.c_str() : reply.message.c_str());
    else if (!failed && arm_failed_)
        syslog(LOG_NOTICE, "the dead-man switch of pmfd on node %s is armed again", node_.c_str());
    arm_failed_ = failed;
    return !failed && reply.message == pmf::kDeadManFired;
}

bool loop_goes_round(int64_t now_ms, int64_t last_beat_ms, int64_t waits_since_ms)
{
    if (now_ms - last_beat_ms <= kLoopStallMs)
        return true;
    return waits_since_ms != 0 && now_ms - waits_since_ms <= kLockWaitMs;
}

bool renew_lease(Fence &fence, Watchdog &watchdog, int64_t sent_ms, const std::function<int(int64_t &)> &renew)
{
    if (fence.fenced())
        return false;
    int64_t ttl_left = 0;
    if (renew(ttl_left) != 0 || ttl_left <= 0)
        return false;
    fence.lease_renewed(sent_ms);
    watchdog.feed();
    return true;
}

// The node is fenced: pmfd's switch stands for nothing more until the node
// rejoins and arms it again. Disarming it also ends pmfd's saying that it
// fired, which this fence answers: had it fired just before, the arming
// after the rejoin would otherwise fence the node a second time. After
// every arming in flight (none begins once the node is fenced). When pmfd
// cannot be reached, the switch stays armed and fires: the node is fenced
// and holds nothing, and the arming after its rejoin fences it again.
void Fence::disarm()
{
    std::lock_guard<std::mutex> serial(arm_mu_);
    pmf::Request req;
    req.op = pmf::Op::DeadMan;
    req.tag = pmf::kListTag;
    req.dead_man_ms = 0;
    pmf::Reply reply;
    std::string why;
    if (pmf::call(zr::pmfd_socket(), req, reply, why, kPmfCallMs) != pmf::kExitOk)
        syslog(LOG_WARNING, "fencing node %s: cannot disarm the dead-man switch of pmfd: %s", node_.c_str(),
               why.c_str());
}

bool Fence::check(int64_t now_ms)
{
    int64_t deadline = this->deadline();
    if (!fenced_ && deadline > 0 && now_ms >= deadline)
        fence("renewed its presence in the cluster store last " +
              std::to_string(now_ms - (deadline - ttl_ms_ + margin_ms_)) + " ms ago");
    return fenced_;
}

void Fence::lapsed()
{
    if (!fenced_)
        fence("found the lease of its presence in the cluster store ended");
}

void Fence::fence(const std::string &cause)
{
    HeldAddresses held;
    {
        // Once: the loop's check, a lapse its watch saw and an arming that
        // pmfd answered after its switch fired may all come at once.
        std::lock_guard<std::mutex> lock(mu_);
        if (fenced_)
            return;
        fenced_ = true;
        ++fences_;
        held = held_;
    }
    syslog(LOG_ERR, "node %s %s: fencing itself before another node may take its groups over: every process of "
           "its groups is killed and its logical addresses are removed",
           node_.c_str(), cause.c_str());
    // First: a method that ran on would start its processes after the kill.
    if (on_fence_)
        on_fence_("node " + node_ + " fences itself");
    pmf::Request kill;
    kill.op = pmf::Op::KillAll;
    kill.tag = pmf::kListTag;
    pmf::Reply reply;
    std::string why;
    if (pmf::call(zr::pmfd_socket(), kill, reply, why, kPmfCallMs) != pmf::kExitOk)
        syslog(LOG_ERR, "fencing node %s: pmfd cannot be reached to kill every tag: %s", node_.c_str(), why.c_str());
    else
        disarm();
    if (held.addrs.empty())
        return;
    if (held.release.empty()) {
        syslog(LOG_ERR, "fencing node %s: no lhost_release to remove its logical addresses", node_.c_str());
        return;
    }
    zr::ChildSpec job;
    job.argv.push_back(held.release);
    job.argv.insert(job.argv.end(), held.addrs.begin(), held.addrs.end());
    job.timeout_ms = kReleaseMs;
    zr::ChildResult res = zr::run_child(job);
    if (res.end != zr::ChildEnd::Exited || res.code != 0)
        syslog(LOG_ERR, "fencing node %s: its logical addresses may not all be removed: %s", node_.c_str(),
               res.output.c_str());
}

int held_by_other(zr::Store &s, const std::string &group, const std::string &node, bool &other)
{
    other = false;
    std::vector<std::string> list;
    if (int e = zr::rgm_nodelist(s, group, list); e != 0)
        return e;
    for (const auto &n : list) {
        int st = 0;
        if (n == node)
            continue;
        if (int e = zr::rgm_state(s, zr::Kind::Group, group, n, st); e != 0)
            return e;
        other = other || holds(st);
    }
    return 0;
}

bool rejoin_groups(zr::Store &s, const std::string &node, std::vector<std::string> &here)
{
    here.clear();
    std::vector<std::pair<std::string, bool>> seen; // group, held by another node
    int rc = s.write([&] {
        here.clear();
        seen.clear();
        std::vector<std::string> groups;
        if (int e = s.objects(zr::Kind::Group, groups); e != 0)
            return e;
        std::string offline = std::to_string(ZRHA_RSTATUS_OFFLINE);
        for (const auto &g : groups) {
            int st = 0;
            if (int e = zr::rgm_state(s, zr::Kind::Group, g, node, st); e != 0)
                return e;
            if (!holds(st))
                continue;
            std::vector<std::string> rs;
            if (int e = s.group_resources(g, rs); e != 0)
                return e;
            for (const auto &r : rs) {
                if (int e = zr::rgm_set_state(s, zr::Kind::Resource, r, node, ZRHA_RSTATE_OFFLINE); e != 0)
                    return e;
                if (int e = s.set_value(zr::Kind::Resource, r, zr::Scope::System, "Status", node, offline); e != 0)
                    return e;
                if (int e = s.set_value(zr::Kind::Resource, r, zr::Scope::System, "Status_msg", node, ""); e != 0)
                    return e;
            }
            if (int e = zr::rgm_set_state(s, zr::Kind::Group, g, node, ZRHA_RGSTATE_OFFLINE); e != 0)
                return e;
            // Back online here only when no other node holds it.
            bool elsewhere = false;
            if (int e = held_by_other(s, g, node, elsewhere); e != 0)
                return e;
            if (!elsewhere)
                here.push_back(g);
            seen.emplace_back(g, elsewhere);
        }
        return 0;
    });
    if (rc != 0) {
        syslog(LOG_ERR, "node %s cannot record its groups offline: %s", node.c_str(), zrha_strerror(rc));
        here.clear();
        return false;
    }
    for (const auto &[g, elsewhere] : seen)
        syslog(LOG_NOTICE, "node %s rejoins: resource group %s is recorded offline here%s", node.c_str(), g.c_str(),
               elsewhere ? " (another node holds it)" : "");
    return true;
}

} // namespace rgm
