// Taking over the groups of a node that is down.
#include "zrgmd_takeover.h"

#include <syslog.h>

#include <algorithm>
#include <set>

#include "zr_rgm.h"
#include "zrha.h"

namespace rgm {

namespace {

bool holds(int rg) { return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED; }

// Whether `dead` holds the group, is down, and `node` is where it goes; in
// a transaction.
int goes_here(zr::Store &s, const std::string &group, const std::string &dead, const std::string &node,
              int64_t now, bool &yes)
{
    yes = false;
    int st = 0;
    if (int rc = zr::rgm_state(s, zr::Kind::Group, group, dead, st); rc != 0 || !holds(st))
        return rc;
    bool down = false;
    if (int rc = zr::rgm_down(s, dead, now, down); rc != 0 || !down)
        return rc;
    std::string target;
    if (int rc = zr::rgm_target(s, group, dead, now, target); rc != 0)
        return rc;
    yes = target == node;
    return 0;
}

} // namespace

void take_over_down_nodes(zr::Store &s, Engine &engine, const std::string &node)
{
    std::vector<std::pair<std::string, std::string>> moves; // group, dead node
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
            for (const auto &n : list) {
                bool yes = false;
                if (n == node)
                    continue;
                if (int rc = goes_here(s, g, n, node, now, yes); rc != 0)
                    return rc;
                if (yes)
                    moves.emplace_back(g, n);
            }
        }
        return 0;
    });
    for (const auto &move : moves) {
        // Named copies, not structured bindings: clang 14 (the fuzz build)
        // cannot capture those in the lambdas below.
        const auto &group = move.first;
        const auto &dead = move.second;
        bool claimed = false;
        int rc = s.write([&] {
            // One compare-and-swap: the dead node still down, the group's
            // states as read here, and this node's own presence still its
            // own (a node whose presence lapsed takes nothing over).
            int64_t at = zr::wall_ms();
            if (int e = goes_here(s, group, dead, node, at, claimed); e != 0 || !claimed)
                return e;
            bool up = false;
            if (int e = zr::rgm_up(s, node, at, up); e != 0 || !up) {
                claimed = false;
                return e;
            }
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
        if (rc != 0 || !claimed)
            continue;
        syslog(LOG_NOTICE, "node %s is down: resource group %s comes online on node %s", dead.c_str(), group.c_str(),
               node.c_str());
        engine.online(group);
    }
}

void Failback::run(zr::Store &s, Engine &engine)
{
    std::map<std::string, bool> now_up;
    std::vector<std::pair<std::string, std::string>> moves; // group, the first node of its Nodelist
    int64_t now = zr::wall_ms();
    int rc = s.read([&] {
        now_up.clear();
        moves.clear();
        std::vector<zr::Node> nodes;
        if (int e = s.nodes(nodes); e != 0)
            return e;
        std::set<std::string> back; // up now, not up at the last look
        for (const auto &n : nodes) {
            bool up = false;
            if (int e = zr::rgm_up(s, n.name, now, up); e != 0)
                return e;
            now_up[n.name] = up;
            auto seen = up_.find(n.name);
            if (up && seen != up_.end() && !seen->second)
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
    up_ = std::move(now_up);
    for (const auto &move : moves) {
        syslog(LOG_NOTICE, "node %s is back: resource group %s (Failback TRUE) moves back to it from node %s",
               move.second.c_str(), move.first.c_str(), node_.c_str());
        engine.move_to(move.first, move.second);
    }
}

} // namespace rgm
