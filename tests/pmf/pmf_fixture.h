// pmf_fixture.h - a private root with its own pmfd for one test, and the
// helpers the process monitor's tests share: running pmfadm, scripts,
// process lookups, the captured system log.
#ifndef PMF_FIXTURE_H
#define PMF_FIXTURE_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "zrtest_run.h"
#include "zrtest_util.h"

namespace pmftest {

using Result = zrtest::RunResult;

// Runs argv with a deadline; standard output and error captured.
Result run(const std::vector<std::string> &argv, int timeout_s = 30);

using zrtest::wait_until;

// Whether the process exists and has not ended (a zombie has ended).
bool alive(pid_t pid);
// Whether the pid names any process, zombies included.
bool exists(pid_t pid);
// The parent pid and the name (comm) of a process; -1 / "" when gone.
pid_t parent_of(pid_t pid);
std::string comm_of(pid_t pid);

using zrtest::read_file;
using zrtest::read_lines;
// Reads a pid written into a file; -1 until the file holds one.
pid_t read_pid(const std::string &path);

// A fresh root under /tmp that ZR_ROOT (and the syslog capture) point at
// in this process and its children.
class Root {
public:
    Root();
    ~Root();
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes an executable /bin/sh script into the root and returns its path.
    std::string script(const std::string &name, const std::string &body) const;

    // Starts `pmfd -f` and waits until its socket accepts.
    void start_pmfd();
    // SIGTERM to pmfd; its exit status (or -1 when it did not end in 10 s).
    int stop_pmfd();
    pid_t pmfd_pid() const { return pmfd_; }
    // SIGKILL to pmfd, as a crash: its tags' processes stay.
    void kill_pmfd();

    Result pmfadm(const std::vector<std::string> &args, int timeout_s = 30) const;
    // "priority|ident|message" of what the programs logged so far.
    std::vector<std::string> log() const;
    bool logged(const std::string &needle) const;
    bool wait_logged(const std::string &needle, int timeout_ms) const;

private:
    zrtest::TempDir dir_{"pmft"};
    std::string path_ = dir_.path();
    pid_t pmfd_ = -1;
};

} // namespace pmftest

#endif // PMF_FIXTURE_H
