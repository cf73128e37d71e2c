// The request side of the monitor: lanes that serialise requests per tag,
// and the start, query, stop and signal requests.
#include "pmfd_monitor.h"
#include "zr_logtext.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <syslog.h>
#include <vector>

namespace pmf {

namespace {

std::string not_registered(const std::string &name) { return "tag " + name + " is not registered"; }

} // namespace

void Monitor::request(uint64_t client, Request req)
{
    // The dead-man switch is armed at once, never behind a request that
    // waits: a late one would fence the node.
    if (req.op == Op::DeadMan) {
        host_->reply(client, arm_dead_man(req.dead_man_ms, std::move(req.argv)));
        return;
    }
    std::string name = req.tag;
    Pending p;
    p.client = client;
    p.req = std::move(req);
    lanes_[name].queue.push_back(std::move(p));
    pump(name);
}

void Monitor::pump(const std::string &name)
{
    auto it = lanes_.find(name);
    if (it == lanes_.end())
        return;
    Lane &lane = it->second;
    // Bounded by the queue: each pass takes one request off it.
    while (!lane.busy && !lane.queue.empty()) {
        Pending p = std::move(lane.queue.front());
        lane.queue.pop_front();
        uint64_t client = p.client;
        std::optional<Reply> r = begin(lane, std::move(p));
        if (r)
            host_->reply(client, *r);
    }
    if (!lane.busy && lane.queue.empty())
        lanes_.erase(it);
}

std::optional<Reply> Monitor::begin(Lane &lane, Pending p)
{
    switch (p.req.op) {
    case Op::Query:
        return find(p.req.tag) != nullptr ? Reply{kExitOk, ""} : Reply{kExitFailed, ""};
    case Op::Start:
        return begin_start(lane, std::move(p));
    case Op::Stop:
        return begin_stop(lane, std::move(p));
    case Op::Kill:
        return begin_kill(lane, std::move(p));
    case Op::List:
        return list_tags();
    case Op::KillAll:
        return begin_kill_all(lane, std::move(p));
    case Op::DeadMan:
        return arm_dead_man(p.req.dead_man_ms, p.req.argv); // served at once by request()
    }
    return Reply{kExitUsage, "unknown request"};
}

std::optional<Reply> Monitor::begin_start(Lane &lane, Pending p)
{
    const std::string name = p.req.tag;
    if (find(name) != nullptr)
        return Reply{kExitFailed, "tag " + name + " is already registered"};
    Tag t;
    t.id = next_id_++;
    t.name = name;
    t.order = p.req;
    t.window = retry_window_for(p.req);
    std::string cmd;
    for (const auto &w : p.req.argv)
        cmd += (cmd.empty() ? "" : " ") + w;
    uint64_t id = t.id;
    tags_.emplace(id, std::move(t));
    names_[name] = id;
    Tag *tag = find(id);
    syslog(LOG_INFO, "tag <%s>: registered: %s", name.c_str(), zr::log_text(cmd).c_str());
    if (!start_run(tag, true)) {
        std::string why = std::string("cannot start ") + p.req.argv[0] + ": " + strerror(errno);
        drop(tag, "not registered: its command could not be started");
        return Reply{kExitFailed, why};
    }
    p.starting = tag->current;
    lane.busy = std::make_unique<Pending>(std::move(p));
    return std::nullopt;
}

std::optional<Reply> Monitor::begin_stop(Lane &lane, Pending p)
{
    Tag *tag = find(p.req.tag);
    if (tag == nullptr)
        return Reply{kExitFailed, not_registered(p.req.tag)};
    tag->state = State::Stopping;
    tag->restart_at = 0;
    mark(tag->id);
    if (p.req.signal == 0) {
        drop(tag, "monitoring ended by request; its processes are left running");
        return Reply{kExitOk, ""};
    }
    std::set<pid_t> keepers = keepers_of(tag);
    int n = signal_keepers(keepers, p.req.signal);
    syslog(LOG_INFO, "tag <%s>: stop requested: signal %d sent to %d processes", tag->name.c_str(),
           p.req.signal, n);
    if (keepers.empty()) {
        drop(tag, "stopped: no process was left");
        return Reply{kExitOk, ""};
    }
    if (p.req.wait == 0 && p.req.signal == SIGKILL) {
        host_->reply(p.client, Reply{kExitOk, ""});
        p.answered = true;
        return hold(lane, std::move(p), std::move(keepers), host_->now_ms() + kKillSettleMs);
    }
    if (p.req.wait == 0)
        return Reply{kExitOk, ""};
    int64_t until = host_->now_ms() + int64_t{p.req.wait} * 1000; // read before p is moved
    return hold(lane, std::move(p), std::move(keepers), until);
}

std::optional<Reply> Monitor::begin_kill(Lane &lane, Pending p)
{
    Tag *tag = find(p.req.tag);
    if (tag == nullptr)
        return Reply{kExitFailed, not_registered(p.req.tag)};
    std::set<pid_t> keepers = keepers_of(tag);
    int n = signal_keepers(keepers, p.req.signal);
    syslog(LOG_INFO, "tag <%s>: signal %d sent to %d processes", tag->name.c_str(), p.req.signal, n);
    if (n == 0)
        return Reply{kExitFailed, "tag " + tag->name + " has no process to signal"};
    if (p.req.wait == 0)
        return Reply{kExitOk, ""};
    int64_t until = host_->now_ms() + int64_t{p.req.wait} * 1000; // read before p is moved
    return hold(lane, std::move(p), std::move(keepers), until);
}

// Every tag of a resource group (named GROUP,RESOURCE,...) at once: the
// monitoring of each ends (no action runs, nothing restarts) and every
// process of their trees gets SIGKILL. The node stops serving; other tags
// (zrgmd's own) stay.
std::optional<Reply> Monitor::begin_kill_all(Lane &lane, Pending p)
{
    std::set<pid_t> keepers;
    for (const auto &[id, tag] : tags_) {
        if (tag.name.find(',') != std::string::npos)
            for (pid_t k : keepers_of(&tag))
                keepers.insert(k);
    }
    syslog(LOG_WARNING, "every tag is killed by request");
    stop_groups(SIGKILL);
    if (p.req.wait == 0 || keepers.empty())
        return Reply{kExitOk, ""};
    int64_t until = host_->now_ms() + int64_t{p.req.wait} * 1000; // read before p is moved
    return hold(lane, std::move(p), std::move(keepers), until);
}

// Arms the dead-man switch for ms (again: the deadline moves, and command
// replaces the one given before), or disarms it for 0. Only a change of
// state is logged: the switch is armed again at every renewal of the
// node's presence. Once it fired, every arming is answered so until it is
// disarmed: an arming that was sent in time but came late (its sender
// still takes its node for serving) learns that the node was fenced, and
// so does the next one if that answer was lost.
Reply Monitor::arm_dead_man(int ms, std::vector<std::string> command)
{
    dead_man_cmd_ = std::move(command);
    if (ms == 0) {
        if (dead_man_at_ > 0)
            syslog(LOG_NOTICE, "dead-man switch disarmed");
        dead_man_at_ = 0;
        dead_man_fired_ = false;
        save_dead_man();
        return Reply{kExitOk, ""};
    }
    if (dead_man_at_ == 0)
        syslog(LOG_NOTICE, "dead-man switch armed: every tag is killed unless it is armed again within %d ms", ms);
    dead_man_at_ = host_->now_ms() + ms;
    dead_man_ms_ = ms;
    // Recorded before the answer: a pmfd killed after it goes on with it.
    save_dead_man();
    return Reply{kExitOk, dead_man_fired_ ? kDeadManFired : ""};
}

void Monitor::dead_man_check(int64_t now)
{
    if (dead_man_at_ == 0 || now < dead_man_at_)
        return;
    dead_man_at_ = 0;
    dead_man_fired_ = true;
    save_dead_man();
    syslog(LOG_ERR, "dead-man switch not armed again within %d ms: killing every tag", dead_man_ms_);
    stop_groups(SIGKILL);
    if (dead_man_cmd_.empty())
        return;
    std::string cmd;
    for (const auto &w : dead_man_cmd_)
        cmd += (cmd.empty() ? "" : " ") + w;
    pid_t pid = spawn_command(dead_man_cmd_);
    if (pid < 0) {
        syslog(LOG_ERR, "dead-man switch: cannot run %s: %s", cmd.c_str(), strerror(errno));
        return;
    }
    syslog(LOG_NOTICE, "dead-man switch: running %s", cmd.c_str());
    dead_man_runs_.insert(pid);
}

// Keeps the request on its lane until the keepers' trees are gone or the deadline passes.
std::optional<Reply> Monitor::hold(Lane &lane, Pending p, std::set<pid_t> keepers, int64_t deadline)
{
    p.keepers = std::move(keepers);
    p.deadline = deadline;
    lane.busy = std::make_unique<Pending>(std::move(p));
    return std::nullopt;
}

void Monitor::finish(const std::string &name, const Reply &reply)
{
    auto it = lanes_.find(name);
    if (it == lanes_.end() || !it->second.busy)
        return;
    uint64_t client = it->second.busy->client;
    bool answered = it->second.busy->answered;
    it->second.busy.reset();
    if (!answered)
        host_->reply(client, reply);
    pump(name);
}

void Monitor::start_answer(Run *run, const Reply &reply)
{
    for (auto &[name, lane] : lanes_) {
        if (lane.busy && lane.busy->starting == run->keeper) {
            std::string n = name; // finish() may erase the lane
            finish(n, reply);
            return;
        }
    }
}

void Monitor::check_waits()
{
    std::vector<std::string> done;
    for (auto &[name, lane] : lanes_) {
        if (!lane.busy || lane.busy->keepers.empty())
            continue;
        for (auto k = lane.busy->keepers.begin(); k != lane.busy->keepers.end();)
            k = runs_.count(*k) == 0 ? lane.busy->keepers.erase(k) : std::next(k);
        if (lane.busy->keepers.empty())
            done.push_back(name);
    }
    for (const auto &name : done)
        finish(name, Reply{kExitOk, ""});
}

void Monitor::tick()
{
    int64_t now = host_->now_ms();
    std::vector<std::pair<std::string, int>> late;
    for (auto &[name, lane] : lanes_) {
        if (lane.busy && lane.busy->deadline >= 0 && lane.busy->deadline <= now)
            late.emplace_back(name, lane.busy->answered ? -1 : lane.busy->req.wait);
    }
    for (const auto &[name, wait] : late) {
        if (wait < 0) {
            finish(name, Reply{}); // answered already
            continue;
        }
        bool all = name == kListTag; // a kill of every tag
        syslog(LOG_INFO, "%s%s%s: processes still running after %d seconds", all ? "every tag" : "tag <",
               all ? "" : name.c_str(), all ? "" : ">", wait);
        finish(name, Reply{kExitFailed, (all ? "every tag" : "tag " + name) + ": processes still running after " +
                                            std::to_string(wait) + " seconds"});
    }
    dead_man_check(now);
    std::vector<uint64_t> late_actions;
    for (auto &[id, tag] : tags_) {
        if (tag.state == State::Action && tag.action > 0 && tag.action_deadline <= now)
            late_actions.push_back(id);
    }
    for (uint64_t id : late_actions) {
        if (Tag *tag = find(id))
            action_late(tag);
    }
    std::vector<uint64_t> due;
    for (auto &[id, tag] : tags_) {
        if (tag.state == State::Waiting && tag.restart_at <= now)
            due.push_back(id);
    }
    for (uint64_t id : due) {
        if (Tag *tag = find(id))
            respawn(tag);
    }
    if (now >= next_scan_) {
        scan_levels();
        if (any_ancestor_)
            scan_ancestors();
    }
}

int64_t Monitor::next_deadline() const
{
    int64_t next = -1;
    auto take = [&next](int64_t t) {
        if (t >= 0 && (next < 0 || t < next))
            next = t;
    };
    for (const auto &[name, lane] : lanes_) {
        if (lane.busy)
            take(lane.busy->deadline);
    }
    if (dead_man_at_ > 0)
        take(dead_man_at_);
    if (any_ancestor_)
        take(next_scan_);
    for (const auto &[id, tag] : tags_) {
        if (tag.state == State::Waiting)
            take(tag.restart_at);
        if (tag.state == State::Action && tag.action > 0)
            take(tag.action_deadline);
        if (tag.order.level >= 1 && tag.state == State::Running && tag.current >= 0)
            take(next_scan_);
    }
    return next;
}

} // namespace pmf
