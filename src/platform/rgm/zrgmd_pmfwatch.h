// zrgmd_pmfwatch.h - zrgmd's watch over the node's pmfd: pmfd keeps zrgmd
// (its tag zrgmd.NODE) and zrgmd keeps pmfd. When pmfd is gone (its lock is
// free), zrgmd starts it again within a second, and the new pmfd takes the
// tags over from its records (zrgmd's own among them). zrgmd also tells the
// cluster whether its node's pmfd runs: the per-node value "Pmfd_pid" of the
// cluster (0: not running), which zrctl status shows.
#ifndef ZRGMD_PMFWATCH_H
#define ZRGMD_PMFWATCH_H

#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>

#include "zr_store.h"

namespace rgm {

// How often the watch looks at pmfd's lock, and how long a start of pmfd may take.
constexpr int64_t kPmfdWatchMs = 200;
constexpr int kPmfdStartSeconds = 10;

// The pid of the pmfd that holds the root's lock; 0 when none does (-1:
// held by a process this one cannot see).
pid_t pmfd_holder();

// A time when the node's pmfd was not running: from the last look that saw
// the one that died to the first that saw the next one serve (monotonic ms).
struct PmfdOutage {
    int64_t from = 0;
    int64_t to = 0;
};

class PmfdWatch {
public:
    // restart: start pmfd again when it is gone (zrgmd -p); else only watch.
    explicit PmfdWatch(bool restart) : restart_(restart) {}
    // Looks at pmfd (at most every kPmfdWatchMs) and starts it again when
    // it is gone and restarting is on.
    void check(int64_t now_ms);
    // When check() looks next (monotonic ms): the daemon's loop wakes for it.
    int64_t next_ms() const { return restart_ ? next_ms_ : INT64_MAX; }
    // Writes the node's Pmfd_pid when it changed since the last write.
    void publish(zr::Store &store, const std::string &node);
    // The last few times pmfd was gone and came back (started again here,
    // or another pmfd than at the last look), oldest first.
    const std::deque<PmfdOutage> &outages() const { return outages_; }

private:
    bool restart_;
    int64_t next_ms_ = 0;
    pid_t seen_ = -2;      // the pmfd last seen (-2: not looked yet)
    pid_t published_ = -2; // the value last written (-2: none yet)
    int64_t alive_ms_ = 0;  // the last look that saw pmfd run
    std::deque<PmfdOutage> outages_;
    void came_back(int64_t now_ms);
};

} // namespace rgm

#endif // ZRGMD_PMFWATCH_H
