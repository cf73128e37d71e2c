// zrtest_root.h - a private root for one test: a fresh temporary directory
// that ZR_ROOT points at, with the platform's commands under
// ROOT/usr/cluster/bin, a cluster store with this machine's host name as
// node 1, and the environment programs under test need (syslog capture,
// fault injection).
#ifndef ZRTEST_ROOT_H
#define ZRTEST_ROOT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "syslog_capture.h"
#include "zrtest_run.h"
#include "zrtest_util.h" // wait_until, read_file, ...

namespace zrtest {

class PrivateRoot {
public:
    // Creates the root and a cluster store holding the given nodes (default:
    // this machine's host name as node 1). Sets in this process's environment,
    // so that children inherit them: ZR_ROOT, ZR_TEST_SYSLOG (a capture file
    // inside the root), ZR_FAULTS (the fault plan inside the root), LD_PRELOAD
    // (the syslog and fault preload libraries), ASAN_OPTIONS tolerant of the
    // preload; under ZRTEST_ETCD (zrtest_etcd.h) also ZR_STORE=etcd, the
    // fixture's ZR_ETCD_ENDPOINTS and a ZR_ETCD_PREFIX of the root's own. The platform's built programs (pmfadm, pmfd, hatimerun, zrgmd,
    // zrctl, as far as they are built) are linked into ROOT/usr/cluster/bin.
    explicit PrivateRoot(std::vector<std::pair<std::string, int>> nodes = {});
    // Ends every daemon it started, removes the directory, restores the environment.
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot &) = delete;
    PrivateRoot &operator=(const PrivateRoot &) = delete;

    const std::string &path() const;              // the root directory
    std::string rooted(const std::string &abs) const; // path() + abs

    // Runs zrctl with the given arguments (split on blanks; use run() for
    // arguments holding blanks) and returns what it did.
    RunResult zrctl(const std::string &args) const;
    // Runs a program with arguments, optional standard input, and a deadline.
    RunResult run(const std::vector<std::string> &argv, const std::string &input = "",
                  int timeout_seconds = 60) const;

    // Registers a type from types/ of the source tree (for instance
    // "ORNX.lhost"), or from a file path.
    void register_type(const std::string &name_or_file) const;

    // What the programs of this root logged so far (the capture file).
    std::vector<LogRecord> syslog() const;
    void syslog_clear() const;

    // Starts pmfd for this root, in a process group of its own (kOwnGroup),
    // and waits until it answers; stopped by the destructor.
    void start_pmfd();
    // The pid of the pmfd that start_pmfd() started (0: none).
    int pmfd_pid() const;
    // SIGKILL to that pmfd, as a crash (its tags' processes stay); start_pmfd() starts another.
    void kill_pmfd();

private:
    struct Impl;
    Impl *impl_;
};

// The host name of this machine (the default node name).
std::string hostname();

} // namespace zrtest

#endif // ZRTEST_ROOT_H
