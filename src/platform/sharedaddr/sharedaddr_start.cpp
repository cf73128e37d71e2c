// sharedaddr_start: the START method. Plumbs and announces the addresses
// of HostnameList as a logical hostname's START does, turns on forwarding
// on their interfaces, puts the load balancing rules of the moment in the
// kernel, and starts the load balancer sharedaddr_lb (from the folder of
// this program) under pmfd, restarted whenever it ends. When a step fails,
// what the earlier ones did is undone and START fails.
// Exit status: 0 the address is up and balanced here, 1 failed (logged), 2 usage.
#include <string>

#include "lb_nft.h"
#include "pmf_client.h"
#include "sharedaddr.h"
#include "zr_paths.h"

namespace {

constexpr int kPmfCallMs = 5000;

std::string g_dir; // the folder of this program, where sharedaddr_lb lies

int undo(const netaddr::Invocation &inv, const std::string &why)
{
    netaddr::log_err(inv, why);
    std::string table = sharedaddr::table_name(inv.resource), ignored;
    sharedaddr::nft_apply(table, sharedaddr::removal(table) + sharedaddr::direct_removal(table), ignored);
    netaddr::unplumb(inv);
    return netaddr::kExitFailed;
}

bool start_balancer(const netaddr::Invocation &inv, std::string &why)
{
    pmf::Request req;
    req.op = pmf::Op::Start;
    req.tag = sharedaddr::lb_tag(inv);
    req.has_retries = true;
    req.retries = -1;
    req.argv = {g_dir + "/sharedaddr_lb", "-R", inv.resource, "-T", inv.type, "-G", inv.group};
    pmf::Reply reply;
    if (pmf::call(zr::pmfd_socket(), req, reply, why, kPmfCallMs) != pmf::kExitOk) {
        why = "cannot start the load balancer: " + why;
        return false;
    }
    if (reply.status != pmf::kExitOk) {
        pmf::Request q;
        q.op = pmf::Op::Query;
        q.tag = req.tag;
        pmf::Reply running;
        std::string ignored;
        if (pmf::call(zr::pmfd_socket(), q, running, ignored, kPmfCallMs) == pmf::kExitOk &&
            running.status == pmf::kExitOk)
            return true; // it runs already (a START again after a lost STOP)
        why = "cannot start the load balancer: " + reply.message;
        return false;
    }
    return true;
}

int start(const netaddr::Invocation &inv)
{
    if (int rc = netaddr::plumb(inv, "SharedAddress online."); rc != netaddr::kExitOk)
        return rc;
    std::string why, text;
    if (!sharedaddr::enable_forwarding(inv, why))
        return undo(inv, why);
    std::unique_ptr<zr::Store> store;
    sharedaddr::CachedResolver resolve;
    sharedaddr::Snapshot snap;
    if (!sharedaddr::rules(inv, store, resolve, snap, text, why) ||
        !sharedaddr::nft_apply(sharedaddr::table_name(inv.resource), text, why))
        return undo(inv, why);
    if (!start_balancer(inv, why))
        return undo(inv, why);
    netaddr::log_info(inv, "load balancing: " + sharedaddr::describe(snap.services));
    return netaddr::kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    std::string self = argc > 0 ? argv[0] : "";
    size_t slash = self.rfind('/');
    g_dir = slash == std::string::npos ? "." : self.substr(0, slash);
    return netaddr::method_main(argc, argv, netaddr::kSharedAddress, "sharedaddr_start", start);
}
