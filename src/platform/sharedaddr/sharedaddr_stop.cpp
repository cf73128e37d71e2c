// sharedaddr_stop: the STOP method. Stops the load balancer (SIGTERM, then
// SIGKILL), removes the table inet zrcluster_<resource>, then the
// addresses, as a logical hostname's STOP does; what is not there is no
// failure (a STOP after a failed or partial START).
// Exit status: 0 nothing of the resource is left here, 1 failed (logged), 2 usage.
#include <signal.h>

#include "lb_nft.h"
#include "pmf_client.h"
#include "sharedaddr.h"
#include "zr_paths.h"

namespace {

constexpr int kTermWaitS = 5;
constexpr int kPmfCallMs = (kTermWaitS + 5) * 1000;

// Ends the tag's processes: true when none is left (or none was there).
bool stop_balancer(const netaddr::Invocation &inv, std::string &why)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        pmf::Request req;
        req.op = pmf::Op::Stop;
        req.tag = sharedaddr::lb_tag(inv);
        req.signal = sig;
        req.wait = kTermWaitS;
        pmf::Reply reply;
        if (pmf::call(zr::pmfd_socket(), req, reply, why, kPmfCallMs) != pmf::kExitOk)
            return false;
        pmf::Request q;
        q.op = pmf::Op::Query;
        q.tag = req.tag;
        if (pmf::call(zr::pmfd_socket(), q, reply, why, kPmfCallMs) != pmf::kExitOk)
            return false;
        if (reply.status != pmf::kExitOk)
            return true; // not registered any more
    }
    why = "the load balancer (tag " + sharedaddr::lb_tag(inv) + ") is still running";
    return false;
}

int stop(const netaddr::Invocation &inv)
{
    int status = netaddr::kExitOk;
    std::string why;
    if (!stop_balancer(inv, why)) {
        netaddr::log_err(inv, why);
        status = netaddr::kExitFailed;
    }
    std::string table = sharedaddr::table_name(inv.resource);
    if (!sharedaddr::nft_apply(table, sharedaddr::removal(table) + sharedaddr::direct_removal(table), why)) {
        netaddr::log_err(inv, why);
        status = netaddr::kExitFailed;
    }
    if (netaddr::unplumb(inv) != netaddr::kExitOk)
        status = netaddr::kExitFailed;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return netaddr::method_main(argc, argv, netaddr::kSharedAddress, "sharedaddr_stop", stop);
}
