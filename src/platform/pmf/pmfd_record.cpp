// The records of the tags, and their taking over by a pmfd that starts
// after one that died.
//
// Each tag has one file in the record folder, named by its id, holding the
// tag's request, its retry state and every run of it whose keeper lives:
// the keeper's and the command's pids with their start times (a pid with
// another start time is another process, never taken). A file is written
// whole to a temporary name and renamed over the old one, owner-only, so a
// pmfd killed at any moment leaves the old record or the new one. It is not
// synced to disk: a record describes processes, which do not outlive the
// machine, and one written before the machine restarted is known by its
// boot id and removed, as is one of a node (pid namespace) that was
// started again, known by the namespace and the start of its first process. The dead-man switch, while it is armed, has a
// record of its own beside them, so that it too outlives a pmfd that dies.
//
// The keepers outlive a pmfd that dies (they go to the next reaper up). A
// new pmfd cannot wait for them, so it watches each keeper and command on a
// pidfd: the keeper's end still tells that the whole tree is gone, the
// command's end that it ended; the command's exit status went to the keeper
// and is lost. A keeper that is an ancestor of the new pmfd (the tag of a
// zrgmd that started this pmfd) never ends before pmfd: that run ends when
// its tree, leaving out pmfd's own, is empty.
#include "pmfd_monitor.h"
#include "zr_logtext.h"
#include "zr_origin.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace pmf {

namespace {

using nlohmann::json;

// The dead-man switch's record, beside those of the tags (which are named by number).
constexpr const char *kDeadManRecord = "deadman";

// How long processes that cannot be taken over get after SIGTERM before SIGKILL.
constexpr int kEndGraceMs = 2000;

// Where a record's processes live: the machine's boot and the pid namespace.
json origin()
{
    return {{"boot", zr::boot_id()}, {"pidns", zr::pid_namespace()}, {"pidns_start", zr::pid_namespace_start()}};
}

// Whether a record was written in this boot and pid namespace (one written
// by a pmfd that did not record its namespace's start is taken by number).
bool same_origin(const json &rec)
{
    return rec.value("boot", std::string()) == zr::boot_id() &&
           rec.value("pidns", std::string()) == zr::pid_namespace() &&
           (!rec.contains("pidns_start") || rec["pidns_start"] == zr::pid_namespace_start());
}

std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool from_hex(const std::string &hex, std::string *out)
{
    if (hex.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; j++) {
            char c = hex[j];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<char>(v));
    }
    return true;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The pidfd of a living process with this start time; invalid when that
// process is gone (or its pid is another's now).
zr::UniqueFd open_same(pid_t pid, uint64_t start)
{
    if (pid <= 0 || start == 0)
        return zr::UniqueFd();
    zr::UniqueFd fd(pidfd_open(pid));
    // Checked after the pidfd is open: it then stays this process's.
    if (fd.valid() && proc_start_time(pid) != start)
        fd.reset();
    return fd;
}

// The temporary file of a record: a dot name, which is never read as one.
std::string temp_of(const std::string &dir, uint64_t id) { return dir + "/." + std::to_string(id) + ".tmp"; }

// Moves the written temporary file to path, atomically. A record that is
// there already is exchanged with it and the old one, now at the temporary
// name, removed: renaming over an existing file makes some file systems
// (ext4) write the new file's data out at once, which costs milliseconds
// on the restart path, while an exchange does not. A pmfd killed in between
// leaves the old record at the dot name, which is never read and is
// overwritten by the next write.
bool put_in_place(const std::string &tmp, const std::string &path)
{
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        unlink(tmp.c_str());
        return true;
    }
    // No record yet (ENOENT), or a file system without exchange (EINVAL).
    return rename(tmp.c_str(), path.c_str()) == 0;
}

bool write_whole(const std::string &path, const std::string &tmp, const std::string &text, std::string *why)
{
    zr::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    size_t off = 0;
    while (fd.valid() && off < text.size()) {
        ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    int err = errno;
    bool ok = fd.valid() && off == text.size() && close(fd.release()) == 0 && put_in_place(tmp, path);
    if (!ok) {
        err = errno != 0 ? errno : err;
        unlink(tmp.c_str());
        *why = strerror(err);
    }
    return ok;
}

} // namespace

RetryWindow retry_window_for(const Request &req)
{
    // Without -n, a tag with an action program restarts as long as the
    // action allows it; a tag without one is not restarted.
    int limit = req.has_retries ? req.retries : (req.action.empty() ? 0 : -1);
    return RetryWindow(limit, req.period > 0 ? int64_t{req.period} * 60000 : 0);
}

bool Monitor::save_record(uint64_t id)
{
    std::string path = record_dir_ + "/" + std::to_string(id);
    json runs = json::array();
    for (const auto &[pid, run] : runs_) {
        if (run->record_id != id)
            continue;
        json counted = json::array();
        for (const auto &[cpid, level] : run->counted)
            counted.push_back({cpid, level, proc_start_time(cpid)});
        runs.push_back({{"keeper", run->keeper}, {"keeper_start", run->keeper_start}, {"cmd", run->cmd},
                        {"cmd_start", run->cmd_start}, {"started", run->started}, {"initial", run->initial},
                        {"cmd_gone", run->cmd_gone}, {"ended", run->ended}, {"began_ms", run->began_ms},
                        {"counted", counted}});
    }
    const Tag *tag = find(id);
    if (tag == nullptr && runs.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            syslog(LOG_WARNING, "cannot remove the record %s: %s", path.c_str(), strerror(errno));
        return true;
    }
    json rec = origin();
    rec["id"] = id;
    rec["runs"] = runs;
    if (tag != nullptr) {
        rec["tag"] = {{"request", to_hex(encode_request(tag->order))},
                      {"state", static_cast<int>(tag->state)},
                      {"current", tag->current},
                      {"action", tag->action},
                      {"action_start", proc_start_time(tag->action)},
                      {"action_deadline", tag->action_deadline},
                      {"restart_at", tag->restart_at},
                      {"last_run_ms", tag->last_run_ms},
                      {"restarts", tag->restarts},
                      {"stamps", std::vector<int64_t>(tag->window.stamps().begin(), tag->window.stamps().end())},
                      {"total", tag->window.total()}};
    }
    std::string why;
    if (write_whole(path, temp_of(record_dir_, id), rec.dump(), &why))
        return true;
    syslog(LOG_WARNING, "tag <%s>: cannot write its record %s: %s; a pmfd started after this one could not "
           "take it over", tag != nullptr ? tag->name.c_str() : "(ended)", path.c_str(), why.c_str());
    return false;
}

void Monitor::save_dead_man()
{
    if (record_dir_.empty())
        return;
    std::string path = record_dir_ + "/" + kDeadManRecord;
    if (dead_man_at_ == 0) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            syslog(LOG_WARNING, "cannot remove the record %s: %s", path.c_str(), strerror(errno));
        return;
    }
    json rec = origin();
    rec["at"] = dead_man_at_;
    rec["ms"] = dead_man_ms_;
    rec["command"] = dead_man_cmd_;
    std::string why;
    if (!write_whole(path, record_dir_ + "/." + kDeadManRecord + ".tmp", rec.dump(), &why))
        syslog(LOG_WARNING, "cannot write the record %s of the dead-man switch: %s; a pmfd started after this one "
               "would come up disarmed", path.c_str(), why.c_str());
}

// The switch as the pmfd that died left it: armed with its deadline (one
// that passed meanwhile fires at the next look), or disarmed.
void Monitor::take_over_dead_man()
{
    std::string path = record_dir_ + "/" + kDeadManRecord;
    if (access(path.c_str(), F_OK) != 0)
        return;
    try {
        std::ifstream in(path);
        json rec = json::parse(in);
        if (!same_origin(rec)) {
            syslog(LOG_NOTICE, "the record %s is from before the machine or node started: removed", path.c_str());
            unlink(path.c_str());
            return;
        }
        int64_t at = rec.at("at").get<int64_t>();
        int ms = rec.at("ms").get<int>();
        if (at <= 0 || ms <= 0 || ms > kMaxDeadManMs)
            throw std::runtime_error("its deadline is out of range");
        dead_man_cmd_ = rec.at("command").get<std::vector<std::string>>();
        dead_man_at_ = at;
        dead_man_ms_ = ms;
    } catch (const std::exception &e) {
        syslog(LOG_ERR, "the record %s cannot be used (%s): removed", path.c_str(), e.what());
        unlink(path.c_str());
        return;
    }
    int64_t left = std::max<int64_t>(0, dead_man_at_ - host_->now_ms());
    syslog(LOG_NOTICE, "dead-man switch taken over from an earlier pmfd: every tag is killed unless it is armed "
           "again within %lld ms", static_cast<long long>(left));
}

void Monitor::save_records()
{
    if (record_dir_.empty()) {
        dirty_.clear();
        return;
    }
    std::set<uint64_t> failed;
    for (uint64_t id : dirty_) {
        if (!save_record(id))
            failed.insert(id);
    }
    // Written again at the next change; the next event tries again.
    dirty_ = std::move(failed);
}

bool Monitor::adopt(Run *run, const std::vector<ProcInfo> &procs)
{
    run->keeper_fd = open_same(run->keeper, run->keeper_start);
    if (!run->keeper_fd.valid())
        return false;
    run->adopted = true;
    pidfds_[run->keeper_fd.get()] = {run->keeper, false};
    host_->watch(run->keeper_fd.get());
    if (!run->started) {
        // Killed between letting the keeper go and hearing from it: the
        // command is the keeper's oldest child (orphans handed to the
        // keeper came later); none, and the keeper ends by itself.
        for (const auto &p : procs) {
            if (p.ppid == run->keeper && p.state != 'Z' && (run->cmd <= 0 || p.start < run->cmd_start)) {
                run->cmd = p.pid;
                run->cmd_start = p.start;
            }
        }
        run->started = run->cmd > 0;
        if (run->started)
            run->counted[run->cmd] = 0;
    }
    if (run->started && !run->cmd_gone && run->cmd > 0) {
        run->cmd_fd = open_same(run->cmd, run->cmd_start);
        if (run->cmd_fd.valid()) {
            pidfds_[run->cmd_fd.get()] = {run->keeper, true};
            host_->watch(run->cmd_fd.get());
        }
    }
    // Bounded by the table: each step goes one parent up.
    std::map<pid_t, pid_t> parent;
    for (const auto &p : procs)
        parent[p.pid] = p.ppid;
    pid_t up = getppid();
    for (size_t i = 0; i < procs.size() && up > 1; i++) {
        if (up == run->keeper) {
            run->ancestor = true;
            any_ancestor_ = true;
            break;
        }
        auto it = parent.find(up);
        up = it == parent.end() ? 0 : it->second;
    }
    return true;
}

bool Monitor::end_unadopted(const std::string &name, const std::vector<std::pair<pid_t, uint64_t>> &known)
{
    std::vector<zr::UniqueFd> alive;
    std::vector<pid_t> pids;
    for (const auto &[pid, start] : known) {
        zr::UniqueFd fd = open_same(pid, start);
        if (!fd.valid())
            continue;
        kill(-pid, SIGTERM); // a command leads its own session and group
        kill(pid, SIGTERM);
        alive.push_back(std::move(fd));
        pids.push_back(pid);
    }
    if (alive.empty()) {
        syslog(LOG_WARNING, "tag <%s>: the keeper of its run is gone, and no process of that run is left", name.c_str());
        return false;
    }
    syslog(LOG_ERR, "tag <%s>: the keeper of its run is gone, so its %zu processes cannot be taken over: "
           "ending them", name.c_str(), alive.size());
    // Bounded: each pass waits until the grace ends or one more is gone.
    int64_t until = host_->now_ms() + kEndGraceMs;
    for (size_t gone = 0; gone < alive.size();) {
        std::vector<struct pollfd> fds;
        for (const auto &fd : alive)
            fds.push_back({fd.get(), POLLIN, 0});
        int64_t left = until - host_->now_ms();
        if (left <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0)
            break;
        gone = 0;
        for (const auto &p : fds)
            gone += (p.revents & POLLIN) != 0 ? 1 : 0;
    }
    for (size_t i = 0; i < alive.size(); i++) {
        struct pollfd p {alive[i].get(), POLLIN, 0};
        if (poll(&p, 1, 0) == 1)
            continue;
        syslog(LOG_WARNING, "tag <%s>: process %d did not end within %d ms of SIGTERM: SIGKILL", name.c_str(),
               static_cast<int>(pids[i]), kEndGraceMs);
        kill(-pids[i], SIGKILL);
        kill(pids[i], SIGKILL);
    }
    return true;
}

int Monitor::take_over()
{
    if (record_dir_.empty())
        return 0;
    if (mkdir(record_dir_.c_str(), 0700) != 0 && errno != EEXIST)
        syslog(LOG_ERR, "cannot create the record folder %s: %s", record_dir_.c_str(), strerror(errno));
    chmod(record_dir_.c_str(), 0700);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(record_dir_.c_str()), closedir);
    if (!dir)
        return 0;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == kDeadManRecord)
            continue;
        if (name[0] != '.')
            names.push_back(name);
        else if (name != "." && name != "..") // a write that a dying pmfd did not finish
            unlink((record_dir_ + "/" + name).c_str());
    }
    take_over_dead_man();
    std::vector<ProcInfo> procs = proc_snapshot();
    std::vector<uint64_t> taken;
    std::vector<Run *> gone_cmds; // runs whose command ended while no pmfd watched
    struct Lost {
        int64_t began_ms = 0;
        bool unstarted = false; // a first run whose command was never let go
        bool ended = false;     // processes were left, and were ended
    };
    std::map<uint64_t, Lost> lost; // tags whose current run could not be taken over
    for (const auto &file : names) {
        std::string path = record_dir_ + "/" + file;
        json rec;
        try {
            std::ifstream in(path);
            rec = json::parse(in);
        } catch (const std::exception &e) {
            syslog(LOG_ERR, "the record %s cannot be read (%s): removed", path.c_str(), e.what());
            unlink(path.c_str());
            continue;
        }
        try {
            if (!same_origin(rec)) {
                // Its processes ended with the machine (or the node's
                // namespace): a pmfd of a node that starts again starts
                // nothing by itself.
                syslog(LOG_NOTICE, "the record %s is from before the machine or node started: removed", path.c_str());
                unlink(path.c_str());
                continue;
            }
            uint64_t id = rec.at("id").get<uint64_t>();
            next_id_ = std::max(next_id_, id + 1);
            std::string name = "(ended)";
            if (rec.contains("tag")) {
                const json &t = rec["tag"];
                std::string bytes;
                Request order;
                std::string why;
                if (!from_hex(t.at("request").get<std::string>(), &bytes) || !decode_request(bytes, &order, &why))
                    throw std::runtime_error("its request is malformed");
                Tag tag;
                tag.id = id;
                tag.name = order.tag;
                tag.order = order;
                tag.window = retry_window_for(order);
                auto stamps = t.at("stamps").get<std::vector<int64_t>>();
                tag.window.restore(std::deque<int64_t>(stamps.begin(), stamps.end()), t.at("total").get<int64_t>());
                tag.state = static_cast<State>(std::clamp(t.at("state").get<int>(), 0, 3));
                tag.current = t.at("current").get<pid_t>();
                tag.action = t.at("action").get<pid_t>();
                tag.action_deadline = t.at("action_deadline").get<int64_t>();
                tag.restart_at = t.at("restart_at").get<int64_t>();
                tag.last_run_ms = t.at("last_run_ms").get<int64_t>();
                tag.restarts = t.at("restarts").get<int>();
                if (tag.action > 0) {
                    // Its answer would go to the dead pmfd: it is ended and asked again.
                    zr::UniqueFd fd = open_same(tag.action, t.at("action_start").get<uint64_t>());
                    if (fd.valid()) {
                        kill(-tag.action, SIGKILL);
                        kill(tag.action, SIGKILL);
                    }
                    tag.action = -1;
                }
                name = tag.name;
                if (names_.count(name) != 0)
                    throw std::runtime_error("its tag " + name + " is in another record too");
                names_[name] = id;
                tags_.emplace(id, std::move(tag));
                taken.push_back(id);
            }
            for (const json &r : rec.at("runs")) {
                auto run = std::make_unique<Run>();
                run->record_id = id;
                run->tag_id = find(id) != nullptr ? id : 0;
                run->keeper = r.at("keeper").get<pid_t>();
                run->keeper_start = r.at("keeper_start").get<uint64_t>();
                run->cmd = r.at("cmd").get<pid_t>();
                run->cmd_start = r.at("cmd_start").get<uint64_t>();
                run->started = r.at("started").get<bool>();
                run->initial = r.at("initial").get<bool>();
                run->cmd_gone = r.at("cmd_gone").get<bool>();
                run->ended = r.at("ended").get<bool>();
                run->began_ms = r.at("began_ms").get<int64_t>();
                std::vector<std::pair<pid_t, uint64_t>> known;
                if (run->cmd > 0 && !run->cmd_gone)
                    known.emplace_back(run->cmd, run->cmd_start);
                for (const json &c : r.at("counted")) {
                    pid_t pid = c.at(0).get<pid_t>();
                    run->counted[pid] = c.at(1).get<int>();
                    if (pid != run->cmd)
                        known.emplace_back(pid, c.at(2).get<uint64_t>());
                }
                if (runs_.count(run->keeper) != 0 || !adopt(run.get(), procs)) {
                    bool ended = end_unadopted(name, known);
                    if (const Tag *tag = find(id); tag != nullptr && tag->current == run->keeper)
                        lost[id] = Lost{run->began_ms, run->initial && !run->started, ended};
                    continue;
                }
                syslog(LOG_NOTICE, "tag <%s>: took over the run of keeper %d from an earlier pmfd", name.c_str(),
                       static_cast<int>(run->keeper));
                if (run->started && !run->cmd_gone && !run->cmd_fd.valid())
                    gone_cmds.push_back(run.get());
                runs_[run->keeper] = std::move(run);
            }
        } catch (const std::exception &e) {
            syslog(LOG_ERR, "the record %s cannot be used (%s): removed", path.c_str(), e.what());
            unlink(path.c_str());
            continue;
        }
        mark(rec.value("id", uint64_t{0}));
    }
    // What happened while no pmfd watched, now that every tag is in place.
    for (Run *run : gone_cmds)
        handle_msg(run, KeeperMsg{kCmdExit, run->cmd, kStatusUnknown});
    for (uint64_t id : taken) {
        Tag *tag = find(id);
        if (tag == nullptr)
            continue;
        auto r = runs_.find(tag->current);
        bool current = r != runs_.end() && r->second->tag_id == id;
        auto l = lost.find(id);
        if (tag->state == State::Running && !current && l != lost.end() && l->second.unstarted) {
            drop(tag, "not registered: the pmfd that took its request died before starting its command");
        } else if (tag->state == State::Running && !current) {
            // It ended while no pmfd watched (or what was left of it was
            // ended just now): a death like any other.
            Run gone;
            gone.keeper = tag->current;
            gone.began_ms = l != lost.end() ? l->second.began_ms : host_->now_ms();
            run_ended(tag, &gone, l != lost.end() && l->second.ended
                                      ? "its processes could not be taken over from an earlier pmfd"
                                      : "all its processes ended while no pmfd watched them");
        } else if (tag->state == State::Action) {
            // Its answer would have gone to the pmfd that died.
            Run gone;
            gone.keeper = tag->current;
            gone.began_ms = host_->now_ms() - tag->last_run_ms;
            tag->state = State::Running;
            run_ended(tag, &gone, "its action program was ended with the earlier pmfd; running it again");
        } else if (tag->state == State::Stopping) {
            maybe_forget(tag);
        }
    }
    int kept = 0;
    for (uint64_t id : taken)
        kept += find(id) != nullptr ? 1 : 0;
    if (!taken.empty())
        syslog(LOG_NOTICE, "tags taken over from an earlier pmfd: %d", kept);
    save_records();
    return kept;
}

bool Monitor::on_pidfd(int fd)
{
    auto it = pidfds_.find(fd);
    if (it == pidfds_.end())
        return false;
    auto [keeper, is_cmd] = it->second;
    auto r = runs_.find(keeper);
    if (r == runs_.end())
        return false;
    Run *run = r->second.get();
    if (!is_cmd) {
        keeper_gone(keeper, kStatusUnknown);
        return true;
    }
    host_->unwatch(fd);
    pidfds_.erase(it);
    run->cmd_fd.reset();
    handle_msg(run, KeeperMsg{kCmdExit, run->cmd, kStatusUnknown});
    return true;
}

void Monitor::scan_ancestors()
{
    std::vector<ProcInfo> procs = proc_snapshot();
    std::vector<pid_t> gone;
    any_ancestor_ = false;
    for (const auto &[pid, run] : runs_) {
        if (!run->ancestor)
            continue;
        if (!run->cmd_fd.valid() && descendants(procs, pid, getpid()).empty())
            gone.push_back(pid);
        else
            any_ancestor_ = true;
    }
    for (pid_t pid : gone)
        keeper_gone(pid, kStatusUnknown);
}

} // namespace pmf
