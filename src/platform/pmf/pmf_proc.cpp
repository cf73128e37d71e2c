#include "pmf_proc.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unordered_map>

#include "zr_fd.h"

namespace pmf {

bool parse_stat(const std::string &text, ProcInfo *info)
{
    // "pid (comm) S ppid ...": comm may hold blanks and parentheses, so the
    // fields after it start after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    char *end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || pid <= 0)
        return false;
    char state = 0;
    long ppid = -1;
    unsigned long long start = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime: the start time is the 20th field after comm.
    int got = sscanf(text.c_str() + close + 1,
                     " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                     &ppid, &start);
    if (got < 2 || ppid < 0)
        return false;
    info->pid = static_cast<pid_t>(pid);
    info->ppid = static_cast<pid_t>(ppid);
    info->state = state;
    info->start = got == 3 ? start : 0;
    return true;
}

namespace {

bool read_stat(const std::string &path, ProcInfo *info)
{
    zr::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false; // gone meanwhile
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    return n > 0 && parse_stat(std::string(buf, static_cast<size_t>(n)), info);
}

} // namespace

uint64_t proc_start_time(pid_t pid, const std::string &proc_dir)
{
    ProcInfo info;
    if (pid <= 0 || !read_stat(proc_dir + "/" + std::to_string(pid) + "/stat", &info))
        return 0;
    return info.state == 'Z' || info.state == 'X' ? 0 : info.start;
}

std::vector<ProcInfo> proc_snapshot(const std::string &proc_dir)
{
    std::vector<ProcInfo> out;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(proc_dir.c_str()), closedir);
    if (!dir)
        return out;
    while (struct dirent *e = readdir(dir.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        ProcInfo info;
        if (read_stat(proc_dir + "/" + e->d_name + "/stat", &info))
            out.push_back(info);
    }
    return out;
}

std::map<pid_t, int> descendants(const std::vector<ProcInfo> &procs, pid_t root, pid_t skip)
{
    std::unordered_multimap<pid_t, const ProcInfo *> children;
    for (const auto &p : procs)
        children.emplace(p.ppid, &p);
    std::map<pid_t, int> out;
    std::deque<std::pair<pid_t, int>> todo{{root, 0}};
    // Bounded: each pid is entered once, and the table is finite.
    while (!todo.empty()) {
        auto [pid, depth] = todo.front();
        todo.pop_front();
        auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it) {
            const ProcInfo *c = it->second;
            // A zombie has ended, and its children went to a reaper already.
            if (c->pid == root || c->pid == skip || out.count(c->pid) != 0 || c->state == 'Z' || c->state == 'X')
                continue;
            out[c->pid] = depth + 1;
            todo.emplace_back(c->pid, depth + 1);
        }
    }
    return out;
}

} // namespace pmf
