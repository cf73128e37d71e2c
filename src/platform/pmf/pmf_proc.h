// pmf_proc.h - the process table as /proc shows it, and the trees in it.
#ifndef PMF_PROC_H
#define PMF_PROC_H

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pmf {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?'; // R, S, D, Z, T, ...
    uint64_t start = 0; // when it started, in clock ticks since boot: with the pid, its identity
};

// Parses the text of /proc/<pid>/stat; false when it is not one.
bool parse_stat(const std::string &text, ProcInfo *info);

// Every process of the system, read from `proc_dir` (normally "/proc").
std::vector<ProcInfo> proc_snapshot(const std::string &proc_dir = "/proc");

// The living (not zombie) descendants of root, root itself excluded, each
// with its depth below root (children 1, grandchildren 2, ...). The subtree
// of `skip` (a pmfd that runs inside a tree it monitors) is left out.
std::map<pid_t, int> descendants(const std::vector<ProcInfo> &procs, pid_t root, pid_t skip = 0);

// The start time of a living process (see ProcInfo::start); 0 when there
// is no such process.
uint64_t proc_start_time(pid_t pid, const std::string &proc_dir = "/proc");

} // namespace pmf

#endif // PMF_PROC_H
