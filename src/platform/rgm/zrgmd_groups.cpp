// The resource group manager's work on whole groups: online, offline,
// restart of a resource, give over to another node; and the dispatch of a
// request to them.
#include <syslog.h>

#include <algorithm>

#include "zr_clock.h"
#include "zr_metrics.h"
#include "zr_rgm.h"
#include "zrgmd_engine.h"
#include "zrgmd_order.h"
#include "zrha.h"

namespace rgm {

namespace {

// Builds one item per resource in the order of g.resources. Callers use the numbers that
// start_order and stop_order return as indexes into g.resources, so leaving out or moving an item
// here would start or stop the wrong resource.
std::vector<OrderItem> order_items(const GroupView &g)
{
    std::vector<OrderItem> items;
    for (const auto &r : g.resources)
        items.push_back({r.name, r.is_net, r.deps});
    return items;
}

// Asked by restart, which refuses while the group is on its way up or down.
bool pending(int rg)
{
    return rg == ZRHA_RGSTATE_PENDING_ONLINE || rg == ZRHA_RGSTATE_PENDING_OFFLINE;
}

// States in which a group holds a node.
bool holds(int rg)
{
    // Everything else counts as held, also PENDING_OFFLINE and ERROR_STOP_FAILED: resources may
    // still run there, so no other node may take the group yet.
    return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED;
}

} // namespace

Result Engine::carry_out(const zr::Request &req)
{
    // The id stands in request_ only while dispatch runs. Each return of dispatch comes back
    // through here, so it is 0 again between requests.
    request_ = req.id;
    Result r = dispatch(req);
    request_ = 0;
    return r;
}

Result Engine::dispatch(const zr::Request &req)
{
    syslog(LOG_INFO, "request %lld: %s of %s%s%s", static_cast<long long>(req.id), req.tag.c_str(),
           req.group.c_str(), req.resource.empty() ? "" : " ", req.resource.c_str());
    if (req.tag == "ONLINE")
        return online(req.group);
    if (req.tag == "OFFLINE")
        return offline(req.group);
    if (req.tag == "RESTART") {
        // Only a restart that ended Done is counted; a refused or failed one leaves the count
        // alone. The count is kept under "rgm", one of the three names the metrics report restarts
        // by.
        Result res = restart(req.group, req.resource);
        if (res == Result::Done)
            record("the restarts of resource " + req.resource,
                   [&] { return zr::note_restart(s_, req.resource, node_, "rgm"); });
        return res;
    }
    if (req.tag == "GIVEOVER")
        return giveover(req.group);
    if (req.tag == "ENABLE")
        return enable(req.resource);
    if (req.tag == "DISABLE")
        return disable(req.resource);
    if (req.tag == "MONITOR")
        return monitor(req.resource);
    if (req.tag == "UNMONITOR")
        return unmonitor(req.resource);
    if (req.tag == "UPDATE")
        return update(req.resource);
    syslog(LOG_ERR, "request %lld has an unknown tag \"%s\"", static_cast<long long>(req.id), req.tag.c_str());
    return Result::Refused;
}

// Checks first, then claims the group in the store, then starts its resources. A group with
// several primaries is claimed by claim_primary, any other by the transaction below. Refused means
// that no resource was touched; Failed means that the store could not be read or that a start went
// wrong.
Result Engine::online(const std::string &group)
{
    GroupView g;
    if (!load(group, g))
        return Result::Failed;
    zr::Primaries prim;
    std::string missing;
    if (int rc = s_.read([&] {
            if (int e = zr::rgm_primaries(s_, group, prim); e != 0)
                return e;
            return zr::rgm_missing_dependency(s_, group, zr::wall_ms(), missing);
        });
        rc != 0) {
        syslog(LOG_ERR, "cannot read resource group %s: %s", group.c_str(), zrha_strerror(rc));
        return Result::Failed;
    }
    if (!missing.empty()) {
        syslog(LOG_ERR, "resource group %s not brought online on node %s: it depends on resource group %s, "
                        "which is online on no node", group.c_str(), node_.c_str(), missing.c_str());
        return Result::Refused;
    }
    auto stop_failed = [&] {
        // After a failed STOP something may still run, so a start on top of it is refused. An
        // offline that succeeds sets the group OFFLINE and opens the way again.
        if (g.state != ZRHA_RGSTATE_ERROR_STOP_FAILED)
            return false;
        syslog(LOG_ERR, "resource group %s is ERROR_STOP_FAILED on node %s: take it offline first", group.c_str(),
               node_.c_str());
        return true;
    };
    // A node that may not take a group now (its watchdog) says why.
    auto guarded = [&] {
        std::string why;
        // guard_ answers true when the node may take a group and fills in why when not. Without a
        // guard nothing is held back.
        if (!guard_ || guard_(why))
            return false;
        syslog(LOG_ERR, "resource group %s not brought online on node %s: %s", group.c_str(), node_.c_str(),
               why.c_str());
        return true;
    };
    if (prim.several) {
        // The order matters: claim_primary writes to the store, so it comes last, after the checks
        // that only look.
        if (guarded() || stop_failed() || !claim_primary(g, prim))
            return Result::Refused;
        Result res = bring_online(g);
        // Only a failed START gives the place to a spare. When just a monitor failed the resource
        // runs, so the group stays here as ONLINE_FAULTED; Aborted is passed on as it is.
        return res == Result::Failed && start_failed(g) ? give_place_back(g) : res;
    }
    if (guarded() || stop_failed())
        return Result::Refused;
    // Claimed in one compare-and-swap: PENDING_ONLINE here only while no
    // other node holds it, so that two nodes never both start it.
    std::string elsewhere;
    int rc = s_.write([&] {
        // Cleared inside the body, so that a body run again does not keep a holder it found the
        // time before.
        elsewhere.clear();
        for (const auto &n : g.nodelist) {
            int st = 0;
            // This node's own state does not count, so a group that is ONLINE_FAULTED here can be
            // brought online again here.
            if (n == node_)
                continue;
            if (int e = zr::rgm_state(s_, zr::Kind::Group, group, n, st); e != 0)
                return e;
            if (holds(st))
                elsewhere = n;
        }
        // When another node holds the group the transaction ends with 0 and writes nothing, so rc
        // alone does not tell whether the claim was made; elsewhere does.
        return elsewhere.empty() ? zr::rgm_set_state(s_, zr::Kind::Group, group, node_, ZRHA_RGSTATE_PENDING_ONLINE)
                                 : 0;
    });
    if (rc != 0 || !elsewhere.empty()) {
        syslog(LOG_ERR, "resource group %s not brought online on node %s: it is on node %s", group.c_str(),
               node_.c_str(), elsewhere.c_str());
        return Result::Refused;
    }
    note_state(g, ZRHA_RGSTATE_PENDING_ONLINE); // recorded already
    return bring_online(g);
}

// A group with several primaries: this node becomes one of them only while
// fewer than Maximum_primaries other nodes hold the group, checked and
// recorded (PENDING_ONLINE here) in one transaction, so that two nodes
// never both take the last place. The place that brings the group to its
// Desired_primaries ends a refill (zr::rgm_refill); a place here ends this
// node's give-over mark (zr::rgm_gave_over).
bool Engine::claim_primary(GroupView &g, const zr::Primaries &prim)
{
    int maximum = prim.maximum;
    std::vector<std::string> others;
    bool claimed = false;
    int rc = s_.write([&] {
        claimed = false;
        std::vector<std::string> holders;
        if (int e = zr::rgm_holders(s_, g.name, holders); e != 0)
            return e;
        others.clear();
        // A holder that is this node itself is left out, so trying again does not use up a second
        // place. With a maximum of 2 and holders A and B, a retry on B counts only A and passes,
        // while C counts both and is turned away.
        for (const auto &n : holders)
            if (n != node_)
                others.push_back(n);
        // A full group is no store error: 0 is returned with claimed still false, and the message
        // is written after the transaction.
        if (static_cast<int>(others.size()) >= maximum)
            return 0;
        claimed = true;
        // The 1 is this node. With 2 primaries desired and 1 other holder, 1 + 1 reaches 2 and the
        // refill ends; with 3 desired it stays open for the next node.
        if (static_cast<int>(others.size()) + 1 >= prim.desired)
            if (int e = zr::rgm_set_refill(s_, g.name, false); e != 0)
                return e;
        if (int e = zr::rgm_set_gave_over(s_, g.name, node_, false); e != 0)
            return e;
        return zr::rgm_set_state(s_, zr::Kind::Group, g.name, node_, ZRHA_RGSTATE_PENDING_ONLINE);
    });
    if (rc != 0) {
        syslog(LOG_ERR, "cannot record the state of resource group %s in the cluster store: %s", g.name.c_str(),
               zrha_strerror(rc));
        return false;
    }
    if (!claimed) {
        std::string list;
        for (const auto &n : others)
            list += (list.empty() ? "" : ", ") + n;
        syslog(LOG_ERR, "resource group %s not brought online on node %s: it is online on its %d primaries already "
                        "(nodes %s)", g.name.c_str(), node_.c_str(), maximum, list.c_str());
        return false;
    }
    set_state(g, ZRHA_RGSTATE_PENDING_ONLINE); // logs the change; recorded already
    return true;
}

// Expects the group to be claimed (PENDING_ONLINE) already. Goes through the resources in start
// order and sets the group's final state once at the end. If a resource b of a, b, c ends
// START_FAILED, c is not tried; if only b's monitor failed, c is started too. Both end as
// ONLINE_FAULTED and Failed.
Result Engine::bring_online(GroupView &g)
{
    bool faulted = false;
    for (size_t i : start_order(order_items(g))) {
        ResourceView &r = g.resources[i];
        // Leaves before the final set_state, so the group stays PENDING_ONLINE when the daemon is
        // stopping.
        if (stopping_())
            return Result::Aborted;
        // Resources already online are passed over, so another ONLINE after a fault starts only
        // what is missing. A disabled resource is no fault.
        if (!r.enabled || r.state == ZRHA_RSTATE_ONLINE || r.state == ZRHA_RSTATE_ONLINE_NOT_MONITORED)
            continue;
        int64_t began = zr::mono_ms();
        if (!start_resource(r)) {
            faulted = true;
            if (failed_start_ && (r.state == ZRHA_RSTATE_START_FAILED || r.state == ZRHA_RSTATE_MONITOR_FAILED))
                failed_start_(g.name, began, zr::mono_ms());
            // A resource that did not start takes down the start of those
            // after it, which may need it; one whose monitor failed runs.
            if (r.state != ZRHA_RSTATE_MONITOR_FAILED)
                break;
        }
    }
    set_state(g, faulted ? ZRHA_RGSTATE_ONLINE_FAULTED : ZRHA_RGSTATE_ONLINE);
    return faulted ? Result::Failed : Result::Done;
}

// A store that cannot be read answers false; restart then reports a plain failure and does not
// give the place back.
bool Engine::several(const std::string &group)
{
    zr::Primaries prim;
    return s_.read([&] { return zr::rgm_primaries(s_, group, prim); }) == 0 && prim.several;
}

// Looks at the resource states held in g, so it needs the same view that bring_online worked on.
bool Engine::start_failed(const GroupView &g) const
{
    return std::any_of(g.resources.begin(), g.resources.end(),
                       [](const ResourceView &r) { return r.state == ZRHA_RSTATE_START_FAILED; });
}

// A primary of a group with several primaries whose START failed takes the
// group offline here, and marks this node (no spare of the group until the
// operator says so) and the group (a refill: the first spare that is up
// takes the place).
Result Engine::give_place_back(GroupView &g)
{
    syslog(LOG_NOTICE, "resource group %s did not start on node %s: it gives its place to a spare node",
           g.name.c_str(), node_.c_str());
    // Comes before the refill mark, because this node counts as a holder until the group is
    // offline here. offline loads a view of its own, so g does not follow the change.
    offline(g.name);
    record("the failed start of resource group " + g.name, [&] {
        if (int rc = zr::rgm_set_start_failed(s_, g.name, node_, true); rc != 0)
            return rc;
        return zr::rgm_set_refill(s_, g.name, true);
    });
    return Result::Failed;
}

// Stops what is not yet OFFLINE, in stop order. Done means that the whole group is down; move_to
// relies on that before it asks another node.
Result Engine::offline(const std::string &group)
{
    GroupView g;
    if (!load(group, g))
        return Result::Failed;
    if (g.state == ZRHA_RGSTATE_OFFLINE || g.state == ZRHA_RGSTATE_UNMANAGED) {
        // The group's state alone is not trusted: if it says OFFLINE but one resource does not,
        // the stop below still runs.
        bool any = false;
        for (const auto &r : g.resources)
            any = any || r.state != ZRHA_RSTATE_OFFLINE;
        if (!any)
            return Result::Done;
    }
    set_state(g, ZRHA_RGSTATE_PENDING_OFFLINE);
    bool failed = false;
    for (size_t i : stop_order(order_items(g))) {
        ResourceView &r = g.resources[i];
        if (stopping_())
            return Result::Aborted;
        // Unlike a start, a failed stop does not end the loop: the remaining resources are still
        // stopped, and the failure shows in the group's state.
        if (r.state != ZRHA_RSTATE_OFFLINE && !stop_resource(r))
            failed = true;
    }
    set_state(g, failed ? ZRHA_RGSTATE_ERROR_STOP_FAILED : ZRHA_RGSTATE_OFFLINE);
    return failed ? Result::Failed : Result::Done;
}

// Runs STOP and START of one resource while the rest of the group stays as it is. The group's
// state changes only when one of the two fails.
Result Engine::restart(const std::string &group, const std::string &resource)
{
    ResourceView r;
    GroupView g;
    if (!load_r(resource, r, g))
        return Result::Failed;
    if (r.group != group || pending(g.state) ||
        (r.state != ZRHA_RSTATE_ONLINE && r.state != ZRHA_RSTATE_ONLINE_NOT_MONITORED)) {
        syslog(LOG_ERR, "resource %s not restarted: it is not online on node %s", resource.c_str(), node_.c_str());
        return Result::Refused;
    }
    // Kept so that a resource that was ONLINE_NOT_MONITORED comes back as that and not as ONLINE.
    int was = r.state;
    set_state(r, ZRHA_RSTATE_STOPPING);
    // A resource without a STOP method goes straight to its start. If STOP fails, START is not
    // run, as the old instance may still be there.
    if (r.has("STOP") && !run(r, "STOP")) {
        set_state(r, ZRHA_RSTATE_STOP_FAILED);
        set_state(g, ZRHA_RGSTATE_ONLINE_FAULTED);
        return Result::Failed;
    }
    set_state(r, ZRHA_RSTATE_STARTING);
    if (!run_start(r)) {
        set_state(r, ZRHA_RSTATE_START_FAILED);
        set_state(g, ZRHA_RGSTATE_ONLINE_FAULTED);
        return several(group) ? give_place_back(g) : Result::Failed;
    }
    set_state(r, was);
    syslog(LOG_NOTICE, "resource %s restarted on node %s", resource.c_str(), node_.c_str());
    return Result::Done;
}

// Picks the target while the group is still online here, so a group with nowhere to go is refused
// without an interruption.
Result Engine::giveover(const std::string &group)
{
    std::string target;
    zr::Primaries prim;
    int rc = s_.read([&] {
        if (int e = zr::rgm_primaries(s_, group, prim); e != 0)
            return e;
        return zr::rgm_target(s_, group, node_, zr::wall_ms(), target);
    });
    if (rc != 0 || target.empty()) {
        syslog(LOG_ERR, "resource group %s cannot move from node %s: no other node of its Nodelist is up%s",
               group.c_str(), node_.c_str(), prim.several ? " and without it" : "");
        return Result::Refused;
    }
    // Before it goes offline here: no refill takes it back here meanwhile.
    if (prim.several)
        record("the give-over of resource group " + group,
               [&] { return zr::rgm_set_gave_over(s_, group, node_, true); });
    return move_to(group, target);
}

// Offline here comes first and must end Done; otherwise the target could start the group while
// parts of it still run on this node.
Result Engine::move_to(const std::string &group, const std::string &target)
{
    syslog(LOG_NOTICE, "resource group %s moves from node %s to node %s", group.c_str(), node_.c_str(),
           target.c_str());
    Result off = offline(group);
    if (off != Result::Done) {
        syslog(LOG_ERR, "resource group %s stays on node %s: it did not go offline", group.c_str(), node_.c_str());
        return off;
    }
    int64_t id = 0;
    // Only leaves a request for the target. Done therefore means asked, not online there; if
    // asking fails, the group is already offline here and stays so.
    if (int e = zr::rgm_ask(s_, target, "ONLINE", group, "", id); e != 0) {
        syslog(LOG_ERR, "cannot ask node %s to bring resource group %s online: %s", target.c_str(), group.c_str(),
               zrha_strerror(e));
        return Result::Failed;
    }
    return Result::Done;
}

} // namespace rgm
