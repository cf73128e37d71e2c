// zrctl online, offline, switch, enable, disable, monitor, unmonitor: each a
// request to the zrgmd of the node concerned, waited for.
#include "zrctl_rgm.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "zr_paths.h"
#include "zr_props.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace zrctl {

namespace {

// A group counts as held in whatever state is neither OFFLINE nor UNMANAGED, so a faulted or half
// started group still occupies its node. places() builds its list on this, and the offline and
// switch commands therefore stop such a group too.
bool holds(int rg) { return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED; }

// A code outside the table is printed as its number: with three names, 2 gives the last name, 3
// gives "3" and -1 gives "-1". The sign is tested before the cast to size_t, which would turn -1
// into a huge index.
std::string name_of(const std::vector<std::string> &names, int code)
{
    return code >= 0 && static_cast<size_t>(code) < names.size() ? names[static_cast<size_t>(code)]
                                                                 : std::to_string(code);
}

// One node with the group's state on it as places() read it. It is a snapshot: it does not follow
// the requests made later, which is why take_offline and report_online read the state again after
// waiting.
struct Place {
    std::string node;
    int state = ZRHA_RGSTATE_OFFLINE;
};

// The group's Nodelist and the nodes it holds.
int places(zr::Store &s, const std::string &group, std::vector<std::string> &list, std::vector<Place> &held)
{
    held.clear();
    return s.read([&] {
        zr::Object obj;
        // The group is looked up first so that an unknown name comes back as an error code, which
        // the callers hand to group_problem for its wording.
        if (int rc = s.object(zr::Kind::Group, group, obj); rc != 0)
            return rc;
        if (int rc = zr::rgm_nodelist(s, group, list); rc != 0)
            return rc;
        // held keeps the order of the Nodelist, so held[0] is the earliest node in it that has the
        // group.
        for (const auto &n : list) {
            Place p{n, 0};
            if (int rc = zr::rgm_state(s, zr::Kind::Group, group, n, p.state); rc != 0)
                return rc;
            if (holds(p.state))
                held.push_back(p);
        }
        return 0;
    });
}

bool node_up(zr::Store &s, const std::string &node)
{
    // Starts as false and the result of the read is not looked at, so a read that fails before it
    // sets the answer counts as a node that is not up.
    bool up = false;
    s.read([&] { return zr::rgm_up(s, node, zr::wall_ms(), up); });
    return up;
}

// The resources of the group not in a good state on node, for messages.
std::string troubles(zr::Store &s, const std::string &group, const std::string &node)
{
    std::string out;
    s.read([&] {
        out.clear(); // a busy store runs the read again
        std::vector<std::string> rs;
        if (int rc = s.group_resources(group, rs); rc != 0)
            return rc;
        for (const auto &r : rs) {
            int st = 0;
            if (int rc = zr::rgm_state(s, zr::Kind::Resource, r, node, st); rc != 0)
                return rc;
            if (st == ZRHA_RSTATE_START_FAILED || st == ZRHA_RSTATE_STOP_FAILED || st == ZRHA_RSTATE_MONITOR_FAILED)
                out += (out.empty() ? "" : ", ") + r + " " + name_of(zr::r_state_names(), st);
        }
        return 0;
    });
    // The colon is part of the result, so callers append it straight after the node's name: two
    // failed resources give ": r1 STATE, r2 STATE", none gives nothing.
    return out.empty() ? "" : ": " + out;
}

// Whether node's zrgmd still runs on this machine (its lock file names a
// live zrgmd), though its presence lapsed.
bool zrgmd_runs_here(const std::string &node)
{
    // Stays 0 when the lock file is missing or does not begin with a number, which the next test
    // takes as not running.
    int pid = 0;
    std::ifstream(zr::rgm_lock(node)) >> pid;
    // Signal 0 delivers nothing and only tests that the process can be signalled. Zero and
    // negative values are turned away first because kill() takes them for process groups.
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    // A live process with this number is not proof enough: the number may have been given to
    // another program after zrgmd ended, so the process name is compared as well.
    std::string comm;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
    return comm == "zrgmd";
}

// Records the request for node, waits for it and says what became of it
// when it did not succeed. Returns the request's final state.
zr::RequestState ask(zr::Store &s, const std::string &node, const std::string &tag, const std::string &group,
                     const std::string &resource)
{
    // Tested before the request is made, so that none is recorded for a node where nothing would
    // take it up.
    if (!node_up(s, node)) {
        complain(kExitRefused, "no resource group manager runs on node " + node + " (zrctl node start starts it there)");
        return zr::RequestState::NoRgm;
    }
    // The node was up a moment ago, so NoRgm from here on means its presence lapsed during the
    // wait. Refused and both kinds of NoRgm are explained here, and callers need not say them
    // again. Failed is returned without a message, because the callers can describe it better from
    // the state of the group and its resources.
    zr::RequestState state = ask_and_wait(s, node, tag, group, resource);
    if (state == zr::RequestState::NoRgm && zrgmd_runs_here(node))
        complain(kExitRefused, "the resource group manager of node " + node +
                                   " runs but no longer renews its presence in the cluster store (the system log "
                                   "says why)");
    else if (state == zr::RequestState::NoRgm)
        complain(kExitRefused, "the resource group manager of node " + node + " went down");
    else if (state == zr::RequestState::Refused)
        complain(kExitRefused, "node " + node + " refused " + tag + " of " + (resource.empty() ? group : resource) +
                                   " (the system log says why)");
    return state;
}

// With progress shown, what the failed methods logged last (stderr).
int tell_what_failed(zr::Store &s, const std::string &group, const std::string &node)
{
    if (ask_options().progress)
        fputs(failed_methods_said(s, group, node).c_str(), stderr);
    // The status is the same with or without progress, so a caller can end with this call right
    // after its own complaint.
    return kExitRefused;
}

// Whether the group's START failed on node and the node gave its place to
// a spare (a group with several primaries).
bool gave_place(zr::Store &s, const std::string &group, const std::string &node)
{
    bool failed = false;
    int st = 0;
    s.read([&] {
        if (int rc = zr::rgm_start_failed(s, group, node, failed); rc != 0)
            return rc;
        return zr::rgm_state(s, zr::Kind::Group, group, node, st);
    });
    // Both are needed. The mark alone does not say that the place was given up: a group that is
    // still faulted on the node goes on holding it.
    return failed && st == ZRHA_RGSTATE_OFFLINE;
}

// Prints where the group is on node after an online; the exit status.
int report_online(zr::Store &s, const std::string &group, const std::string &node, zr::RequestState state)
{
    // ask() has explained NoRgm and Refused already, so a second message about the group's state
    // would only repeat or blur the cause.
    if (state == zr::RequestState::NoRgm || state == zr::RequestState::Refused ||
        state == zr::RequestState::Cancelled)
        return kExitRefused;
    int st = 0;
    // Read after the wait, because the request's outcome and the group's present state are
    // separate facts: a request can be Done while a later one has already changed the state.
    s.read([&] { return zr::rgm_state(s, zr::Kind::Group, group, node, st); });
    if (state == zr::RequestState::Done && st == ZRHA_RGSTATE_ONLINE) {
        printf("resource group %s is online on node %s\n", group.c_str(), node.c_str());
        return kExitOk;
    }
    if (state == zr::RequestState::Done) { // online, and a later request moved it on since
        printf("resource group %s came online on node %s (it is %s now)\n", group.c_str(), node.c_str(),
               name_of(zr::rg_state_names(), st).c_str());
        return kExitOk;
    }
    // Here the group is plain OFFLINE on the node, and naming that state would hide that a START
    // was tried and failed.
    if (gave_place(s, group, node))
        complain(kExitRefused, "resource group " + group + " did not start on node " + node +
                                   ": it gave its place to a spare node (the system log says why)");
    else
        complain(kExitRefused, "resource group " + group + " is " + name_of(zr::rg_state_names(), st) + " on node " +
                                   node + troubles(s, group, node) + " (the system log says why)");
    return tell_what_failed(s, group, node);
}

// Asks one node at a time and waits for each. The first failure ends the loop, so the nodes after
// it are not asked and keep the group. The switch commands rely on kExitOk from here before they
// bring the group online elsewhere. An empty list succeeds without a request.
int take_offline(zr::Store &s, const std::string &group, const std::vector<Place> &held)
{
    for (const auto &p : held) {
        zr::RequestState state = ask(s, p.node, "OFFLINE", group, "");
        if (state == zr::RequestState::NoRgm || state == zr::RequestState::Refused ||
            state == zr::RequestState::Cancelled)
            return kExitRefused;
        int st = 0;
        // The Place holds the state from before the request, so it is read again to tell a
        // finished offline from one that a later request has overtaken.
        s.read([&] { return zr::rgm_state(s, zr::Kind::Group, group, p.node, st); });
        if (state == zr::RequestState::Done && st != ZRHA_RGSTATE_OFFLINE) { // a later request moved it on since
            printf("resource group %s went offline on node %s (it is %s now)\n", group.c_str(), p.node.c_str(),
                   name_of(zr::rg_state_names(), st).c_str());
            continue;
        }
        if (state != zr::RequestState::Done || st != ZRHA_RGSTATE_OFFLINE) {
            complain(kExitRefused, "resource group " + group + " is " + name_of(zr::rg_state_names(), st) +
                                       " on node " + p.node + troubles(s, group, p.node) + " (the system log says why)");
            return tell_what_failed(s, group, p.node);
        }
    }
    return kExitOk;
}

// A change that is stored, but that node did not take (what stopped it is said before).
int not_applied(const std::string &resource, const std::string &node)
{
    // The exit status differs from kExitRefused so that a script can tell a change that is in the
    // store but not in effect from one that was never made.
    return complain(kExitNotApplied,
                    "the change of resource " + resource + " is stored but not applied on node " + node);
}

// Turns an error code from reading the group into the message and the exit status, so callers can
// return its result directly.
int group_problem(int rc, const std::string &group, zr::Store &s)
{
    return complain(kExitRefused, object_problem(rc, zr::Kind::Group, group, s));
}

// The operator chose where the group is: no refill of a lost primary, and
// the nodes named are spares again though a START failed there or the
// group was given over from there.
int forget_losses(zr::Store &s, const std::string &group, const std::vector<std::string> &nodes)
{
    int rc = s.write([&] {
        zr::Primaries prim;
        // For a failover group e is 0 here, so the function ends as a success with nothing
        // written. That lets offline_group call it for either kind of group.
        if (int e = zr::rgm_primaries(s, group, prim); e != 0 || !prim.several)
            return e; // a failover group has neither mark
        // Turned off before the marks are cleared: a node that becomes a spare again must not be
        // picked to refill the place the operator is about to free.
        if (int e = zr::rgm_set_refill(s, group, false); e != 0)
            return e;
        for (const auto &n : nodes) {
            if (int e = zr::rgm_set_start_failed(s, group, n, false); e != 0)
                return e;
            if (int e = zr::rgm_set_gave_over(s, group, n, false); e != 0)
                return e;
        }
        return 0;
    });
    if (rc != 0)
        return complain(kExitRefused, "cannot record in the cluster store that resource group " + group +
                                          " is where the operator put it: " + zrha_strerror(rc));
    return kExitOk;
}

} // namespace

namespace {

// How deep RG_dependencies are followed (a chain longer than this is taken
// for a circle).
constexpr size_t kMaxDependencyDepth = 8;

// An empty list gives an empty string; {"n1", "n2"} gives "n1, n2".
std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A failover group: on the node it is faulted or half way on, else on the
// first node of its Nodelist whose zrgmd runs.
int online_one(zr::Store &s, const std::string &group, const std::vector<std::string> &list,
               const std::vector<Place> &held)
{
    std::string node;
    // A node that already holds the group is preferred to a better placed one in the Nodelist,
    // since starting a failover group elsewhere would put it on two nodes.
    if (!held.empty()) {
        if (held[0].state == ZRHA_RGSTATE_ONLINE) {
            printf("resource group %s is online on node %s already\n", group.c_str(), held[0].node.c_str());
            return kExitOk;
        }
        node = held[0].node; // faulted or half way there: that node tries again
    }
    // The empty test in the condition does two things: it skips the search when a holding node was
    // chosen above, and it stops at the first node that is up. A holding node is not tested here;
    // ask() does that.
    for (size_t i = 0; i < list.size() && node.empty(); ++i)
        if (node_up(s, list[i]))
            node = list[i];
    if (node.empty())
        return complain(kExitRefused, "no node of resource group " + group +
                                          " runs a resource group manager (zrctl node start starts one)");
    return report_online(s, group, node, ask(s, node, "ONLINE", group, ""));
}

// A group with several primaries: again on each node it is faulted or half
// way on, and on the first spare nodes of its Nodelist whose zrgmd runs
// until it is on Desired_primaries nodes.
int online_several(zr::Store &s, const std::string &group, const std::vector<std::string> &list,
                   const std::vector<Place> &held, const zr::Primaries &prim)
{
    // Example: desired 3, Nodelist n1, n2, n3, with n1 ONLINE and n2 faulted. online becomes {n1}
    // and asked {n2}, two places are taken, and the loop adds n3 if it is a spare. Then n2 and n3
    // are asked in turn.
    std::vector<std::string> asked, online;
    for (const auto &p : held)
        (p.state == ZRHA_RGSTATE_ONLINE ? online : asked).push_back(p.node);
    // Faulted and half way nodes count as taken because they are tried again below. Counting only
    // the ONLINE ones would bring in more spares than Desired_primaries allows.
    size_t places_taken = held.size();
    for (size_t i = 0; i < list.size() && places_taken < static_cast<size_t>(prim.desired); ++i) {
        // Set anew for each node, so that a failed read does not carry over the answer for the
        // node before.
        bool spare = false;
        s.read([&] { return zr::rgm_spare(s, group, list[i], zr::wall_ms(), spare); });
        if (spare) {
            asked.push_back(list[i]);
            ++places_taken;
        }
    }
    // With nothing to ask but too few nodes online this is not the end: the code goes on to the
    // messages below, which say why no further node could be used.
    if (asked.empty() && online.size() >= static_cast<size_t>(prim.desired)) {
        printf("resource group %s is online on nodes %s already\n", group.c_str(), joined(online).c_str());
        return kExitOk;
    }
    int status = kExitOk;
    // A failure on one node does not keep the others from being asked; it is only remembered in
    // the exit status.
    for (const auto &n : asked)
        if (report_online(s, group, n, ask(s, n, "ONLINE", group, "")) != kExitOk)
            status = kExitRefused;
    // This counts the asked nodes as reached, which holds only if every one of them succeeded. The
    // two messages below therefore test status first.
    size_t reached = online.size() + asked.size();
    std::vector<std::string> failed;
    s.read([&] {
        // The read may be run again when the store is busy, and names from the first run would be
        // listed twice.
        failed.clear();
        for (const auto &n : list) {
            bool f = false;
            if (int rc = zr::rgm_start_failed(s, group, n, f); rc != 0)
                return rc;
            if (f)
                failed.push_back(n);
        }
        return 0;
    });
    // A START failure is given as the cause before a missing manager, because its remedy differs:
    // forget_losses clears the marks when the operator names the nodes. With 2 of 3 primaries
    // reached and a mark on n3, the message names n3 as no spare until zrctl offline or zrctl
    // switch names it.
    if (status == kExitOk && reached < static_cast<size_t>(prim.desired) && !failed.empty())
        return complain(kExitRefused, "resource group " + group + " is online on " + std::to_string(reached) +
                                          " of its " + std::to_string(prim.desired) +
                                          " desired primaries: its START failed on " +
                                          (failed.size() > 1 ? "nodes " + joined(failed) + " (no spares"
                                                             : "node " + failed[0] + " (no spare") +
                                          " until zrctl offline or zrctl switch names " +
                                          (failed.size() > 1 ? "them)" : "it)"));
    // Reached when no node carries a START failure mark, so the shortage is put down to nodes
    // without a running manager.
    if (status == kExitOk && reached < static_cast<size_t>(prim.desired))
        return complain(kExitRefused, "resource group " + group + " is online on " + std::to_string(reached) +
                                          " of its " + std::to_string(prim.desired) +
                                          " desired primaries: no other node of its Nodelist runs a resource "
                                          "group manager (zrctl node start starts one)");
    return status;
}

// Whether the group is ONLINE on a node that is up.
bool online_somewhere(zr::Store &s, const std::string &group)
{
    std::string missing;
    bool online = false;
    s.read([&] {
        std::vector<std::string> list;
        if (int rc = zr::rgm_nodelist(s, group, list); rc != 0)
            return rc;
        for (const auto &n : list) {
            int st = 0;
            // Starts as true, so a node whose presence cannot be read is not counted.
            bool down = true;
            if (int rc = zr::rgm_state(s, zr::Kind::Group, group, n, st); rc != 0)
                return rc;
            // The stored state alone is not enough: a node that went down can still have ONLINE
            // recorded for the group, and a group that depends on it would be started without it.
            if (st == ZRHA_RGSTATE_ONLINE && zr::rgm_down(s, n, zr::wall_ms(), down) == 0 && !down)
                online = true;
        }
        return 0;
    });
    return online;
}

// Brings the group online after the groups of its RG_dependencies; path
// holds the groups that wait for this one.
int online_group(zr::Store &s, const std::string &group, std::vector<std::string> path)
{
    std::vector<std::string> list, deps;
    std::vector<Place> held;
    if (int rc = places(s, group, list, held); rc != 0)
        return group_problem(rc, group, s);
    zr::Primaries prim;
    if (int rc = s.read([&] {
            if (int e = zr::rgm_primaries(s, group, prim); e != 0)
                return e;
            return zr::rgm_dependencies(s, group, deps);
        });
        rc != 0)
        return group_problem(rc, group, s);
    // Added before the dependencies are looked at, so that a group naming itself is caught as
    // well. path is a copy for each call, so two branches that share a dependency do not look like
    // a circle: if a needs b and c, and both need d, c's path is {a, c} when it comes to d.
    path.push_back(group);
    for (const auto &d : deps) {
        // path includes the present group. The first group has a path of 1 and the ninth a path of
        // 9, which is over the limit of 8, so a dependency named by the ninth is refused even when
        // no name repeats. This bounds the recursion.
        if (std::find(path.begin(), path.end(), d) != path.end() || path.size() > kMaxDependencyDepth)
            return complain(kExitRefused, "resource group " + group + " is not brought online: its RG_dependencies "
                                              "go round in a circle (" + joined(path) + ", " + d + ")");
        zr::Object obj;
        // A dependency that cannot be read from the store as a group is passed over, as is one
        // that is already online on a node that is up; neither holds this group back.
        if (s.read([&] { return s.object(zr::Kind::Group, d, obj); }) != 0 || online_somewhere(s, d))
            continue;
        // The call has printed its own reason by now; this adds which group was held up by it, so
        // a long chain gives one line for each level.
        if (online_group(s, d, path) != kExitOk)
            return complain(kExitRefused, "resource group " + group + " is not brought online: it depends on "
                                              "resource group " + d + ", which did not come online");
    }
    return prim.several ? online_several(s, group, list, held, prim) : online_one(s, group, list, held);
}

// The groups held on some node that name group in their RG_dependencies,
// with the first node each is held on.
std::vector<std::pair<std::string, std::string>> dependents_held(zr::Store &s, const std::string &group)
{
    std::vector<std::pair<std::string, std::string>> out;
    s.read([&] {
        std::vector<std::string> all;
        if (int rc = s.objects(zr::Kind::Group, all); rc != 0)
            return rc;
        for (const auto &g : all) {
            std::vector<std::string> deps, holders;
            if (int rc = zr::rgm_dependencies(s, g, deps); rc != 0)
                return rc;
            // Only groups that name this one directly are found. A group further along the chain
            // is not listed on its own account.
            if (std::find(deps.begin(), deps.end(), group) == deps.end())
                continue;
            if (int rc = zr::rgm_holders(s, g, holders); rc != 0)
                return rc;
            if (!holders.empty())
                out.emplace_back(g, holders[0]);
        }
        return 0;
    });
    return out;
}

} // namespace

int online_cmd(const Args &given)
{
    // The flags are taken out first, so that the count below sees only names.
    Args args = take_ask_flags(given);
    if (args.size() != 1)
        return complain(kExitUsage, "usage: zrctl online GROUP");
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    // The empty path makes this group the start of the chain that circles are looked for in.
    return online_group(*s, args[0], {});
}

// An empty node means every node that holds the group. The Nodelist and the dependents are checked
// before anything is written or asked, so a refusal there leaves the group as it was. A caller
// that passes false for keep_dependencies skips the check on dependents.
int offline_group(zr::Store &s, const std::string &group, const std::string &node, bool keep_dependencies)
{
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int rc = places(s, group, list, held); rc != 0)
        return group_problem(rc, group, s);
    if (!node.empty()) {
        if (std::find(list.begin(), list.end(), node) == list.end())
            return complain(kExitRefused, "node " + node + " is not in the Nodelist of resource group " + group);
        // Example: held on n1 and n2 with n1 named, there has 1 entry against 2 in held, so the
        // check on dependents is dropped. Held on n1 alone, 1 equals 1 and the check stays.
        std::vector<Place> there;
        for (const auto &p : held)
            if (p.node == node)
                there.push_back(p);
        // The group stays held elsewhere: nothing that depends on it is left without it.
        keep_dependencies = keep_dependencies && there.size() == held.size();
        // Empty when the named node does not hold the group. Then no request is made and the
        // command still succeeds, since the group is offline there already.
        held = there;
    }
    if (keep_dependencies && !held.empty()) {
        auto deps = dependents_held(s, group);
        if (!deps.empty())
            return complain(kExitRefused, "resource group " + group + " is not taken offline: resource group " +
                                              deps[0].first + " depends on it and is online on node " +
                                              deps[0].second + " (take it offline first)");
    }
    // First, so that no spare refills a place the operator frees.
    if (int rc = forget_losses(s, group, node.empty() ? list : std::vector<std::string>{node}); rc != 0)
        return rc;
    // A failure here leaves the marks cleared and no refill wanted; the operator's choice stands
    // though the group is still held somewhere.
    if (int rc = take_offline(s, group, held); rc != 0)
        return rc;
    if (node.empty())
        printf("resource group %s is offline\n", group.c_str());
    else
        printf("resource group %s is offline on node %s\n", group.c_str(), node.c_str());
    return kExitOk;
}

int offline_cmd(const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() != 1 && args.size() != 2)
        return complain(kExitUsage, "usage: zrctl offline GROUP [NODE]");
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    // The check on dependents is on for the command: a group that others still need is refused.
    return offline_group(*s, args[0], args.size() == 2 ? args[1] : "", true);
}

namespace {

// A group with several primaries: exactly these nodes become its primaries,
// within Maximum_primaries: offline on the others first (their places
// free), then online on each named node where it is not ONLINE.
int switch_several(zr::Store &s, const std::string &group, const std::vector<std::string> &nodes,
                   const std::vector<Place> &held, const zr::Primaries &prim)
{
    // Checked before anything moves: naming three nodes with a maximum of 2 must not first stop
    // the group somewhere and then find no room.
    if (nodes.size() > static_cast<size_t>(prim.maximum))
        return complain(kExitRefused, "resource group " + group + " has at most " + std::to_string(prim.maximum) +
                                          " primaries (Maximum_primaries): " + std::to_string(nodes.size()) +
                                          " nodes are named");
    auto named = [&](const std::string &n) { return std::find(nodes.begin(), nodes.end(), n) != nodes.end(); };
    // Example: held on n1 (ONLINE), n2 (faulted) and n3 (ONLINE), with n2, n3 and n4 named. off
    // becomes {n1}, online {n3} and on {n2, n4}. A named node in a bad state is not taken offline;
    // it is asked to go online again.
    std::vector<Place> off;
    std::vector<std::string> on, online;
    for (const auto &p : held)
        if (!named(p.node))
            off.push_back(p);
        else if (p.state == ZRHA_RGSTATE_ONLINE)
            online.push_back(p.node);
    for (const auto &n : nodes)
        if (std::find(online.begin(), online.end(), n) == online.end())
            on.push_back(n);
    if (off.empty() && on.empty()) {
        printf("resource group %s is online on node%s %s already\n", group.c_str(), online.size() > 1 ? "s" : "",
               joined(online).c_str());
        // Nothing has to move, but the marks are cleared all the same, because naming the nodes is
        // the operator's choice even when the group is already there.
        return forget_losses(s, group, nodes);
    }
    // All the new nodes are tested before any old one is stopped, so one without a manager leaves
    // the group running where it was.
    for (const auto &n : on)
        if (!node_up(s, n))
            return complain(kExitRefused, "no resource group manager runs on node " + n +
                                              " (zrctl node start starts it there)");
    if (int rc = forget_losses(s, group, nodes); rc != 0) // first: no refill of a place freed here
        return rc;
    // Online must wait for this to succeed. With a maximum of 2, going from n1, n2 to n3, n4
    // without freeing the old places would need four.
    if (int rc = take_offline(s, group, off); rc != 0)
        return rc;
    for (const auto &p : off)
        printf("resource group %s is offline on node %s\n", group.c_str(), p.node.c_str());
    int status = kExitOk;
    // Each node is tried even after a failure, to get as many of the named primaries as possible;
    // one failure is enough for kExitRefused.
    for (const auto &n : on)
        if (report_online(s, group, n, ask(s, n, "ONLINE", group, "")) != kExitOk)
            status = kExitRefused;
    return status;
}

} // namespace

// The usage shows one node, but more are accepted for a group with several primaries. The names
// are checked against the Nodelist and for repeats before the kind of group is looked at, so both
// paths get a list of distinct, known nodes.
int switch_cmd(const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() < 2)
        return complain(kExitUsage, "usage: zrctl switch GROUP NODE");
    const std::string &group = args[0], &node = args[1];
    std::vector<std::string> nodes(args.begin() + 1, args.end());
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int rc = places(*s, group, list, held); rc != 0)
        return group_problem(rc, group, *s);
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (std::find(list.begin(), list.end(), nodes[i]) == list.end())
            return complain(kExitRefused, "node " + nodes[i] + " is not in the Nodelist of resource group " + group);
        // Only the names before this one are searched, so the second mention is the one caught:
        // for n1 n2 n1, the search at i = 2 finds n1 among the first two. A repeat would count
        // twice against Maximum_primaries and be asked twice.
        if (std::find(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(i), nodes[i]) !=
            nodes.begin() + static_cast<std::ptrdiff_t>(i))
            return complain(kExitUsage, "node " + nodes[i] + " is named twice");
    }
    zr::Primaries prim;
    if (int rc = s->read([&] { return zr::rgm_primaries(*s, group, prim); }); rc != 0)
        return group_problem(rc, group, *s);
    if (prim.several)
        return switch_several(*s, group, nodes, held, prim);
    if (nodes.size() > 1)
        return complain(kExitRefused, "resource group " + group + " is a failover group, online on one node: "
                                          "zrctl switch " + group + " NODE names one");
    // The size is tested too: a group that is ONLINE here but also held on another node, say
    // faulted, still has to be taken offline there.
    if (held.size() == 1 && held[0].node == node && held[0].state == ZRHA_RGSTATE_ONLINE) {
        printf("resource group %s is online on node %s already\n", group.c_str(), node.c_str());
        return kExitOk;
    }
    // Tested before the group is stopped elsewhere; otherwise it could be taken offline with no
    // manager on the target to start it.
    if (!node_up(*s, node))
        return complain(kExitRefused, "no resource group manager runs on node " + node +
                                          " (zrctl node start starts it there)");
    std::vector<Place> elsewhere;
    for (const auto &p : held)
        if (p.node != node)
            elsewhere.push_back(p);
    // A failover group must not be on two nodes, so if one node fails to let it go, the target is
    // not asked at all.
    if (int rc = take_offline(*s, group, elsewhere); rc != 0)
        return rc;
    return report_online(*s, group, node, ask(*s, node, "ONLINE", group, ""));
}

// Stores the switch first and then asks each node that holds the group to act on it. The order
// matters: if a node fails, the setting is kept and the status is kExitNotApplied. cmd must be
// enable, disable, monitor or unmonitor, as other words would be treated like unmonitor.
int switch_prop_cmd(const std::string &cmd, const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() != 1)
        return complain(kExitUsage, "usage: zrctl " + cmd + " RESOURCE");
    const std::string &r = args[0];
    // The command gives both the property and its value: disable sets On_off_switch to DISABLED,
    // monitor sets Monitored_switch to ENABLED.
    bool on = cmd == "enable" || cmd == "monitor";
    std::string prop = cmd == "enable" || cmd == "disable" ? "On_off_switch" : "Monitored_switch";
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    zr::Object obj;
    std::string why;
    int rc = s->write([&] {
        if (int e = s->object(zr::Kind::Resource, r, obj); e != 0) {
            why = object_problem(e, zr::Kind::Resource, r, *s);
            return e;
        }
        zr::TypeDef def;
        if (int e = s->type_def(obj.type, def, false); e != 0)
            return e;
        Setting set;
        set.name = prop;
        set.text = on ? "ENABLED" : "DISABLED";
        return apply_settings(*s, zr::Kind::Resource, r, &def, {set}, why);
    });
    // why is filled where there is something to say about the resource or the setting; for other
    // errors, such as a type that cannot be read, the code's own text is used.
    if (rc != 0)
        return complain(kExitRefused, why.empty() ? std::string(zrha_strerror(rc)) : why);
    // When no node holds the group the loop below does nothing, and storing the setting was the
    // whole job.
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int e = places(*s, obj.group, list, held); e != 0)
        return group_problem(e, obj.group, *s);
    std::string tag = cmd;
    // The request's tag is the command in capitals, such as ENABLE. The cast to unsigned char is
    // needed because toupper() is undefined for negative values other than EOF.
    for (auto &c : tag)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Every node that holds the group is asked, though one of them failed.
    int status = kExitOk;
    for (const auto &p : held) {
        zr::RequestState state = ask(*s, p.node, tag, obj.group, r);
        if (state == zr::RequestState::Done)
            continue;
        // ask() leaves Failed unexplained, so it is put into words here. In each case that is not
        // Done, not_applied then adds that the setting itself is stored.
        if (state == zr::RequestState::Failed)
            complain(kExitRefused, cmd + " of resource " + r + " failed on node " + p.node +
                                       (gave_place(*s, obj.group, p.node)
                                            ? ": resource group " + obj.group + " gave its place to a spare node"
                                            : troubles(*s, obj.group, p.node)) +
                                       " (the system log says why)");
        status = not_applied(r, p.node);
    }
    if (status != kExitOk)
        return status;
    printf("resource %s is %s\n", r.c_str(),
           cmd == "enable" ? "enabled" : cmd == "disable" ? "disabled" : on ? "monitored" : "not monitored");
    return kExitOk;
}

// Asks for an UPDATE on the nodes where the resource is up. Where it is not, no request is made.
// The nodes are asked in the order of the Nodelist, and the first one that does not finish with
// Done ends the loop.
int update_where_online(zr::Store &s, const std::string &resource)
{
    zr::Object obj;
    std::vector<std::string> up_on;
    s.read([&] {
        if (int rc = s.object(zr::Kind::Resource, resource, obj); rc != 0)
            return rc;
        std::vector<std::string> list;
        if (int rc = zr::rgm_nodelist(s, obj.group, list); rc != 0)
            return rc;
        for (const auto &n : list) {
            int st = 0;
            if (int rc = zr::rgm_state(s, zr::Kind::Resource, resource, n, st); rc != 0)
                return rc;
            // MONITOR_FAILED counts as up: it is the monitoring that failed, so the resource still
            // has to learn of the change.
            if (st == ZRHA_RSTATE_ONLINE || st == ZRHA_RSTATE_ONLINE_NOT_MONITORED || st == ZRHA_RSTATE_MONITOR_FAILED)
                up_on.push_back(n);
        }
        return 0;
    });
    for (const auto &n : up_on) {
        zr::RequestState state = ask(s, n, "UPDATE", obj.group, resource);
        // Failed means the method ran into trouble on the node, and is told apart from a request
        // that was not carried out, which not_applied reports. Both give kExitNotApplied, as the
        // change is in the store either way.
        if (state == zr::RequestState::Failed)
            return complain(kExitNotApplied, "the change of resource " + resource +
                                                 " is stored, but its UPDATE failed on node " + n +
                                                 " (the system log says why)");
        if (state != zr::RequestState::Done)
            return not_applied(resource, n);
    }
    return kExitOk;
}

// Settings that is_configuration does not accept end with kExitOk and no node is asked. The type
// definition handed to it is a freshly made one, so the answer does not draw on the resource's own
// type.
int update_after_change(zr::Store &s, const std::string &resource, const std::vector<Setting> &settings)
{
    zr::TypeDef unused;
    return is_configuration(unused, settings) ? update_where_online(s, resource) : kExitOk;
}

} // namespace zrctl
