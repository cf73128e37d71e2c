#include "timed_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "zr_child.h"

namespace hr {
namespace {

// After SIGKILL, how long to wait for the group to go before giving up.
constexpr int kKillWaitSeconds = 5;

} // namespace

int timed_run(int seconds, char *const argv[])
{
    zr::ChildSpec job;
    for (char *const *a = argv; *a != nullptr; ++a)
        job.argv.emplace_back(*a);
    job.search_path = true;
    job.timeout_ms = seconds * 1000;
    job.grace_ms = kGraceSeconds * 1000;
    job.kill_wait_ms = kKillWaitSeconds * 1000;
    job.in = job.out = job.err = zr::Stream::Inherit;
    // And every other descriptor it was given.
    job.keep_descriptors = true;
    // The program gets the signal mask and dispositions hatimerun was given.
    job.clear_signal_mask = false;
    job.default_sigpipe = false;
    job.forward = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    // Orphans of the program come back to us, so that none is left a zombie.
    job.subreaper = true;
    job.on_timeout = [&] { fprintf(stderr, "hatimerun: %s timed out after %d seconds\n", argv[0], seconds); };
    zr::ChildResult res = zr::run_child(job);
    switch (res.end) {
    case zr::ChildEnd::NotRun:
        if (res.exec_errno == 0) {
            fprintf(stderr, "hatimerun: cannot %s\n", res.output.c_str());
            return kExitFailure;
        }
        fprintf(stderr, "hatimerun: cannot run %s: %s\n", argv[0], strerror(res.exec_errno));
        return res.exec_errno == ENOENT || res.exec_errno == ENOTDIR ? kExitNotFound : kExitCannotExec;
    case zr::ChildEnd::TimedOut:
        if (res.outlived)
            fprintf(stderr, "hatimerun: processes of %s outlived SIGKILL\n", argv[0]);
        return kExitTimedOut;
    case zr::ChildEnd::Signaled:
        return kExitSignalBase + res.code;
    case zr::ChildEnd::Exited:
        return res.code;
    }
    return kExitFailure;
}

} // namespace hr
