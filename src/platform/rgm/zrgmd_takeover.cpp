// Taking over the groups of a node that is down.
#include "zrgmd_takeover.h"

#include <syslog.h>

#include <algorithm>
#include <set>

#include "zr_rgm.h"
#include "zrgmd_refill.h"
#include "zrha.h"

namespace rgm {

namespace {

bool holds(int rg) { return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED; }

// What this node does about a group that a node which is down holds.
enum class Move {
    None,  // nothing: the node is up, holds nothing, or another node acts
    Take,  // records the group offline there and brings it online here
    Clear, // records it offline there only: a group with several primaries
           // that has no spare node, of which this node is the first
           // primary after the dead one
};

// What `node` does about the group that `dead` may hold; in a transaction.
// A group is taken only once the groups it depends on are online on a
// node that is up (until then it waits for a later look).
int goes_here(zr::Store &s, const std::string &group, const std::string &dead, const std::string &node,
              int64_t now, Move &move)
{
    move = Move::None;
    int st = 0;
    if (int rc = zr::rgm_state(s, zr::Kind::Group, group, dead, st); rc != 0 || !holds(st))
        return rc;
    bool down = false;
    if (int rc = zr::rgm_down(s, dead, now, down); rc != 0 || !down)
        return rc;
    std::string target;
    if (int rc = zr::rgm_target(s, group, dead, now, target); rc != 0)
        return rc;
    if (target == node) {
        std::string missing;
        if (int rc = zr::rgm_missing_dependency(s, group, now, missing); rc != 0)
            return rc;
        move = missing.empty() ? Move::Take : Move::None;
        return 0;
    }
    zr::Primaries prim;
    if (int rc = zr::rgm_primaries(s, group, prim); rc != 0 || !target.empty() || !prim.several)
        return rc;
    // No spare: the first primary up after the dead node in the Nodelist
    // clears the dead node's states, so that nobody counts it as serving.
    std::vector<std::string> list;
    if (int rc = zr::rgm_nodelist(s, group, list); rc != 0)
        return rc;
    size_t at = static_cast<size_t>(std::find(list.begin(), list.end(), dead) - list.begin());
    for (size_t k = 1; k <= list.size(); ++k) {
        const std::string &cand = list[(at + k) % list.size()];
        int cst = 0;
        bool up = false;
        if (cand == dead)
            continue;
        if (int rc = zr::rgm_state(s, zr::Kind::Group, group, cand, cst); rc != 0)
            return rc;
        if (int rc = zr::rgm_up(s, cand, now, up); rc != 0)
            return rc;
        if (up && holds(cst)) {
            move = cand == node ? Move::Clear : Move::None;
            return 0;
        }
    }
    return 0;
}

} // namespace

void take_over_down_nodes(zr::Store &s, GroupWork &work, const std::string &node)
{
    std::vector<std::pair<std::string, std::string>> moves; // group, dead node
    std::vector<std::string> dependent; // groups with RG_dependencies: taken after the others
    int64_t now = zr::wall_ms();
    s.read([&] {
        std::vector<std::string> groups;
        if (int rc = s.objects(zr::Kind::Group, groups); rc != 0)
            return rc;
        for (const auto &g : groups) {
            std::vector<std::string> list;
            if (int rc = zr::rgm_nodelist(s, g, list); rc != 0)
                return rc;
            if (std::find(list.begin(), list.end(), node) == list.end())
                continue;
            std::vector<std::string> deps;
            if (int rc = zr::rgm_dependencies(s, g, deps); rc != 0)
                return rc;
            if (!deps.empty())
                dependent.push_back(g);
            for (const auto &n : list) {
                Move m = Move::None;
                if (n == node)
                    continue;
                if (int rc = goes_here(s, g, n, node, now, m); rc != 0)
                    return rc;
                if (m != Move::None)
                    moves.emplace_back(g, n);
            }
        }
        return 0;
    });
    // The groups others depend on come online first (they are looked at again
    // when their turn comes).
    std::stable_partition(moves.begin(), moves.end(), [&](const auto &m) {
        return std::find(dependent.begin(), dependent.end(), m.first) == dependent.end();
    });
    for (const auto &move : moves) {
        // Named copies, not structured bindings: clang 14 (the fuzz build)
        // cannot capture those in the lambdas below.
        const auto &group = move.first;
        const auto &dead = move.second;
        if (work.busy(group))
            continue; // still held by the dead node: looked at again next time
        bool claimed = false;
        Move m = Move::None;
        bool several = false;
        int rc = s.write([&] {
            // One compare-and-swap: the dead node still down, the group's
            // states as read here, and this node's own presence still its
            // own (a node whose presence lapsed takes nothing over).
            int64_t at = zr::wall_ms();
            claimed = false;
            if (int e = goes_here(s, group, dead, node, at, m); e != 0 || m == Move::None)
                return e;
            bool up = false;
            if (int e = zr::rgm_up(s, node, at, up); e != 0 || !up)
                return e;
            zr::Primaries prim;
            if (int e = zr::rgm_primaries(s, group, prim); e != 0)
                return e;
            several = prim.several;
            claimed = true;
            // A spare of a group with several primaries holds its place at
            // once: the next dead node's group goes to another spare.
            if (several && m == Move::Take)
                if (int e = zr::rgm_set_state(s, zr::Kind::Group, group, node, ZRHA_RGSTATE_PENDING_ONLINE); e != 0)
                    return e;
            // With no spare, the place is refilled when a spare comes up.
            if (m == Move::Clear)
                if (int e = zr::rgm_set_refill(s, group, true); e != 0)
                    return e;
            std::vector<std::string> rs;
            if (int e = s.group_resources(group, rs); e != 0)
                return e;
            // Nothing of the group runs on the dead node any more: its
            // resources are offline there, and so is their status.
            std::string offline = std::to_string(ZRHA_RSTATUS_OFFLINE);
            for (const auto &r : rs) {
                if (int e = zr::rgm_set_state(s, zr::Kind::Resource, r, dead, ZRHA_RSTATE_OFFLINE); e != 0)
                    return e;
                if (int e = s.set_value(zr::Kind::Resource, r, zr::Scope::System, "Status", dead, offline); e != 0)
                    return e;
                if (int e = s.set_value(zr::Kind::Resource, r, zr::Scope::System, "Status_msg", dead, ""); e != 0)
                    return e;
            }
            return zr::rgm_set_state(s, zr::Kind::Group, group, dead, ZRHA_RGSTATE_OFFLINE);
        });
        if (rc != 0)
            syslog(LOG_WARNING, "node %s cannot claim resource group %s of node %s, which is down: %s (tried again)",
                   node.c_str(), group.c_str(), dead.c_str(), s.last_error().c_str());
        if (rc != 0 || !claimed)
            continue;
        if (m == Move::Clear) {
            syslog(LOG_NOTICE, "node %s is down: resource group %s is offline there and has no spare node to come "
                               "online on", dead.c_str(), group.c_str());
            continue;
        }
        syslog(LOG_NOTICE, "node %s is down: resource group %s comes online on node %s", dead.c_str(), group.c_str(),
               node.c_str());
        // A place held for a start that this node then refuses is given up.
        work.run(group, [&s, group, node, several](Engine &engine) {
            if (engine.online(group) == Result::Refused && several)
                give_up_place(s, group, node);
        });
    }
}

void Failback::run(zr::Store &s, GroupWork &work)
{
    std::map<std::string, Seen> now_seen;
    std::vector<std::pair<std::string, std::string>> moves; // group, the first node of its Nodelist
    int64_t now = zr::wall_ms();
    int rc = s.read([&] {
        now_seen.clear();
        moves.clear();
        std::vector<zr::Node> nodes;
        if (int e = s.nodes(nodes); e != 0)
            return e;
        std::set<std::string> back; // up now, not up at the last look
        for (const auto &n : nodes) {
            Seen look;
            if (int e = zr::rgm_up(s, n.name, now, look.up); e != 0)
                return e;
            if (look.up)
                if (int e = s.rgm_pid(n.name, look.pid); e != 0)
                    return e;
            now_seen[n.name] = look;
            auto before = seen_.find(n.name);
            if (look.up && before != seen_.end() && (!before->second.up || before->second.pid != look.pid))
                back.insert(n.name);
        }
        if (back.empty())
            return 0;
        std::vector<std::string> groups;
        if (int e = s.objects(zr::Kind::Group, groups); e != 0)
            return e;
        for (const auto &g : groups) {
            int st = 0;
            if (int e = zr::rgm_state(s, zr::Kind::Group, g, node_, st); e != 0)
                return e;
            if (st != ZRHA_RGSTATE_ONLINE)
                continue;
            std::string fb;
            bool found = false;
            if (int e = s.value(zr::Kind::Group, g, zr::Scope::System, "Failback", "", fb, found); e != 0)
                return e;
            if (!found || fb != "1")
                continue;
            std::vector<std::string> list;
            if (int e = zr::rgm_nodelist(s, g, list); e != 0)
                return e;
            if (!list.empty() && list.front() != node_ && back.count(list.front()) != 0)
                moves.emplace_back(g, list.front());
        }
        return 0;
    });
    if (rc != 0)
        return; // looked at again on the next turn
    seen_ = std::move(now_seen);
    for (const auto &move : moves) {
        syslog(LOG_NOTICE, "node %s is back: resource group %s (Failback TRUE) moves back to it from node %s",
               move.second.c_str(), move.first.c_str(), node_.c_str());
        work.run(move.first, [&s, group = move.first, home = move.second, here = node_](Engine &engine) {
            // A request that held the group first may have moved it meanwhile.
            int st = 0;
            if (s.read([&] { return zr::rgm_state(s, zr::Kind::Group, group, here, st); }) != 0 ||
                st != ZRHA_RGSTATE_ONLINE) {
                syslog(LOG_NOTICE, "resource group %s is no longer online on node %s: it does not move back to node %s",
                       group.c_str(), here.c_str(), home.c_str());
                return;
            }
            engine.move_to(group, home);
        });
    }
}

} // namespace rgm
