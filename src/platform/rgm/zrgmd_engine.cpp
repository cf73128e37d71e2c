// The resource group manager's work on single resources: running a method,
// recording states, starting and stopping one resource.
#include "zrgmd_engine.h"
#include "zr_logtext.h"

#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zr_paths.h"
#include "zr_clock.h"
#include "zr_metrics.h"
#include "zr_props.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace rgm {

namespace {

// Lines of a failed method's own log kept for the operator.
constexpr size_t kLastLogLines = 10;

// The methods the engines of this process run now: pid (its process
// group) and resource.
std::mutex running_mu;
// Shared by the engines of all threads and guarded by running_mu. run_logged adds an entry once
// the method has a pid and erases it when the method is over; end_running_methods reads it to know
// what to kill.
std::map<int, std::string> running;

// The last n lines of a text.
std::string last_lines(const std::string &text, size_t n)
{
    // All lines are split first, then copied from the n-th last on: with 13 lines and n = 10 the
    // copy starts at index 3, with 4 lines at index 0. A last line without a newline gets one.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

} // namespace

namespace {

// A code outside the table, negative ones included, comes out as its number, so a log line can be
// written for whatever state the store holds.
std::string name_of(const std::vector<std::string> &names, int code)
{
    return code >= 0 && static_cast<size_t>(code) < names.size() ? names[static_cast<size_t>(code)]
                                                                 : std::to_string(code);
}

// MONITOR_FAILED counts as up because start_resource gets there only after the resource itself has
// started. STARTING, STOPPING and the START_FAILED and STOP_FAILED states do not count.
bool is_up(int state)
{
    return state == ZRHA_RSTATE_ONLINE || state == ZRHA_RSTATE_ONLINE_NOT_MONITORED ||
           state == ZRHA_RSTATE_MONITOR_FAILED;
}

} // namespace

// Aborted maps to Taken, not to a final state: the request stays unfinished, and a daemon that
// starts later puts taken requests back to "new". The return after the switch covers a value that
// is none of the enumerators.
zr::RequestState result_state(Result r)
{
    switch (r) {
    case Result::Done:
        return zr::RequestState::Done;
    case Result::Failed:
        return zr::RequestState::Failed;
    case Result::Refused:
        return zr::RequestState::Refused;
    case Result::Aborted:
        return zr::RequestState::Taken;
    }
    return zr::RequestState::Failed;
}

Engine::Engine(zr::Store &s, std::string node, Tick tick, std::function<bool()> stopping)
    : s_(s), node_(std::move(node)), tick_(std::move(tick)), stopping_(std::move(stopping))
{
}

// A failed write is logged and nothing more, so bookkeeping such as notes, times and status texts
// never stops a method from being run or changes its result. States go through record_state
// instead, which can keep them for later.
void Engine::record(const std::string &what, const std::function<int()> &fn)
{
    if (int rc = s_.write(fn); rc != 0)
        syslog(LOG_ERR, "cannot record %s in the cluster store: %s", what.c_str(), zrha_strerror(rc));
}

// The older entry goes first, so there is at most one per kind and name and the newest code wins:
// keeping ONLINE and then OFFLINE for one group leaves only OFFLINE to be written.
void PendingWrites::keep(zr::Kind kind, const std::string &name, int code)
{
    drop(kind, name);
    states.push_back({kind, name, code});
}

// The kind is compared as well as the name, so a resource and a group of the same name do not
// remove each other's entry.
void PendingWrites::drop(zr::Kind kind, const std::string &name)
{
    states.erase(std::remove_if(states.begin(), states.end(),
                                [&](const State &st) { return st.kind == kind && st.name == name; }),
                 states.end());
}

std::string request_note(const zr::Request &req, const std::string &what)
{
    return "request " + std::to_string(req.id) + ": " + req.tag + " " + what;
}

// Tries each kept write once, states before requests, and returns how many still wait. An entry
// that fails stays and the loop goes on to the next: with two states and one request, of which one
// state fails, the result is 1.
size_t write_pending(zr::Store &s, const std::string &node, PendingWrites &pending)
{
    for (auto it = pending.states.begin(); it != pending.states.end();) {
        bool group = it->kind == zr::Kind::Group;
        if (s.write([&] { return zr::rgm_set_state(s, it->kind, it->name, node, it->code); }) != 0) {
            ++it;
            continue;
        }
        syslog(LOG_NOTICE, "the state of %s %s on node %s is recorded after all: %s",
               group ? "resource group" : "resource", it->name.c_str(), node.c_str(),
               name_of(group ? zr::rg_state_names() : zr::r_state_names(), it->code).c_str());
        it = pending.states.erase(it);
    }
    for (auto it = pending.requests.begin(); it != pending.requests.end();) {
        const zr::Request &req = it->first;
        const char *state = zr::state_text(it->second);
        // The request's state and its note are made in one write. An error from either step keeps
        // the request in the list, so both are tried again next time.
        if (s.write([&] {
                if (int rc = zr::rgm_set_request_state(s, req.id, it->second); rc != 0)
                    return rc;
                return zr::rgm_note(s, req.resource.empty() ? zr::Kind::Group : zr::Kind::Resource,
                                    req.resource.empty() ? req.group : req.resource, node,
                                    request_note(req, state));
            }) != 0) {
            ++it;
            continue;
        }
        syslog(LOG_NOTICE, "request %lld is recorded %s after all", static_cast<long long>(req.id), state);
        it = pending.requests.erase(it);
    }
    return pending.states.size() + pending.requests.size();
}

// A state that cannot be recorded now is kept, to be written again.
void Engine::record_state(zr::Kind kind, const std::string &name, int code)
{
    // On a fenced node the state is neither written nor kept. An entry kept earlier is dropped
    // too, or write_pending would still write it later.
    if (std::string why; fenced_since_ && fenced_since_(why)) {
        syslog(LOG_INFO, "the state of %s %s on node %s is not recorded: %s",
               kind == zr::Kind::Group ? "resource group" : "resource", name.c_str(), node_.c_str(), why.c_str());
        if (pending_ != nullptr)
            pending_->drop(kind, name);
        return;
    }
    int rc = s_.write([&] { return zr::rgm_set_state(s_, kind, name, node_, code); });
    if (rc == 0) {
        // An older state still waiting must go once a newer one is in the store; otherwise
        // write_pending would put the old one back over it.
        if (pending_ != nullptr)
            pending_->drop(kind, name);
        return;
    }
    bool group = kind == zr::Kind::Group;
    syslog(LOG_ERR, "cannot record the state of %s %s in the cluster store: %s%s", group ? "resource group" : "resource",
           name.c_str(), zrha_strerror(rc), pending_ != nullptr ? " (written again until it is)" : "");
    if (pending_ != nullptr)
        pending_->keep(kind, name, code);
}

// Changes the view in memory and logs the transition, without touching the store; set_state does
// both. An unchanged code logs nothing.
void Engine::note_state(GroupView &g, int code)
{
    if (g.state != code)
        syslog(LOG_NOTICE, "resource group %s on node %s: %s -> %s", g.name.c_str(), node_.c_str(),
               name_of(zr::rg_state_names(), g.state).c_str(), name_of(zr::rg_state_names(), code).c_str());
    g.state = code;
}

void Engine::set_state(GroupView &g, int code)
{
    note_state(g, code);
    record_state(zr::Kind::Group, g.name, code);
}

void Engine::set_state(ResourceView &r, int code)
{
    // The line is logged before r.state is overwritten, since it needs the old state. The store is
    // written even when the code is unchanged.
    if (r.state != code)
        syslog(LOG_NOTICE, "resource %s of group %s on node %s: %s -> %s", r.name.c_str(), r.group.c_str(),
               node_.c_str(), name_of(zr::r_state_names(), r.state).c_str(),
               name_of(zr::r_state_names(), code).c_str());
    r.state = code;
    record_state(zr::Kind::Resource, r.name, code);
}

// After a start the status moves from OFFLINE to OK (the fault monitor
// sets its own from then on); after a stop it is OFFLINE with no message.
void Engine::set_offline_status(const ResourceView &r, bool online)
{
    record("the status of resource " + r.name, [&] {
        std::string cur;
        bool found = false;
        if (int rc = s_.value(zr::Kind::Resource, r.name, zr::Scope::System, "Status", node_, cur, found); rc != 0)
            return rc;
        // After a start, a stored status other than "1" is left alone together with its message. A
        // missing status is written, and a stop (online false) overwrites whatever is there.
        if (online && found && cur != "1")
            return 0;
        std::string code = std::to_string(online ? ZRHA_RSTATUS_OK : ZRHA_RSTATUS_OFFLINE);
        if (int rc = s_.set_value(zr::Kind::Resource, r.name, zr::Scope::System, "Status", node_, code); rc != 0)
            return rc;
        return s_.set_value(zr::Kind::Resource, r.name, zr::Scope::System, "Status_msg", node_, "");
    });
}

// Runs a method with the log tee preloaded, what it logs copied to a file
// of this node's own (run_dir()/methods/RESOURCE.log), read back into
// MethodResult::log and removed. While it runs, RESOURCE.run records its
// process group, for a zrgmd that starts after this one is killed.
MethodResult Engine::run_logged(const std::vector<std::string> &argv, int secs, const std::string &resource)
{
    std::string dir = zr::run_dir() + "/methods";
    mkdir(dir.c_str(), 0700);
    std::string file = dir + "/" + resource + ".log";
    std::string record = dir + "/" + resource + ".run";
    // A file left by an earlier run would otherwise be read back as this method's log. The name is
    // the same for each run of a resource, so two methods of one resource must not run at the same
    // time.
    unlink(file.c_str());
    MethodExtras extras;
    // Without a preload library the method runs with no extra environment and the log may stay
    // empty; run then falls back on the method's captured output.
    if (std::string preload = preload_with_log_tee(); !preload.empty())
        extras.env = {"LD_PRELOAD=" + preload, "ZR_LOGTEE_FILE=" + file};
    int pid_run = 0;
    extras.started = [&](int pid) {
        note_method_run(record, pid);
        pid_run = pid;
        std::lock_guard<std::mutex> lock(running_mu);
        running[pid] = resource;
    };
    // A request that its asker cancels ends the method it waits for.
    auto cancelled = [this] {
        // Request id 0 means the engine works for no request, so nothing can cancel the method. A
        // read that fails counts as not cancelled: trouble with the store does not end a running
        // method.
        if (request_ == 0)
            return false;
        zr::Request req;
        std::unique_lock<std::mutex> hold = relock();
        return s_.read([&] { return s_.request(request_, req); }) == 0 && req.state == "cancelling";
    };
    Tick tick = [this] {
        if (!tick_)
            return;
        std::unique_lock<std::mutex> hold = relock();
        tick_();
    };
    // The caller must hold the shared lock here. It is let go so that other threads can use the
    // store during a long method, and because the tick and cancelled callbacks take it themselves
    // through relock.
    if (lock_ != nullptr)
        lock_->unlock();
    MethodResult res = run_method(argv, secs, tick, kGraceSeconds, cancelled, extras);
    {
        // The block releases running_mu before the shared lock is taken again, so this thread
        // never waits for the shared lock while holding running_mu. If the method never started,
        // pid_run is still 0 and nothing is erased.
        std::lock_guard<std::mutex> lock(running_mu);
        running.erase(pid_run);
    }
    if (lock_ != nullptr)
        lock_->lock();
    unlink(record.c_str());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    res.log = text.str().substr(0, kMaxOutput);
    unlink(file.c_str());
    return res;
}

// The negative pid sends SIGKILL to the whole process group, children of the method included. It
// does not wait for them: each entry stays until its own run_logged erases it. Returns the number
// of methods found running.
int Engine::end_running_methods(const std::string &why)
{
    std::lock_guard<std::mutex> lock(running_mu);
    for (const auto &[pid, resource] : running) {
        syslog(LOG_WARNING, "a method of resource %s is ended (process group %d): %s", resource.c_str(), pid,
               why.c_str());
        kill(-pid, SIGKILL);
    }
    return static_cast<int>(running.size());
}

// While a method runs the shared lock is let go; this takes it for a while.
std::unique_lock<std::mutex> Engine::relock()
{
    // An engine without a shared lock gets an empty unique_lock that owns nothing, so callers need
    // no case of their own.
    return lock_ != nullptr ? std::unique_lock<std::mutex>(*lock_) : std::unique_lock<std::mutex>();
}

// Runs one method from start to end: notes, the run itself, its time, its output to syslog and, on
// failure, the texts kept for the operator. It leaves the resource's state alone; that is up to
// the caller, who knows what a failure means there.
bool Engine::run(const ResourceView &r, const std::string &method)
{
    std::vector<std::string> argv = r.command(method);
    int secs = r.timeout(method);
    if (r.is_net && before_address_)
        before_address_();
    record("the start of " + method + " of resource " + r.name,
           [&] { return zr::rgm_note(s_, zr::Kind::Resource, r.name, node_, method + " started"); });
    // Asked after the writes before it (which may wait on a store that
    // cannot be reached), right before the method would run.
    if (std::string why; method == "START" && fenced_since_ && fenced_since_(why)) {
        syslog(LOG_ERR, "START of resource %s is not run on node %s: %s", r.name.c_str(), node_.c_str(), why.c_str());
        last_failure_ = why;
        return false;
    }
    syslog(LOG_INFO, "running %s of resource %s: %s (time-out %d s)", method.c_str(), r.name.c_str(),
           zr::log_text(command_text(argv)).c_str(), secs);
    // A monotonic clock, so setting the system time during the method does not distort the result:
    // 2500 ms are recorded as 2.5 s. The time is recorded for failed runs as well.
    int64_t began = zr::mono_ms();
    MethodResult res = run_logged(argv, secs, r.name);
    double took = static_cast<double>(zr::mono_ms() - began) / 1000.0;
    record("the method times of resource " + r.name,
           [&] { return zr::note_method(s_, r.name, node_, method, took, res.ok()); });
    record("the end of " + method + " of resource " + r.name,
           [&] { return zr::rgm_note(s_, zr::Kind::Resource, r.name, node_, method + ": " + res.describe()); });
    if (res.outcome != Outcome::NotRun) {
        std::istringstream lines(res.output);
        std::string line;
        while (std::getline(lines, line))
            syslog(LOG_INFO, "%s of resource %s: output: %s", method.c_str(), r.name.c_str(),
                   zr::log_text(line).c_str());
    }
    if (res.ok()) {
        syslog(LOG_INFO, "%s of resource %s: %s", method.c_str(), r.name.c_str(), res.describe().c_str());
        return true;
    }
    syslog(LOG_ERR, "%s of resource %s failed: %s", method.c_str(), r.name.c_str(), res.describe().c_str());
    // Kept in the engine for run_start, which puts it into Status_msg. The next method that fails
    // overwrites it.
    last_failure_ = res.describe();
    std::string failure = std::to_string(time(nullptr)) + " " + method + " failed: " + res.describe();
    // What the method itself said last, for the operator who asked for it.
    std::string said = method + "\n" + last_lines(res.log.empty() ? res.output : res.log, kLastLogLines);
    record("the last failure of resource " + r.name, [&] {
        if (int rc = s_.set_value(zr::Kind::Resource, r.name, zr::Scope::System, "Last_failure", node_, failure);
            rc != 0)
            return rc;
        return s_.set_value(zr::Kind::Resource, r.name, zr::Scope::System, "Last_method_log", node_, said);
    });
    return false;
}

// Brings one resource up through VALIDATE, START and MONITOR_START, setting the state after each
// stage, so that what is stored shows how far it came. A method the resource does not have counts
// as passed.
bool Engine::start_resource(ResourceView &r)
{
    // Every decision below goes by the state found on entry, since set_state changes r.state on
    // the way.
    int was = r.state;
    if (was == ZRHA_RSTATE_STOP_FAILED) {
        syslog(LOG_ERR, "resource %s is STOP_FAILED on node %s: not started until it is taken offline",
               r.name.c_str(), node_.c_str());
        return false;
    }
    if (was == ZRHA_RSTATE_STARTING || was == ZRHA_RSTATE_STOPPING || was == ZRHA_RSTATE_START_FAILED) {
        // What an interrupted or failed start left behind is stopped first.
        if (r.has("STOP") && !run(r, "STOP")) {
            set_state(r, ZRHA_RSTATE_STOP_FAILED);
            return false;
        }
    }
    // In MONITOR_FAILED the resource itself is already running, so VALIDATE and START are skipped
    // and only its monitor is started.
    if (was != ZRHA_RSTATE_MONITOR_FAILED) {
        set_state(r, ZRHA_RSTATE_STARTING);
        // When VALIDATE fails, run_start is not reached: START has not run, so no STOP is needed
        // and the status is left as it was.
        if ((r.has("VALIDATE") && !run(r, "VALIDATE")) || !run_start(r)) {
            set_state(r, ZRHA_RSTATE_START_FAILED);
            return false;
        }
        set_offline_status(r, true);
    }
    if (!r.monitored) {
        set_state(r, ZRHA_RSTATE_ONLINE_NOT_MONITORED);
        return true;
    }
    // False is returned although the resource stays up: START is not undone for a monitor that
    // fails, and is_up still counts the resource.
    if (r.has("MONITOR_START") && !run(r, "MONITOR_START")) {
        set_state(r, ZRHA_RSTATE_MONITOR_FAILED);
        return false;
    }
    set_state(r, ZRHA_RSTATE_ONLINE);
    return true;
}

// START; when it fails (or is killed), STOP, so that nothing it started
// stays up, and the status says the start failed. The state is the
// caller's to set: START_FAILED, even when that STOP fails too (logged),
// since a resource START_FAILED is stopped again before anything else.
bool Engine::run_start(ResourceView &r)
{
    if (!r.has("START") || run(r, "START"))
        return true;
    // Copied before STOP runs, because a STOP that fails replaces last_failure_ and the status
    // would then name the wrong method.
    std::string why = last_failure_;
    if (r.has("STOP")) {
        syslog(LOG_NOTICE, "resource %s did not start on node %s: stopping what it may have started", r.name.c_str(),
               node_.c_str());
        run(r, "STOP");
    }
    record("the status of resource " + r.name, [&] {
        if (int rc = s_.set_value(zr::Kind::Resource, r.name, zr::Scope::System, "Status", node_,
                                  std::to_string(ZRHA_RSTATUS_FAULTED));
            rc != 0)
            return rc;
        return s_.set_value(zr::Kind::Resource, r.name, zr::Scope::System, "Status_msg", node_,
                            "Start failed: " + why + ".");
    });
    return false;
}

bool Engine::stop_resource(ResourceView &r)
{
    int was = r.state;
    set_state(r, ZRHA_RSTATE_STOPPING);
    // Taken from the state before STOPPING was set. No monitor runs for a resource that was up
    // without one or whose start failed; in other states, MONITOR_FAILED among them, MONITOR_STOP
    // is run.
    bool monitor_ran = was != ZRHA_RSTATE_ONLINE_NOT_MONITORED && was != ZRHA_RSTATE_START_FAILED;
    // STOP is not tried when MONITOR_STOP fails: the resource becomes STOP_FAILED, and
    // start_resource refuses to start it in that state.
    if (monitor_ran && r.has("MONITOR_STOP") && !run(r, "MONITOR_STOP")) {
        set_state(r, ZRHA_RSTATE_STOP_FAILED);
        return false;
    }
    if (r.has("STOP") && !run(r, "STOP")) {
        set_state(r, ZRHA_RSTATE_STOP_FAILED);
        return false;
    }
    set_state(r, ZRHA_RSTATE_OFFLINE);
    set_offline_status(r, false);
    return true;
}

bool Engine::load(const std::string &group, GroupView &g)
{
    int rc = s_.read([&] { return load_group(s_, group, node_, g); });
    if (rc != 0)
        syslog(LOG_ERR, "cannot read resource group %s: %s", group.c_str(), zrha_strerror(rc));
    return rc == 0;
}

bool Engine::load_r(const std::string &resource, ResourceView &r, GroupView &g)
{
    // The resource is loaded first because it names the group to load. Both are loaded in one
    // read, and false means that neither view may be used.
    int rc = s_.read([&] {
        if (int e = load_resource(s_, resource, node_, r); e != 0)
            return e;
        return load_group(s_, r.group, node_, g);
    });
    if (rc != 0)
        syslog(LOG_ERR, "cannot read resource %s: %s", resource.c_str(), zrha_strerror(rc));
    return rc == 0;
}

// Starts the resource only if its group is up here and it is enabled but not yet up; otherwise
// there is nothing to do and the request is done.
Result Engine::enable(const std::string &resource)
{
    ResourceView r;
    GroupView g;
    if (!load_r(resource, r, g))
        return Result::Failed;
    bool group_up = g.state == ZRHA_RGSTATE_ONLINE || g.state == ZRHA_RGSTATE_ONLINE_FAULTED;
    if (!group_up || !r.enabled || is_up(r.state))
        return Result::Done;
    if (start_resource(r))
        return Result::Done;
    set_state(g, ZRHA_RGSTATE_ONLINE_FAULTED);
    // The group is given back only when the start itself failed and several() holds for it. With
    // STOP_FAILED or MONITOR_FAILED the group stays here as ONLINE_FAULTED and the request fails.
    return r.state == ZRHA_RSTATE_START_FAILED && several(g.name) ? give_place_back(g) : Result::Failed;
}

Result Engine::disable(const std::string &resource)
{
    ResourceView r;
    GroupView g;
    if (!load_r(resource, r, g))
        return Result::Failed;
    // The enabled flag is read afresh, so a resource that has been enabled again by now is not
    // stopped.
    if (r.state == ZRHA_RSTATE_OFFLINE || r.enabled)
        return Result::Done;
    return stop_resource(r) ? Result::Done : Result::Failed;
}

Result Engine::monitor(const std::string &resource)
{
    ResourceView r;
    GroupView g;
    if (!load_r(resource, r, g))
        return Result::Failed;
    // Acts only on a resource that is up without its monitor and is now marked as monitored, so
    // repeating the request runs nothing twice.
    if (r.state != ZRHA_RSTATE_ONLINE_NOT_MONITORED || !r.monitored)
        return Result::Done;
    if (r.has("MONITOR_START") && !run(r, "MONITOR_START")) {
        set_state(r, ZRHA_RSTATE_MONITOR_FAILED);
        return Result::Failed;
    }
    set_state(r, ZRHA_RSTATE_ONLINE);
    return Result::Done;
}

Result Engine::unmonitor(const std::string &resource)
{
    ResourceView r;
    GroupView g;
    if (!load_r(resource, r, g))
        return Result::Failed;
    if ((r.state != ZRHA_RSTATE_ONLINE && r.state != ZRHA_RSTATE_MONITOR_FAILED) || r.monitored)
        return Result::Done;
    // After a failed MONITOR_STOP the state is MONITOR_FAILED, which the check above accepts, so
    // another request tries again. The resource itself keeps running.
    if (r.has("MONITOR_STOP") && !run(r, "MONITOR_STOP")) {
        set_state(r, ZRHA_RSTATE_MONITOR_FAILED);
        return Result::Failed;
    }
    set_state(r, ZRHA_RSTATE_ONLINE_NOT_MONITORED);
    return Result::Done;
}

// Runs UPDATE only on a resource that is up. A failure fails the request and is recorded by run,
// but the resource keeps its state.
Result Engine::update(const std::string &resource)
{
    ResourceView r;
    GroupView g;
    if (!load_r(resource, r, g))
        return Result::Failed;
    if (!is_up(r.state) || !r.has("UPDATE"))
        return Result::Done;
    return run(r, "UPDATE") ? Result::Done : Result::Failed;
}

} // namespace rgm
