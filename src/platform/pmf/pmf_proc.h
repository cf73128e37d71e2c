// pmf_proc.h - the process table as /proc shows it, and the trees in it.
#ifndef PMF_PROC_H
#define PMF_PROC_H

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pmf {

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?'; // R, S, D, Z, T, ...
};

// Parses the text of /proc/<pid>/stat; false when it is not one.
bool parse_stat(const std::string &text, ProcInfo *info);

// Every process of the system, read from `proc_dir` (normally "/proc").
std::vector<ProcInfo> proc_snapshot(const std::string &proc_dir = "/proc");

// The living (not zombie) descendants of root, root itself excluded, each
// with its depth below root (children 1, grandchildren 2, ...).
std::map<pid_t, int> descendants(const std::vector<ProcInfo> &procs, pid_t root);

} // namespace pmf

#endif // PMF_PROC_H
