// Runs one method program under its time-out.
#include "zrgmd_method.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "zr_child.h"

namespace rgm {

namespace {

// How often the tick runs while a method runs.
constexpr int kTickMs = 250;
// After the SIGKILL, how long to wait for the method to end.
constexpr int kKillWaitMs = 60 * 1000;

} // namespace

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

MethodResult run_method(const std::vector<std::string> &argv, int timeout_seconds, const Tick &tick,
                        int grace_seconds, const std::function<bool()> &cancelled)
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
