/*
 * Keeps the rules of the file named by ZR_FAULTS, so that a rule appended in one process steers
 * calls made in another and is used up by them. A change takes the lock, loads the lines, edits
 * them and writes a fresh file. plan_consult returns its verdict and saves the lowered counters
 * under the same lock, and running the verdict's command is left to its caller. With ZR_FAULTS
 * unset or empty, nothing is read or written.
 */
#include "fault_plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace zrtest {

namespace {

std::string plan_path()
{
    const char *p = getenv("ZR_FAULTS");
    return p != nullptr ? p : "";
}

// Holds the plan's lock file for its lifetime.
class PlanLock {
public:
    explicit PlanLock(const std::string &plan)
    {
        // The lock sits on a file of its own because write_lines renames a new file over the plan:
        // a lock on the plan itself would stay with the replaced file.
        fd_ = open((plan + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) != 0) {
            }
    }
    ~PlanLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    PlanLock(const PlanLock &) = delete;
    PlanLock &operator=(const PlanLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> out;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return out;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        std::string s(line, static_cast<size_t>(n));
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (!s.empty())
            out.push_back(s);
    }
    free(line);
    fclose(f);
    return out;
}

void write_lines(const std::string &path, const std::vector<std::string> &lines)
{
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "we");
    if (f == nullptr)
        return;
    for (const auto &l : lines)
        fprintf(f, "%s\n", l.c_str());
    // The rename swaps the whole plan in one step, so a process that opens the path finds the old
    // rules or the new ones.
    if (fclose(f) == 0)
        rename(tmp.c_str(), path.c_str());
    else
        unlink(tmp.c_str());
}

// Splits at tabs into at most max pieces. The last piece takes the rest of the line, tabs
// included, so the command of an H rule comes through join unchanged.
std::vector<std::string> fields(const std::string &line, size_t max)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() + 1 < max) {
        size_t tab = line.find('\t', pos);
        if (tab == std::string::npos)
            break;
        out.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    out.push_back(line.substr(pos));
    return out;
}

std::string join(const std::vector<std::string> &f)
{
    std::string s;
    for (size_t i = 0; i < f.size(); ++i)
        s += (i ? "\t" : "") + f[i];
    return s;
}

} // namespace

bool plan_append(const std::string &line)
{
    std::string path = plan_path();
    if (path.empty())
        return false;
    PlanLock lock(path);
    std::vector<std::string> lines = read_lines(path);
    lines.push_back(line);
    write_lines(path, lines);
    return true;
}

void plan_clear()
{
    std::string path = plan_path();
    if (path.empty())
        return;
    PlanLock lock(path);
    unlink(path.c_str());
}

PlanVerdict plan_consult(const char *call, const std::string &key, const std::string &alt_key)
{
    PlanVerdict v;
    std::string path = plan_path();
    struct stat st;
    // Checked before locking, so that a run without a plan creates no lock file.
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return v; // no plan: every call goes through untouched
    PlanLock lock(path);
    if (!lock.held())
        return v;
    std::vector<std::string> lines = read_lines(path);
    bool changed = false;
    for (auto &line : lines) {
        std::vector<std::string> f = fields(line, 6);
        if (f.size() != 6 || f[1] != call)
            continue;
        if (f[2] != "*" && f[2] != key && (alt_key.empty() || f[2] != alt_key))
            continue;
        if (f[0] == "F") {
            // With code 5, count 2 and skip 1, the first matching call only lowers skip, the next
            // two get code 5, and later ones pass on to the rules below.
            int code = atoi(f[3].c_str()), count = atoi(f[4].c_str()), skip = atoi(f[5].c_str());
            if (skip > 0) {
                f[5] = std::to_string(skip - 1);
            } else if (count > 0) {
                f[4] = std::to_string(count - 1);
                v.code = code;
                v.fault = true;
            } else {
                continue;
            }
        } else if (f[0] == "H") {
            int skip = atoi(f[3].c_str());
            if (skip > 0)
                f[3] = std::to_string(skip - 1);
            else if (f[4] == "0" && v.command.empty()) {
                // A command is handed out once. A second ready H rule keeps its 0 and waits for a
                // later call.
                f[4] = "1";
                v.command = f[5];
            } else
                continue;
        } else {
            continue;
        }
        line = join(f);
        changed = true;
        // A fault ends the search, so the rules below it keep their counters; a used-up skip or a
        // command does not end it.
        if (v.fault)
            break;
    }
    if (changed)
        write_lines(path, lines);
    return v;
}

} // namespace zrtest
