// Runs one method program under its time-out.
#include "zrgmd_method.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zr_child.h"
#include "zr_origin.h"

namespace rgm {

namespace {

// How often the tick runs while a method runs.
constexpr int kTickMs = 250;
// After the SIGKILL, how long to wait for the method to end.
constexpr int kKillWaitMs = 60 * 1000;

} // namespace

void note_method_run(const std::string &file, int pid)
{
    std::string tmp = file + ".new";
    {
        std::ofstream out(tmp);
        out << pid << ' ' << zr::start_time_of(pid) << ' ' << zr::process_origin() << '\n';
        if (!out)
            return;
    }
    rename(tmp.c_str(), file.c_str());
}

int end_left_methods(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    std::vector<std::string> records;
    // Bounded by the folder's entries.
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".run") == 0)
            records.push_back(name);
    }
    closedir(d);
    int ended = 0;
    for (const auto &name : records) {
        std::string file = dir + "/" + name;
        std::ifstream in(file);
        int pid = 0;
        std::string started, origin;
        in >> pid >> started >> origin;
        unlink(file.c_str());
        // A record of another boot, or of this node before it was killed
        // and started again in a new pid namespace, names processes that
        // ended with it: its pid and group are other processes' here. (A
        // record without its origin, of an earlier zrgmd, is taken as of
        // this namespace.)
        if (pid <= 1 || (!origin.empty() && origin != zr::process_origin()))
            continue;
        // The method itself, the same process as recorded; or, once it is
        // gone, the rest of its group (whose id no new process can take
        // while one of the group lives).
        std::string now = zr::start_time_of(pid);
        bool ours = now.empty() ? kill(-pid, 0) == 0 : now == started && getpgid(pid) == pid;
        if (!ours)
            continue;
        std::string resource = name.substr(0, name.size() - 4);
        syslog(LOG_NOTICE, "a method of resource %s still runs from the zrgmd before this one (process group %d): ended",
               resource.c_str(), pid);
        kill(-pid, SIGKILL);
        ++ended;
    }
    return ended;
}

std::string MethodResult::describe() const
{
    switch (outcome) {
    case Outcome::Exited:
        return "exit status " + std::to_string(code);
    case Outcome::Signaled:
        return std::string("killed by signal ") + std::to_string(code) + " (" + strsignal(code) + ")";
    case Outcome::TimedOut:
        return cancelled ? std::string("cancelled") : "timed out after " + std::to_string(seconds) + " s";
    case Outcome::NotRun:
        return "not run: " + output;
    }
    return "unknown";
}

std::string command_text(const std::vector<std::string> &argv)
{
    std::string s;
    for (const auto &a : argv) {
        if (!s.empty())
            s += ' ';
        s += a;
    }
    return s;
}

std::string log_tee_library()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    // Installed: beside the program or in ../lib; in the build tree, beside zrctl.
    for (const std::string &cand :
         {dir + "/libzrlogtee.so", dir + "/../lib/libzrlogtee.so", dir + "/../zrctl/libzrlogtee.so"})
        if (access(cand.c_str(), R_OK) == 0)
            return cand;
    return "";
}

std::string preload_with_log_tee()
{
    std::string tee = log_tee_library();
    const char *old = getenv("LD_PRELOAD");
    if (tee.empty() || old == nullptr || *old == '\0')
        return tee;
    return tee + ":" + old;
}

MethodResult run_method(const std::vector<std::string> &argv, int timeout_seconds, const Tick &tick,
                        int grace_seconds, const std::function<bool()> &cancelled, const MethodExtras &extras)
{
    MethodResult res;
    res.seconds = timeout_seconds;
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        res.output = "the program is not an absolute path";
        return res;
    }
    zr::ChildSpec job;
    job.argv = argv;
    job.timeout_ms = timeout_seconds * 1000;
    job.grace_ms = grace_seconds * 1000;
    job.kill_wait_ms = kKillWaitMs;
    job.max_output = kMaxOutput;
    job.tick = tick ? tick : Tick([] {});
    job.cut_short = cancelled;
    job.tick_ms = kTickMs;
    job.new_session = true;
    job.end_group_when_killed = true;
    job.env = extras.env;
    if (extras.started)
        job.on_start = [&](pid_t pid) { extras.started(static_cast<int>(pid)); };
    zr::ChildResult run = zr::run_child(job);
    res.code = run.code;
    res.cancelled = run.cut_short;
    res.output = std::move(run.output);
    switch (run.end) {
    case zr::ChildEnd::NotRun:
        res.outcome = Outcome::NotRun;
        if (run.exec_errno != 0)
            res.output = "cannot execute " + argv[0] + ": " + strerror(run.exec_errno);
        break;
    case zr::ChildEnd::TimedOut:
        res.outcome = Outcome::TimedOut;
        break;
    case zr::ChildEnd::Signaled:
        res.outcome = Outcome::Signaled;
        break;
    case zr::ChildEnd::Exited:
        res.outcome = Outcome::Exited;
        break;
    }
    return res;
}

} // namespace rgm
