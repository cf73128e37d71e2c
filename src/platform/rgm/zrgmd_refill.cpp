// Refilling a group with several primaries that is short of its
// Desired_primaries after a loss.
#include "zrgmd_refill.h"

#include <syslog.h>

#include <algorithm>
#include <vector>

#include "zr_rgm.h"
#include "zrha.h"

namespace rgm {

namespace {

// The nodes an ONLINE request of the group waits for (new, or taken and
// not yet carried out): places on their way there.
int asked_online(zr::Store &s, const std::string &group, std::vector<std::string> &out)
{
    out.clear();
    for (zr::RequestState st : {zr::RequestState::New, zr::RequestState::Taken}) {
        std::vector<zr::Request> reqs;
        if (int rc = zr::rgm_group_requests(s, group, st, reqs); rc != 0)
            return rc;
        for (const auto &r : reqs)
            if (r.tag == "ONLINE")
                out.push_back(r.node);
    }
    return 0;
}

// Whether `node` takes a place of the group now (in a transaction); held
// is how many nodes hold it, desired its Desired_primaries. A place that a
// node that is up is asked to take (a give-over's or zrctl's ONLINE
// request) counts as held; a node that gave the group over is no spare
// (zr::rgm_gave_over).
int fills_here(zr::Store &s, const std::string &group, const std::string &node, int64_t now, bool &here,
               size_t &held, int &desired)
{
    here = false;
    zr::Primaries prim;
    if (int rc = zr::rgm_primaries(s, group, prim); rc != 0 || !prim.several)
        return rc;
    bool refill = false;
    if (int rc = zr::rgm_refill(s, group, refill); rc != 0 || !refill)
        return rc;
    std::vector<std::string> holders, list;
    if (int rc = zr::rgm_holders(s, group, holders); rc != 0)
        return rc;
    held = holders.size();
    desired = prim.desired;
    if (held >= static_cast<size_t>(prim.desired) || held >= static_cast<size_t>(prim.maximum))
        return 0;
    std::string missing;
    if (int rc = zr::rgm_missing_dependency(s, group, now, missing); rc != 0 || !missing.empty())
        return rc;
    // The first spare of the Nodelist takes it, so that spares do not race.
    if (int rc = zr::rgm_nodelist(s, group, list); rc != 0)
        return rc;
    std::vector<std::string> asked;
    if (int rc = asked_online(s, group, asked); rc != 0)
        return rc;
    size_t coming = 0;
    std::string first;
    for (const auto &n : list) {
        if (std::find(holders.begin(), holders.end(), n) != holders.end())
            continue;
        bool up = false, spare = false;
        if (int rc = zr::rgm_up(s, n, now, up); rc != 0)
            return rc;
        if (!up)
            continue;
        if (std::find(asked.begin(), asked.end(), n) != asked.end()) {
            ++coming;
            continue;
        }
        bool gave = false;
        if (int rc = zr::rgm_spare(s, group, n, now, spare); rc != 0)
            return rc;
        if (int rc = zr::rgm_gave_over(s, group, n, gave); rc != 0)
            return rc;
        if (spare && !gave && first.empty())
            first = n;
    }
    auto places = static_cast<size_t>(std::min(prim.desired, prim.maximum));
    here = !first.empty() && first == node && held + coming < places;
    return 0;
}

} // namespace

void give_up_place(zr::Store &s, const std::string &group, const std::string &node)
{
    s.write([&] {
        if (int e = zr::rgm_set_state(s, zr::Kind::Group, group, node, ZRHA_RGSTATE_OFFLINE); e != 0)
            return e;
        return zr::rgm_set_refill(s, group, true);
    });
}

void refill_groups(zr::Store &s, GroupWork &work, const std::string &node)
{
    std::vector<std::string> fill;
    int64_t now = zr::wall_ms();
    int rc = s.read([&] {
        fill.clear();
        std::vector<std::string> groups;
        if (int e = s.objects(zr::Kind::Group, groups); e != 0)
            return e;
        for (const auto &g : groups) {
            bool here = false;
            size_t held = 0;
            int desired = 0;
            if (int e = fills_here(s, g, node, now, here, held, desired); e != 0)
                return e;
            if (here)
                fill.push_back(g);
        }
        return 0;
    });
    if (rc != 0)
        return; // looked at again on the next turn
    for (const auto &group : fill) {
        if (work.busy(group))
            continue;
        bool claimed = false;
        size_t held = 0;
        int desired = 0;
        rc = s.write([&] {
            claimed = false;
            if (int e = fills_here(s, group, node, zr::wall_ms(), claimed, held, desired); e != 0 || !claimed)
                return e;
            return zr::rgm_set_state(s, zr::Kind::Group, group, node, ZRHA_RGSTATE_PENDING_ONLINE);
        });
        if (rc != 0 || !claimed)
            continue;
        syslog(LOG_NOTICE, "resource group %s is held on %zu of its %d desired primaries: it comes online on spare "
                           "node %s", group.c_str(), held, desired, node.c_str());
        work.run(group, [&s, group, node](Engine &engine) {
            if (engine.online(group) == Result::Refused)
                give_up_place(s, group, node);
        });
    }
}

} // namespace rgm
