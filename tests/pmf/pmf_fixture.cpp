/*
 * Gives each test a private root directory with its own pmfd and looks processes up through /proc.
 * Constructing a Root exports the environment that programs started afterwards inherit, so it has
 * to come before any start_pmfd or pmfadm call. While pmfd_ is positive it names a child still to
 * be reaped; stop_pmfd and kill_pmfd set it back to -1 once waitpid has collected it.
 */
#include "pmf_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "syslog_capture.h"

namespace pmftest {

namespace {

using Clock = std::chrono::steady_clock;

std::string proc_stat(pid_t pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/stat");
}

} // namespace

Result run(const std::vector<std::string> &argv, int timeout_s)
{
    return zrtest::run(argv, timeout_s * 1000);
}

// Signal 0 delivers nothing and only checks the pid; EPERM means the process is there but belongs
// to another user. The pid > 0 guard matters because kill takes 0 and negative values, such as the
// -1 of read_pid, as groups of processes.
bool exists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool alive(pid_t pid)
{
    if (!exists(pid))
        return false;
    std::string st = proc_stat(pid);
    // The name in parentheses may itself hold spaces and ')', so the fields are counted from the
    // last one: in "12 (a) b) Z 1" close is 8 and the state is at index 10.
    size_t close = st.rfind(')');
    return close != std::string::npos && close + 2 < st.size() && st[close + 2] != 'Z' && st[close + 2] != 'X';
}

pid_t parent_of(pid_t pid)
{
    std::string st = proc_stat(pid);
    size_t close = st.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    if (sscanf(st.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

std::string comm_of(pid_t pid)
{
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

pid_t read_pid(const std::string &path)
{
    std::string s = read_file(path);
    // The newline shows that the write is complete: "12", read while "1234\n" is being written,
    // gives -1 and not pid 12.
    if (s.empty() || s.back() != '\n')
        return -1;
    return static_cast<pid_t>(atoi(s.c_str()));
}

Root::Root()
{
    setenv("ZR_ROOT", path_.c_str(), 1);
    setenv("ZR_TEST_SYSLOG", file("syslog").c_str(), 1);
    setenv("LD_PRELOAD", zrtest::syslog_preload_path().c_str(), 1);
    // With a preloaded library ahead of it, the ASan runtime would otherwise refuse to start.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
    mkdir((path_ + "/usr").c_str(), 0755);
    mkdir((path_ + "/usr/cluster").c_str(), 0755);
    mkdir((path_ + "/usr/cluster/bin").c_str(), 0755);
    symlink(PMFADM_PATH, (path_ + "/usr/cluster/bin/pmfadm").c_str());
}

Root::~Root()
{
    if (pmfd_ > 0)
        stop_pmfd();
    dir_.remove();
    unsetenv("LD_PRELOAD");
}

std::string Root::script(const std::string &name, const std::string &body) const
{
    std::string p = file(name);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
}

void Root::start_pmfd()
{
    pid_t pid = zrtest::spawn({PMFD_PATH, "-f"}, {.in = zrtest::kDevNull, .out = zrtest::kDevNull});
    if (pid < 0)
        throw std::runtime_error(std::string("cannot run pmfd: ") + strerror(errno));
    pmfd_ = pid;
    std::string sock = path_ + "/var/cluster/run/pmfd.sock";
    bool died = false;
    bool up = wait_until(
        [&] {
            // Noticing an early exit ends the wait before its 10 seconds are up. This call also
            // reaps the child, after which the pid may be reused.
            died = waitpid(pid, nullptr, WNOHANG) == pid;
            return died || zrtest::socket_accepts(sock);
        },
        10000);
    if (died || !up) {
        pmfd_ = -1;
        throw std::runtime_error("pmfd did not come up");
    }
}

int Root::stop_pmfd()
{
    if (pmfd_ <= 0)
        return -1;
    kill(pmfd_, SIGTERM);
    int ws = 0;
    // Only the call that reaps pmfd fills ws, so an end by a signal gives -1, as a forced kill
    // does.
    bool ended = wait_until([&] { return waitpid(pmfd_, &ws, WNOHANG) == pmfd_; }, 10000);
    if (!ended) {
        kill(pmfd_, SIGKILL);
        waitpid(pmfd_, nullptr, 0);
    }
    pmfd_ = -1;
    return ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

void Root::kill_pmfd()
{
    if (pmfd_ <= 0)
        return;
    kill(pmfd_, SIGKILL);
    waitpid(pmfd_, nullptr, 0);
    pmfd_ = -1;
}

Result Root::pmfadm(const std::vector<std::string> &args, int timeout_s) const
{
    std::vector<std::string> argv = {PMFADM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout_s);
}

std::vector<std::string> Root::log() const
{
    return zrtest::syslog_lines(zrtest::syslog_read_file(file("syslog")));
}

bool Root::logged(const std::string &needle) const
{
    for (const auto &l : log()) {
        if (l.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

bool Root::wait_logged(const std::string &needle, int timeout_ms) const
{
    return wait_until([&] { return logged(needle); }, timeout_ms);
}

} // namespace pmftest
