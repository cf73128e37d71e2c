// What happens when a run of a tag ends: the action program, restarts
// within the retry limits, the end of the monitoring; the -C levels, and
// signals to a tag's trees.
#include "pmfd_monitor.h"
#include "zr_logtext.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace pmf {

// Decides what follows the end of a run: nothing for a tag being stopped, a restart when it has no
// action program, otherwise the program is started and its exit decides in after_action(). The tag
// may have been erased when this returns, since restart() and drop() can both end the monitoring.
void Monitor::run_ended(Tag *tag, Run *run, const std::string &why)
{
    run->ended = true;
    mark(tag->id);
    if (tag->current == run->keeper)
        tag->current = -1;
    // A stopping tag neither runs its action program nor restarts; maybe_forget() drops it once no
    // keeper is left.
    if (tag->state == State::Stopping)
        return;
    // Taken before the action program starts, so the program's own time does not make a short run
    // look long to restart().
    tag->last_run_ms = host_->now_ms() - run->began_ms;
    syslog(LOG_NOTICE, "tag <%s>: %s", tag->name.c_str(), why.c_str());
    if (tag->order.action.empty()) {
        restart(tag);
        return;
    }
    pid_t pid = spawn_action(tag->order.action, "failed", tag->name, action_timeout_ms_ / 1000);
    if (pid < 0) {
        std::string text = "cannot run the action program " + tag->order.action + ": " + strerror(errno) +
                           "; monitoring ends";
        drop(tag, text);
        return;
    }
    syslog(LOG_INFO, "tag <%s>: running the action program: %s failed %s", tag->name.c_str(),
           zr::log_text(tag->order.action).c_str(), tag->name.c_str());
    // The id is stored rather than the pointer, because the tag can be dropped while the program
    // still runs.
    actions_[pid] = tag->id;
    tag->action = pid;
    tag->action_deadline = host_->now_ms() + action_timeout_ms_;
    tag->state = State::Action;
}

void Monitor::action_late(Tag *tag)
{
    // The action program waits for the tag's fault monitor, which does not
    // answer (stopped, hung): the service comes first, so the tag restarts
    // and the monitor's next sweep decides again.
    syslog(LOG_ERR, "tag <%s>: the action program %s did not end within %lld seconds: the fault monitor it "
           "asks does not answer; ending it and restarting the tag", tag->name.c_str(),
           zr::log_text(tag->order.action).c_str(),
           static_cast<long long>(action_timeout_ms_ / 1000));
    // The negative pid signals the whole process group; the second kill reaches the program itself
    // even if that group does not exist yet.
    kill(-tag->action, SIGKILL); // its own session
    kill(tag->action, SIGKILL);
    tag->action = -1;
    mark(tag->id);
    restart(tag);
}

// Takes a wait status: exit 0 restarts the tag, while exit 3 ("exit status 3") or death by SIGKILL
// ("signal 9") drops it.
void Monitor::after_action(Tag *tag, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        restart(tag);
        return;
    }
    std::string answer = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                           : "signal " + std::to_string(WTERMSIG(status));
    drop(tag, "the action program answered with " + answer + "; monitoring ends");
}

// Each call takes one place in the retry window, and a refusal drops the tag, so callers must not
// use the pointer afterwards.
void Monitor::restart(Tag *tag)
{
    int64_t now = host_->now_ms();
    mark(tag->id);
    if (!tag->window.take(now)) {
        // The period is in minutes, and 0 or less means the limit has no time span: limit 3 with
        // period 1 gives "3 restarts within 1 minute", with period 0 "3 restarts in all".
        int period = tag->order.period;
        std::string within = period > 0 ? "within " + std::to_string(period) + (period == 1 ? " minute" : " minutes")
                                        : "in all";
        drop(tag, "retry limit reached (" + std::to_string(tag->window.limit()) + " restarts " + within +
                      "); monitoring ends");
        return;
    }
    tag->restarts++;
    // A run shorter than kQuickRunMs is not repeated at once, so a command that fails immediately
    // cannot spin; tick() calls respawn() when restart_at has come.
    if (tag->last_run_ms < kQuickRunMs) {
        tag->state = State::Waiting;
        tag->restart_at = now + kQuickRestartDelayMs;
        return;
    }
    respawn(tag);
}

// Does not touch the window or the restart count, so another attempt after a failed fork does not
// use up a retry.
void Monitor::respawn(Tag *tag)
{
    syslog(LOG_NOTICE, "tag <%s>: restarting (restart %d)", tag->name.c_str(), tag->restarts);
    if (!start_run(tag, false)) {
        // No process could be made (fork failed): try again in a second.
        tag->state = State::Waiting;
        tag->restart_at = host_->now_ms() + 1000;
    }
}

void Monitor::drop(Tag *tag, const std::string &why)
{
    syslog(LOG_NOTICE, "tag <%s>: %s", tag->name.c_str(), why.c_str());
    mark(tag->id);
    // The runs outlive the tag: they stay in runs_ with tag id 0, so a request waiting for their
    // keepers can still see them go.
    for (auto &[pid, run] : runs_) {
        if (run->tag_id == tag->id)
            run->tag_id = 0;
    }
    // The name goes first, because it is read from the tag that the next line destroys.
    names_.erase(tag->name);
    tags_.erase(tag->id);
}

void Monitor::maybe_forget(Tag *tag)
{
    if (tag->state == State::Stopping && keepers_of(tag).empty())
        drop(tag, "stopped: all its processes are gone");
}

// Includes keepers of earlier runs that are still in runs_, not just the current one.
std::set<pid_t> Monitor::keepers_of(const Tag *tag) const
{
    std::set<pid_t> out;
    for (const auto &[pid, run] : runs_) {
        if (run->tag_id == tag->id)
            out.insert(pid);
    }
    return out;
}

// Returns how many processes took the signal; begin_kill() answers with a failure when that is 0.
int Monitor::signal_keepers(const std::set<pid_t> &keepers, int sig)
{
    if (keepers.empty())
        return 0;
    std::vector<ProcInfo> procs = proc_snapshot();
    int n = 0;
    for (pid_t k : keepers) {
        for (const auto &[pid, depth] : descendants(procs, k, getpid())) {
            // A process that went away after the snapshot makes kill() fail and is not counted.
            if (kill(pid, sig) == 0)
                n++;
        }
    }
    return n;
}

void Monitor::scan_levels()
{
    // Set even when there is nothing to scan, or tick() would come back here on every call.
    next_scan_ = host_->now_ms() + kScanIntervalMs;
    // Ids are gathered first because scan_one() can end in drop(), which erases from tags_ and
    // would break a loop over it.
    std::vector<uint64_t> ids;
    for (const auto &[id, tag] : tags_) {
        if (tag.order.level >= 1 && tag.state == State::Running && tag.current >= 0)
            ids.push_back(id);
    }
    if (ids.empty())
        return;
    std::vector<ProcInfo> procs = proc_snapshot();
    for (uint64_t id : ids) {
        Tag *tag = find(id);
        if (tag == nullptr || tag->current < 0)
            continue;
        auto r = runs_.find(tag->current);
        // scan_one() takes an empty count for the end of the run, so runs that have not started or
        // have already ended are kept away from it.
        if (r != runs_.end() && r->second->started && !r->second->ended)
            scan_one(tag, r->second.get(), procs);
    }
}

// The counted map holds each process's level. With level 2, a parent at 0 gives its child 1 and
// its grandchild 2, and the next generation is left out.
void Monitor::scan_one(Tag *tag, Run *run, const std::vector<ProcInfo> &procs)
{
    std::map<pid_t, int> tree = descendants(procs, run->keeper, getpid());
    std::unordered_map<pid_t, pid_t> parent;
    for (const auto &p : procs)
        parent[p.pid] = p.ppid;
    size_t before = run->counted.size();
    // Only processes that left the tree are removed; one whose parent exited keeps the level it
    // was given earlier.
    for (auto it = run->counted.begin(); it != run->counted.end();)
        it = tree.count(it->first) == 0 ? run->counted.erase(it) : std::next(it);
    if (run->counted.size() != before)
        mark_run(run);
    // A process counts when its parent counts and is above the level. An
    // orphan whose parent was not seen before it was handed to the keeper
    // has no known place and does not count. Bounded: each pass adds a
    // process or ends the loop.
    for (bool added = true; added;) {
        added = false;
        for (const auto &[pid, depth] : tree) {
            if (run->counted.count(pid) != 0)
                continue;
            auto c = run->counted.find(parent[pid]);
            if (c != run->counted.end() && c->second < tag->order.level) {
                run->counted[pid] = c->second + 1;
                mark_run(run);
                added = true;
            }
        }
    }
    // Processes below the level may still be running and are not signalled here. This stays last,
    // as the tag may be gone afterwards.
    if (run->counted.empty())
        run_ended(tag, run, "no process within level " + std::to_string(tag->order.level) + " is left");
}

// Only tags with a comma in their name are stopped; others keep running.
void Monitor::stop_groups(int sig)
{
    std::set<pid_t> keepers;
    std::vector<uint64_t> ids;
    for (auto &[id, tag] : tags_) {
        if (tag.name.find(',') == std::string::npos)
            continue;
        tag.state = State::Stopping;
        mark(id);
        ids.push_back(id);
        for (pid_t k : keepers_of(&tag))
            keepers.insert(k);
    }
    int n = signal_keepers(keepers, sig);
    syslog(LOG_NOTICE, "ending every tag of a resource group: signal %d sent to %d processes", sig, n);
    // Tags without any keeper, such as one waiting for its restart, are dropped right here; the
    // others stay until their keepers are gone.
    for (uint64_t id : ids) {
        if (Tag *tag = find(id))
            maybe_forget(tag);
    }
}

void Monitor::stop_all(int sig)
{
    // Taken from runs_ instead of the tags, so trees whose tag was already dropped are signalled
    // too.
    std::set<pid_t> all;
    for (const auto &[pid, run] : runs_)
        all.insert(pid);
    int n = signal_keepers(all, sig);
    syslog(LOG_NOTICE, "ending every tag: signal %d sent to %d processes", sig, n);
    std::vector<uint64_t> ids;
    for (auto &[id, tag] : tags_) {
        tag.state = State::Stopping;
        mark(id);
        ids.push_back(id);
    }
    for (uint64_t id : ids) {
        if (Tag *tag = find(id))
            maybe_forget(tag);
    }
}

} // namespace pmf
