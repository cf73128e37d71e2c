// Reconciling the store with pmfd's tags.
#include "zrgmd_reconcile.h"

#include <signal.h>
#include <syslog.h>

#include "pmf_client.h"
#include "zr_paths.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace rgm {

// Cuts at the first two commas: "g1,r1,svc" has them at 2 and 5, giving group "g1" and resource
// "r1". Tags with fewer commas, an empty group or an empty resource are skipped.
std::vector<ResourceTag> resource_tags(const std::vector<std::string> &tags)
{
    std::vector<ResourceTag> out;
    for (const auto &t : tags) {
        size_t a = t.find(',');
        size_t b = a == std::string::npos ? a : t.find(',', a + 1);
        if (a == 0 || b == std::string::npos || b == a + 1)
            continue;
        out.push_back({t, t.substr(0, a), t.substr(a + 1, b - a - 1)});
    }
    return out;
}

bool pmfd_tags(std::vector<std::string> &tags, int timeout_ms)
{
    pmf::Request req;
    req.op = pmf::Op::List;
    req.tag = std::string(pmf::kListTag); // (not from the pointer: g++ 12 under the sanitizers warns of an overlap)
    pmf::Reply reply;
    std::string why;
    // Two results count: whether the call went through, and what pmfd answered. On failure tags
    // keeps its old content.
    if (pmf::call(zr::pmfd_socket(), req, reply, why, timeout_ms) != pmf::kExitOk || reply.status != pmf::kExitOk)
        return false;
    tags.clear();
    for (const auto &t : pmf::decode_list(reply.message))
        tags.push_back(t.tag);
    return true;
}

int offline_tags(zr::Store &s, const std::string &node, const std::vector<ResourceTag> &tags,
                 const std::function<bool(const std::string &group)> &busy, std::vector<ResourceTag> &out)
{
    return s.read([&] {
        // Cleared inside the transaction, so that a repeated run would not list a tag twice.
        out.clear();
        for (const auto &t : tags) {
            if (busy(t.group))
                continue;
            zr::Object obj;
            int rc = s.object(zr::Kind::Resource, t.resource, obj);
            if (rc == ZRHA_ERR_RSRC)
                continue; // not a resource of this cluster: left alone
            if (rc != 0)
                return rc;
            // The resource exists but belongs to another group than the tag says, so its state
            // says nothing about this tag.
            if (obj.group != t.group)
                continue;
            int rg = 0, r = 0;
            if (int e = zr::rgm_state(s, zr::Kind::Group, t.group, node, rg); e != 0)
                return e;
            if (int e = zr::rgm_state(s, zr::Kind::Resource, t.resource, node, r); e != 0)
                return e;
            // While a group is pending, its resources are being started or stopped, and a tag may
            // rightly run before the store says so.
            if (rg == ZRHA_RGSTATE_PENDING_ONLINE || rg == ZRHA_RGSTATE_PENDING_OFFLINE)
                continue;
            if (r == ZRHA_RSTATE_OFFLINE)
                out.push_back(t);
        }
        return 0;
    });
}

bool end_tag(const ResourceTag &t, const std::string &node, int wait_s)
{
    syslog(LOG_WARNING, "resource %s of group %s is OFFLINE on node %s, yet pmfd runs its tag %s: ending it",
           t.resource.c_str(), t.group.c_str(), node.c_str(), t.tag.c_str());
    pmf::Request req;
    req.op = pmf::Op::Stop;
    req.tag = t.tag;
    req.signal = SIGKILL;
    req.wait = wait_s;
    pmf::Reply reply;
    std::string why;
    // The call waits 2 seconds longer than pmfd itself: with wait_s 5 it gives up after 7000 ms,
    // which leaves pmfd time to report its own timeout.
    int rc = pmf::call(zr::pmfd_socket(), req, reply, why, (wait_s + 2) * 1000);
    if (rc == pmf::kExitOk && reply.status == pmf::kExitOk)
        return true;
    // A failed call leaves its reason in why; a refusal by pmfd carries it in the reply.
    syslog(LOG_ERR, "pmfd did not end tag %s: %s", t.tag.c_str(),
           rc != pmf::kExitOk ? why.c_str() : reply.message.c_str());
    return false;
}

} // namespace rgm
