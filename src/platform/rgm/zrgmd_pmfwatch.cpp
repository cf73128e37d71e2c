/*
 * Keeps track of the node's pmfd through the holder of its lock file. check() compares the holder
 * with the one last seen, records an outage when a new one appears and, if restarting is on,
 * starts a missing pmfd; publish() writes the pid to the store separately.
 */
#include "zrgmd_pmfwatch.h"

#include <syslog.h>

#include "zr_clock.h"
#include "zr_daemon.h"
#include "zr_paths.h"
#include "zrgmd_method.h"

namespace rgm {

pid_t pmfd_holder() { return zr::lock_holder(zr::run_dir() + "/pmfd.lock"); }

void PmfdWatch::check(int64_t now_ms)
{
    if (now_ms < next_ms_)
        return;
    next_ms_ = now_ms + kPmfdWatchMs;
    pid_t pid = pmfd_holder();
    // A holder of -1 counts as running. The first look (seen_ -2) records no outage, as nothing is
    // known of the time before.
    if (pid != 0 || !restart_) {
        // Another pmfd than at the last look: the one before it died.
        if (pid > 0 && (seen_ == 0 || (seen_ > 0 && pid != seen_)))
            came_back(now_ms);
        if (pid > 0)
            alive_ms_ = now_ms;
        seen_ = pid;
        return;
    }
    std::string gone = seen_ > 0 ? " (pid " + std::to_string(seen_) + " is gone)" : "";
    syslog(LOG_ERR, "pmfd is not running%s: starting it again", gone.c_str());
    // pmfd puts itself in the background and returns once it serves; it
    // takes the tags over before.
    MethodResult res = run_method({zr::bin_dir() + "/pmfd"}, kPmfdStartSeconds);
    seen_ = pmfd_holder();
    if (!res.ok() || seen_ == 0) {
        syslog(LOG_ERR, "cannot start pmfd again (%s): trying again in a second", res.describe().c_str());
        next_ms_ = now_ms + 1000;
        return;
    }
    syslog(LOG_NOTICE, "pmfd started again (pid %d)", static_cast<int>(seen_));
    // The start may have taken seconds, so now_ms is stale. came_back() must run before alive_ms_
    // moves, since it reads it as the outage's beginning.
    came_back(zr::mono_ms());
    alive_ms_ = zr::mono_ms();
}

void PmfdWatch::came_back(int64_t now_ms)
{
    outages_.push_back({alive_ms_ > 0 ? alive_ms_ : now_ms, now_ms});
    if (outages_.size() > 8)
        outages_.pop_front();
}

void PmfdWatch::publish(zr::Store &store, const std::string &node)
{
    pid_t pid = pmfd_holder();
    if (pid == published_)
        return;
    std::string value = std::to_string(pid > 0 ? pid : 0);
    int rc = store.write(
        [&] { return store.set_value(zr::Kind::Cluster, "", zr::Scope::System, "Pmfd_pid", node, value); });
    // After a failed write published_ keeps its old value, so the next call tries again.
    if (rc == 0)
        published_ = pid;
}

} // namespace rgm
