// The address types' methods on the addresses of HostnameList: up (START),
// down (STOP), whether this node can hold them (MONITOR_CHECK), whether
// they are valid (VALIDATE), and their removal without the store (release).
#include "netaddr.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zr_clock.h"
#include "zrha.h"

namespace netaddr {

namespace {

// One byte is held back from gethostname, so the zero-filled buffer stays terminated even when a
// long name is cut; on failure the name is empty.
std::string node_name()
{
    char buf[HOST_NAME_MAX + 1] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// An address with the placement found for it, so that the announcement and a roll-back use the
// same interface and prefix without looking again.
struct Added {
    in_addr addr;
    Placement where;
};

// Whether another host still answers for the address after waiting up to
// kReleaseWaitMs for it to let the address go (said once at LOG_INFO).
bool still_held(const Invocation &inv, in_addr a, const std::string &ifname, std::string &holder, std::string &why)
{
    // A false result has two meanings, told apart by why: empty when nobody answered, set when the
    // probe could not be made. plumb relies on this.
    if (!held_elsewhere(a, ifname, holder, why))
        return false;
    log_info(inv, text(a) + " is in use on the network of " + ifname + " (at " + holder + "): waiting up to " +
                      std::to_string(kReleaseWaitMs / 1000) + " s for it to be let go");
    int64_t until = zr::mono_ms() + kReleaseWaitMs;
    // Bounded by the deadline: each probe takes at most kProbeMs, each pause 50 ms.
    while (zr::mono_ms() < until) {
        usleep(50 * 1000);
        // A separate string, because held_elsewhere clears its holder argument; holder keeps the
        // hardware address first seen for the caller's message.
        std::string again;
        // Cleared before each probe so that on return why speaks for the last one only.
        why.clear();
        if (!held_elsewhere(a, ifname, again, why))
            return false;
    }
    return true;
}

// A removal that fails is logged and the rest are still tried; the caller returns failure in
// either case.
void roll_back(const Invocation &inv, const std::vector<Added> &added)
{
    for (const auto &a : added) {
        std::string why;
        if (!ip_addr("del", a.addr, a.where.prefix, a.where.ifname, why))
            log_err(inv, why);
    }
}

} // namespace

// The first step that fails sets why and the second is then not run. An empty HostnameList is no
// error here: the result is true with no addresses, and validate is the one to refuse it.
bool addresses(const Invocation &inv, std::vector<in_addr> &out, std::string &why)
{
    std::vector<std::string> names;
    return hostnames(inv, names, why) && resolve_all(names, out, why);
}

// Works in two passes: the first puts every address up and may still roll back, the second
// announces them. A START that fails therefore has announced nothing.
int plumb(const Invocation &inv, const char *online_msg)
{
    std::vector<in_addr> addrs;
    std::string why;
    if (!addresses(inv, addrs, why)) {
        log_err(inv, why);
        return kExitFailed;
    }
    // added holds what this run plumbed and is all that roll_back may remove; up also holds the
    // addresses that were here before, which are announced again.
    std::vector<Added> added;
    std::vector<Added> up;
    for (const auto &a : addrs) {
        if (is_loopback(a)) {
            log_info(inv, text(a) + " is the loopback address of node " + node_name());
            continue;
        }
        Placement p = place(a);
        if (p.ifname.empty()) {
            log_err(inv, "no interface of node " + node_name() + " is on the network of " + text(a));
            roll_back(inv, added);
            return kExitFailed;
        }
        // An address already here is neither probed nor added, so START can be repeated. The same
        // holds for a duplicate: if HostnameList gives one address twice, the second pass finds it
        // present, and it enters added once but up twice.
        if (!p.present) {
            std::string holder;
            // Must be empty before the call, since text left in it would be taken below for a
            // failed probe.
            why.clear();
            if (still_held(inv, a, p.ifname, holder, why)) {
                log_err(inv, text(a) + " is in use on the network of " + p.ifname + " (at " + holder +
                                 "): not taken on node " + node_name());
                roll_back(inv, added);
                return kExitFailed;
            }
            // Not held, yet why is set: the probe could not be made. That is logged and does not
            // stop START.
            if (!why.empty())
                log_err(inv, why + "; " + text(a) + " is taken unchecked");
            if (!ip_addr("add", a, p.prefix, p.ifname, why)) {
                log_err(inv, why);
                roll_back(inv, added);
                return kExitFailed;
            }
            // Recorded only after ip succeeded, so a roll-back does not try to delete the address
            // whose add failed.
            added.push_back({a, p});
        }
        up.push_back({a, p});
    }
    for (const auto &a : up) {
        if (!announce(a.addr, a.where.ifname, why))
            log_err(inv, why); // the address is up all the same
        log_info(inv, text(a.addr) + "/" + std::to_string(a.where.prefix) + " is up on " + a.where.ifname +
                          " of node " + node_name());
    }
    // Reached only when every address is up; the result of this call does not change the exit
    // status.
    zrha_resource_setstatus(inv.resource.c_str(), inv.group.c_str(), ZRHA_RSTATUS_OK, online_msg);
    return kExitOk;
}

// Resolves the names one at a time instead of through addresses(), which stops at the first bad
// name and would leave the other addresses up.
int unplumb(const Invocation &inv)
{
    std::vector<std::string> names;
    std::string why;
    if (!hostnames(inv, names, why)) {
        log_err(inv, why);
        return kExitFailed;
    }
    // Once set to failed it stays so, while the loop goes on to the remaining addresses.
    int status = kExitOk;
    for (const auto &n : names) {
        in_addr a {};
        if (!resolve(n, a, why)) {
            log_err(inv, why + "; not looked for on this node");
            continue;
        }
        if (is_loopback(a))
            continue; // never plumbed, never removed
        Placement p = place(a);
        if (!p.present)
            continue;
        // The prefix is the one place() reports for the address as it is now, not one remembered
        // from START, which ran as another process.
        if (!ip_addr("del", a, p.prefix, p.ifname, why)) {
            log_err(inv, why);
            status = kExitFailed;
            continue;
        }
        log_info(inv, text(a) + " is down on " + p.ifname);
    }
    return status;
}

// Only looks: nothing is plumbed and no ARP probe is sent, so an address that another host holds
// still passes. The first address without an interface ends the check.
int can_host(const Invocation &inv)
{
    std::vector<in_addr> addrs;
    std::string why;
    if (!addresses(inv, addrs, why)) {
        log_err(inv, why);
        return kExitFailed;
    }
    for (const auto &a : addrs)
        if (!is_loopback(a) && place(a).ifname.empty()) {
            log_err(inv, "no interface of this node is on the network of " + text(a));
            return kExitFailed;
        }
    return kExitOk;
}

// Judges the proposed list when -x gives one, since hostnames prefers it to the cluster's. The
// resolved addresses are dropped; only success counts.
int validate(const Invocation &inv)
{
    std::vector<std::string> names;
    std::vector<in_addr> addrs;
    std::string why;
    if (!hostnames(inv, names, why)) {
        log_err(inv, why);
        return kExitFailed;
    }
    // Needs its own test because resolve_all succeeds on an empty list.
    if (names.empty()) {
        log_err(inv, "HostnameList must name at least one host name or address");
        return kExitFailed;
    }
    if (!resolve_all(names, addrs, why)) {
        log_err(inv, why);
        return kExitFailed;
    }
    return kExitOk;
}

int release_main(int argc, char **argv, const AddrType &type, const char *prog, int (*extra)())
{
    // Comes first because the tests below read argv[1].
    if (argc < 2) {
        fprintf(stderr, "usage: %s ADDRESS...\n", prog);
        return kExitUsage;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: %s ADDRESS...\n"
               "       %s --help | --version\n"
               "The release of %s: removes each IPv4 ADDRESS\n"
               "from the interface of this node that holds it, without reading the cluster\n"
               "store, as a node that fences itself must (a loopback address stays; one not\n"
               "here is no failure)%s.\n"
               "Exit status: 0 none is left, 1 one could not be removed (logged under\n"
               "%s and on standard error), 2 usage.\n",
               prog, prog, type.what, extra != nullptr ? ", then what else the type's node gives up" : "",
               type.ident);
        return kExitOk;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s (zrcluster) %s\n", prog, ZR_VERSION);
        return kExitOk;
    }
    // All arguments are parsed before any address is removed, so one bad argument ends in usage
    // with nothing changed. inet_pton takes numeric addresses only, so no name service is waited
    // for.
    std::vector<in_addr> addrs;
    for (int i = 1; i < argc; ++i) {
        in_addr a {};
        if (inet_pton(AF_INET, argv[i], &a) != 1) {
            fprintf(stderr, "%s: not an IPv4 address: %s\n", prog, argv[i]);
            return kExitUsage;
        }
        addrs.push_back(a);
    }
    open_log(type.ident);
    int status = kExitOk;
    for (in_addr a : addrs) {
        if (is_loopback(a))
            continue;
        // Looked up afresh for each argument, so an address given twice is absent the second time
        // and skipped.
        Placement p = place(a);
        if (!p.present)
            continue;
        std::string why;
        if (!ip_addr("del", a, p.prefix, p.ifname, why)) {
            // Logged directly because log_err wants an Invocation, and a release has no resource
            // or group.
            syslog(LOG_ERR, "fencing: cannot remove %s from %s: %s", text(a).c_str(), p.ifname.c_str(),
                   why.c_str());
            fprintf(stderr, "%s: %s\n", prog, why.c_str());
            status = kExitFailed;
            continue;
        }
        syslog(LOG_NOTICE, "fencing: %s is down on %s", text(a).c_str(), p.ifname.c_str());
    }
    // Runs even when a removal above failed, so that the node gives up as much as it can; any
    // status but 0 becomes 1.
    if (extra != nullptr && extra() != kExitOk)
        status = kExitFailed;
    return status;
}

} // namespace netaddr
