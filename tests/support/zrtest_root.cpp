// A private root per test: its folder, environment, store and daemons.
#include "zrtest_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "zrtest_etcd.h"
#include "zrtest_util.h"

namespace zrtest {

namespace {

// The constructor saves these and the destructor puts them back. A variable set for the root but
// absent here would leak into later tests.
const char *const kEnvNames[] = {"ZR_ROOT",    "ZR_TEST_SYSLOG", "ZR_FAULTS",         "LD_PRELOAD",
                                 "ASAN_OPTIONS", "ZR_STORE",      "ZR_ETCD_ENDPOINTS", "ZR_ETCD_PREFIX"};


// Makes each parent in turn: "/a/b" makes "/a", then "/a/b". The search starts at 1 to pass the
// leading slash. Errors are ignored, as a folder may exist already.
void mkdirs(const std::string &path)
{
    for (size_t pos = 1;; ++pos) {
        pos = path.find('/', pos);
        mkdir(path.substr(0, pos).c_str(), 0755);
        if (pos == std::string::npos)
            return;
    }
}


bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// ASAN_OPTIONS for the programs a test runs: the preloaded libraries come
// before the sanitizer's runtime, and leak detection is off because the
// short-lived programs deliberately release nothing at exit (the test
// binaries themselves keep it on). Other options are kept.
std::string asan_options(const char *old)
{
    std::string out;
    std::stringstream in(old != nullptr ? old : "");
    std::string item;
    while (std::getline(in, item, ':')) {
        // Old values of the two forced options are dropped: "detect_leaks=1:abort_on_error=1"
        // becomes "abort_on_error=1:verify_asan_link_order=0:detect_leaks=0".
        if (item.empty() || item.rfind("verify_asan_link_order=", 0) == 0 || item.rfind("detect_leaks=", 0) == 0)
            continue;
        out += item + ":";
    }
    return out + "verify_asan_link_order=0:detect_leaks=0";
}

// Links every executable file of the build's platform folders (pmfd,
// pmfadm, hatimerun, zrgmd, zrctl, ...) into bin.
void link_platform_programs(const std::string &bin)
{
    std::string top = std::string(ZRTEST_BUILD_DIR) + "/src/platform";
    DIR *areas = opendir(top.c_str());
    // A missing folder is no error: the root comes up without the programs, and start_pmfd reports
    // it if pmfd is then needed.
    if (areas == nullptr)
        return;
    while (struct dirent *a = readdir(areas)) {
        if (a->d_name[0] == '.')
            continue;
        std::string area = top + "/" + a->d_name;
        DIR *d = opendir(area.c_str());
        if (d == nullptr)
            continue;
        while (struct dirent *e = readdir(d)) {
            std::string path = area + "/" + e->d_name;
            struct stat st;
            // stat follows links, so a link to a program counts. Shared libraries can carry the
            // execute bit too, hence the check for ".so".
            if (e->d_name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                (st.st_mode & S_IXUSR) == 0 || strstr(e->d_name, ".so") != nullptr)
                continue;
            symlink(path.c_str(), (bin + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    closedir(areas);
}

} // namespace

// dir must stay ahead of root, which is initialized from it. In saved_env, nullopt marks a
// variable that was unset, as opposed to empty; pmfd is 0 while no daemon is recorded.
struct PrivateRoot::Impl {
    TempDir dir{"zrt"};
    std::string root = dir.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
    pid_t pmfd = 0;
};

std::string hostname()
{
    // Zero-filled and one byte larger than the size passed, so a name that gets cut still ends in
    // a null.
    char buf[HOST_NAME_MAX + 1] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The order matters: folders first, then the old environment is saved before any of it is changed,
// and zrctl runs last because it inherits the new settings. Without nodes, this host becomes node
// 1.
PrivateRoot::PrivateRoot(std::vector<std::pair<std::string, int>> nodes) : impl_(new Impl)
{
    const std::string &r = impl_->root;
    for (const char *d : {"/usr/cluster/bin", "/var/cluster/run", "/var/cluster/rgm/rt", "/opt", "/tmp"})
        mkdirs(r + d);

    for (const char *name : kEnvNames) {
        const char *v = getenv(name);
        // Copied into a string, because the pointer from getenv may not survive a later setenv.
        impl_->saved_env.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string preload = syslog_preload_path();
#ifdef ZRTEST_FAULT_PRELOAD
    preload += std::string(":") + ZRTEST_FAULT_PRELOAD;
#endif
    setenv("ZR_ROOT", r.c_str(), 1);
    setenv("ZR_TEST_SYSLOG", (r + "/syslog").c_str(), 1);
    setenv("ZR_FAULTS", (r + "/faults").c_str(), 1);
    // Takes effect in programs started from now on; the running test binary has been loaded
    // already.
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ASAN_OPTIONS", asan_options(getenv("ASAN_OPTIONS")).c_str(), 1);
    // On the fixture's etcd members, each root has a prefix of its own.
    if (std::string etcd = etcd_fixture_dir(); !etcd.empty()) {
        std::string endpoints = read_file(etcd + "/endpoints");
        // The fixture program ends the file with a newline, which must not become part of the last
        // URL.
        while (!endpoints.empty() && endpoints.back() == '\n')
            endpoints.pop_back();
        setenv("ZR_STORE", "etcd", 1);
        setenv("ZR_ETCD_ENDPOINTS", endpoints.c_str(), 1);
        // The last part of the root's path becomes the prefix: a root /tmp/zrtA1 gives
        // "/zrt/zrtA1/".
        setenv("ZR_ETCD_PREFIX", ("/zrt/" + r.substr(r.rfind('/') + 1) + "/").c_str(), 1);
    }

    // The platform's programs, as far as they are built.
    link_platform_programs(r + "/usr/cluster/bin");

    if (nodes.empty())
        nodes.emplace_back(hostname(), 1);
    std::vector<std::string> steps = {"cluster create zrt"};
    for (const auto &n : nodes)
        steps.push_back("node add " + n.first + " " + std::to_string(n.second));
    for (const auto &s : steps) {
        RunResult res = zrctl(s);
        if (res.status != 0) {
            std::string why = "zrctl " + s + ": " + res.err;
            // A constructor that throws does not get its destructor run, so it is called by hand
            // to restore the environment and remove the folder.
            this->~PrivateRoot();
            throw std::runtime_error(why);
        }
    }
}

namespace {

// The last lines the programs of a root logged, to standard error, when the
// test that made it failed: what the daemons did is lost with the root.
void show_log_of_failed_test(const std::string &file)
{
    // Null when the root is destroyed outside a running test.
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    if (t == nullptr || !t->result()->Failed())
        return;
    constexpr size_t kLines = 200;
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // PRIORITY|FACILITY|OPTION|IDENT|MESSAGE|WHEN (syslog_shim.cpp)
        std::vector<std::string> f;
        // Splits off at most five fields; WHEN is read after the last bar instead.
        // "3|24|1|pmfd|started|12:00" is shown as "12:00 <3> pmfd: started".
        for (size_t pos = 0, bar; f.size() < 5; pos = bar + 1) {
            bar = line.find('|', pos);
            f.push_back(line.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
            if (bar == std::string::npos)
                break;
        }
        size_t last = line.rfind('|');
        std::string when = f.size() == 5 && last != std::string::npos ? line.substr(last + 1) : "";
        lines.push_back(when + " <" + (f.empty() ? "" : f[0]) + "> " + (f.size() > 3 ? f[3] : "") + ": " +
                        (f.size() > 4 ? f[4] : line));
        // Trims at twice the limit so that long logs do not shift the vector on each line: the
        // 401st line drops the oldest 201.
        if (lines.size() > 2 * kLines)
            lines.erase(lines.begin(), lines.end() - kLines);
    }
    // Between trims up to 400 lines are held; with 350, printing starts at index 150.
    size_t from = lines.size() > kLines ? lines.size() - kLines : 0;
    fprintf(stderr, "--- the last %zu of %s's lines (the test failed):\n", lines.size() - from, file.c_str());
    for (size_t i = from; i < lines.size(); ++i)
        fprintf(stderr, "%s\n", lines[i].c_str());
    fprintf(stderr, "--- end of the log\n");
}

} // namespace

// The log is shown before the folder that holds it goes, and pmfd is stopped before its files are
// removed. pmfd has 5 seconds to end after SIGTERM, then gets SIGKILL.
PrivateRoot::~PrivateRoot()
{
    if (impl_ == nullptr)
        return;
    show_log_of_failed_test(impl_->root + "/syslog");
    if (impl_->pmfd > 0) {
        kill(impl_->pmfd, SIGTERM);
        // The poll also reaps the daemon once it has ended, so the second waitpid is needed just
        // after SIGKILL.
        bool gone = wait_until([&] { return waitpid(impl_->pmfd, nullptr, WNOHANG) == impl_->pmfd; }, 5000);
        if (!gone) {
            kill(impl_->pmfd, SIGKILL);
            waitpid(impl_->pmfd, nullptr, 0);
        }
    }
    impl_->dir.remove();
    for (const auto &e : impl_->saved_env) {
        if (e.second)
            setenv(e.first.c_str(), e.second->c_str(), 1);
        else
            unsetenv(e.first.c_str());
    }
    delete impl_;
    impl_ = nullptr;
}

const std::string &PrivateRoot::path() const { return impl_->root; }

std::string PrivateRoot::rooted(const std::string &abs) const { return impl_->root + abs; }

RunResult PrivateRoot::zrctl(const std::string &args) const
{
    // Runs zrctl straight from the build folder, so it does not depend on the links in the root's
    // bin.
    return run(words(std::string(ZRTEST_BUILD_DIR) + "/src/platform/zrctl/zrctl " + args));
}

RunResult PrivateRoot::run(const std::vector<std::string> &argv, const std::string &input, int timeout_seconds) const
{
    // Ignored for the whole test, as it always was here: a program that ends
    // without reading its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    Spawn how;
    how.group = Spawn::Group::Own;
    return zrtest::run(argv, timeout_seconds * 1000, input, how);
}

void PrivateRoot::register_type(const std::string &name_or_file) const
{
    // A slash marks a path; a bare name is looked up in the source tree's types folder.
    std::string file = name_or_file.find('/') != std::string::npos
                           ? name_or_file
                           : std::string(ZRTEST_SOURCE_DIR) + "/types/" + name_or_file;
    // file is passed as an argument of its own, not through zrctl() and its splitting into words.
    RunResult res = run({std::string(ZRTEST_BUILD_DIR) + "/src/platform/zrctl/zrctl", "type", "register", file});
    if (res.status != 0)
        throw std::runtime_error("zrctl type register " + file + ": " + res.err);
}

std::vector<LogRecord> PrivateRoot::syslog() const { return syslog_read_file(impl_->root + "/syslog"); }

// truncate does not create a file, so nothing happens when no log exists yet.
void PrivateRoot::syslog_clear() const { truncate((impl_->root + "/syslog").c_str(), 0); }

int PrivateRoot::pmfd_pid() const { return impl_->pmfd; }

// Reaps the daemon and sets the pid to 0, so that start_pmfd can start a new one and the
// destructor signals nothing.
void PrivateRoot::kill_pmfd()
{
    if (impl_->pmfd <= 0)
        return;
    kill(impl_->pmfd, SIGKILL);
    waitpid(impl_->pmfd, nullptr, 0);
    impl_->pmfd = 0;
}

// Returns once the socket accepts a connection, or throws after 10 seconds or as soon as the
// daemon ends. Does nothing while a pid is recorded.
void PrivateRoot::start_pmfd()
{
    if (impl_->pmfd > 0)
        return;
    std::string prog = impl_->root + "/usr/cluster/bin/pmfd";
    if (!exists(prog))
        throw std::runtime_error("pmfd is not built");
    Spawn how = kOwnGroup;
    how.in = kDevNull;
    pid_t pid = spawn({prog, "-f"}, how);
    if (pid < 0)
        throw std::runtime_error("cannot run pmfd: " + std::string(strerror(errno)));
    // Stored before the wait, so that the destructor still stops a daemon that runs but did not
    // answer in time.
    impl_->pmfd = pid;
    std::string sock = impl_->root + "/var/cluster/run/pmfd.sock";
    bool died = false;
    bool up = wait_until(
        [&] {
            if (socket_accepts(sock))
                return true;
            died = waitpid(pid, nullptr, WNOHANG) == pid;
            // Also true for a dead daemon, which ends the wait early; died tells the two cases
            // apart afterwards.
            return died;
        },
        10000);
    // waitpid has reaped it already, so the pid must not be signalled or waited for again.
    if (died)
        impl_->pmfd = 0;
    if (!up || died)
        throw std::runtime_error("pmfd did not answer on " + sock);
}

} // namespace zrtest
