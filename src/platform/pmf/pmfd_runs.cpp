// The run side of the monitor: finding a tag, starting a run, its keeper's
// reports, and the children that end (the rest of a run's end is in
// pmfd_life.cpp).
#include "pmfd_monitor.h"
#include "zr_logtext.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <syslog.h>
#include <unordered_map>
#include <vector>

namespace pmf {

namespace {

// The sentinel has to be tested before the wait macros, which would decode it as a real status. A
// command that calls exit(127) gives "exit status 127"; one ended by SIGKILL gives "signal 9".
std::string status_text(int status)
{
    if (status == kStatusUnknown)
        return "an exit status only its keeper saw (the keeper was taken over from an earlier pmfd)";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

// Names lead to ids and ids to tags, so a name missing from either map gives null.
Monitor::Tag *Monitor::find(const std::string &name)
{
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : find(it->second);
}

Monitor::Tag *Monitor::find(uint64_t id)
{
    auto it = tags_.find(id);
    return it == tags_.end() ? nullptr : &it->second;
}

// On failure it returns false with errno set, and the tag is left as it was. On success the tag
// points at the new run through the keeper's pid, which is also the key in runs_.
bool Monitor::start_run(Tag *tag, bool initial)
{
    zr::UniqueFd report;
    zr::UniqueFd go;
    pid_t keeper = spawn_keeper(tag->order.argv, &report, &go);
    if (keeper < 0) {
        // Logging may change errno, so it is saved here and put back for the caller.
        int err = errno;
        syslog(LOG_ERR, "tag <%s>: cannot start %s: %s", tag->name.c_str(), zr::log_text(tag->order.argv[0]).c_str(),
               strerror(err));
        errno = err;
        return false;
    }
    auto run = std::make_unique<Run>();
    run->tag_id = tag->id;
    run->record_id = tag->id;
    run->keeper = keeper;
    run->keeper_start = proc_start_time(keeper);
    run->initial = initial;
    run->began_ms = host_->now_ms();
    // The number is taken before the move, which leaves report empty; it is the key for
    // on_report() and for the event loop.
    int fd = report.get();
    run->report = std::move(report);
    report_fds_[fd] = keeper;
    host_->watch(fd);
    runs_[keeper] = std::move(run);
    tag->current = keeper;
    tag->state = State::Running;
    // The record first, then the command: a pmfd that dies in between
    // leaves a keeper that starts nothing.
    mark(tag->id);
    save_records();
    release_keeper(&go);
    return true;
}

// Descriptors that are not report pipes go to on_pidfd(). For a pipe the path is descriptor,
// keeper pid, run.
void Monitor::on_report(int fd)
{
    auto it = report_fds_.find(fd);
    if (it == report_fds_.end()) {
        on_pidfd(fd);
        return;
    }
    auto r = runs_.find(it->second);
    if (r != runs_.end())
        drain(r->second.get());
}

void Monitor::drain(Run *run)
{
    // Bounded: a keeper sends two reports, and the pipe ends at its exit.
    for (int i = 0; i < 64 && run->report.valid(); i++) {
        KeeperMsg m{};
        ssize_t n = read(run->report.get(), &m, sizeof m);
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe is empty but still open: the keeper lives, and the pipe stays watched for its
        // next report.
        if (n < 0 && errno == EAGAIN)
            return;
        if (n == static_cast<ssize_t>(sizeof m)) {
            handle_msg(run, m);
            continue;
        }
        // End of the pipe (or a short read, which a pipe never gives for
        // these writes): the keeper has nothing more to say.
        host_->unwatch(run->report.get());
        // The event loop and this map both go by the descriptor's number, so both forget it before
        // reset() closes it and the number can be used again.
        report_fds_.erase(run->report.get());
        run->report.reset();
    }
}

// A run can outlive its tag, so tag may be null throughout. When a command cannot be executed, the
// keeper may send both a kStarted with the errno and, after its child's _exit(127), a kCmdExit.
void Monitor::handle_msg(Run *run, const KeeperMsg &m)
{
    Tag *tag = find(run->tag_id);
    const char *name = tag != nullptr ? tag->name.c_str() : "(ended)";
    mark_run(run);
    if (m.kind == kStarted) {
        run->started = true;
        run->cmd = m.pid;
        run->cmd_start = m.value == 0 ? proc_start_time(m.pid) : 0;
        if (m.value != 0) {
            std::string why = std::string("cannot execute ") +
                              (tag != nullptr ? tag->order.argv[0] : std::string("the command")) + ": " +
                              strerror(m.value);
            syslog(LOG_ERR, "tag <%s>: %s", name, why.c_str());
            // Only the first run decides whether the tag gets registered. A later run that cannot
            // execute its command keeps its tag here. After drop() neither tag nor name may be
            // used, which is why the message was built beforehand.
            if (run->initial && tag != nullptr) {
                drop(tag, "not registered: its command could not be executed");
                start_answer(run, Reply{kExitFailed, why});
            }
            return;
        }
        syslog(LOG_INFO, "tag <%s>: started process %d", name, static_cast<int>(m.pid));
        run->counted[m.pid] = 0;
        if (run->initial)
            start_answer(run, Reply{kExitOk, ""});
        return;
    }
    if (m.kind != kCmdExit)
        return;
    run->cmd_gone = true;
    run->counted.erase(m.pid);
    syslog(LOG_INFO, "tag <%s>: process %d ended with %s", name, static_cast<int>(m.pid),
           status_text(m.value).c_str());
    // The command's exit matters only to the tag's current run, and only once. With a negative
    // level it does not end the run: that happens in keeper_gone(), when the whole tree has been
    // reaped.
    if (tag == nullptr || tag->current != run->keeper || run->ended || tag->order.level < 0)
        return;
    // At level 0 only the command itself counts, so the run ends now even if its descendants live
    // on. Higher levels need a look at the processes still there.
    if (tag->order.level == 0) {
        run_ended(tag, run, "its process ended");
        return;
    }
    scan_one(tag, run, proc_snapshot());
}

// Sorts an ended child by its pid: a keeper, a dead-man command or an action program. False means
// none of these, and the caller then treats it as an orphan.
bool Monitor::on_child_exit(pid_t pid, int status)
{
    if (runs_.count(pid) != 0) {
        keeper_gone(pid, status);
        return true;
    }
    if (dead_man_runs_.erase(pid) != 0) {
        syslog(LOG_NOTICE, "dead-man switch: its command ended with %s", status_text(status).c_str());
        return true;
    }
    auto a = actions_.find(pid);
    if (a == actions_.end())
        return false;
    Tag *tag = find(a->second);
    actions_.erase(a);
    syslog(LOG_INFO, "tag <%s>: the action program ended with %s", tag != nullptr ? tag->name.c_str() : "(ended)",
           status_text(status).c_str());
    // An action program that is no longer the tag's current one changes nothing. If the tag has
    // left the Action state meanwhile, the result is not acted on and the tag may only be
    // forgotten.
    if (tag != nullptr && tag->action == pid) {
        mark(tag->id);
        tag->action = -1;
        if (tag->state == State::Action)
            after_action(tag, status);
        else
            maybe_forget(tag);
    }
    return true;
}

void Monitor::keeper_gone(pid_t pid, int status)
{
    auto r = runs_.find(pid);
    if (r == runs_.end())
        return;
    Run *run = r->second.get();
    mark_run(run);
    // The keeper's exit can be noticed before its last reports are read. Without this drain, a run
    // whose kStarted is still in the pipe would be taken below for one that never started.
    drain(run);
    if (run->report.valid()) {
        host_->unwatch(run->report.get());
        report_fds_.erase(run->report.get());
        run->report.reset();
    }
    for (zr::UniqueFd *fd : {&run->keeper_fd, &run->cmd_fd}) {
        if (fd->valid()) { // a run taken over
            host_->unwatch(fd->get());
            pidfds_.erase(fd->get());
            fd->reset();
        }
    }
    Tag *tag = find(run->tag_id);
    if (status != kStatusUnknown && WIFSIGNALED(status))
        syslog(LOG_ERR, "tag <%s>: its keeper %d was ended by signal %d; that run's processes are no "
               "longer followed", tag != nullptr ? tag->name.c_str() : "(ended)", static_cast<int>(pid),
               WTERMSIG(status));
    if (tag != nullptr && run->initial && !run->started) {
        drop(tag, "not registered: its command could not be started");
        start_answer(run, Reply{kExitFailed, "the command could not be started"});
        // The tag was dropped, so the pointer must not reach the check below.
        tag = nullptr;
    }
    // Copied because erasing the run destroys it, and the tag is looked up once more after that.
    uint64_t tag_id = run->tag_id;
    // A run that already ended, as at level 0 when its command exits, must not end twice, and an
    // old run must not end its successor.
    if (tag != nullptr && tag->current == pid && !run->ended)
        run_ended(tag, run, "all its processes are gone");
    runs_.erase(pid);
    // run_ended may have dropped the tag: look it up again.
    if (Tag *t = find(tag_id))
        maybe_forget(t);
    check_waits();
}

} // namespace pmf
