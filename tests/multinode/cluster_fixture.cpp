// The cluster of a test: made and ended through scripts/cluster.sh.
#include "cluster_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "zrha.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace e2e {

namespace {

// A descriptor closed at the end of the scope.
struct Sock {
    int fd;
    explicit Sock(int f) : fd(f) {}
    ~Sock()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Connects within the time-out: 0 connected, else the errno of the failure
// (ETIMEDOUT when nothing came back in time).
int timed_connect(int fd, const std::string &addr, int port, int timeout_ms)
{
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        return EINVAL;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

int node_value(const char *kind, const std::string &name, const char *tag, const std::string &node)
{
    int value = -1;
    // A changed configuration under the handle is read again (bounded).
    for (int attempt = 0; attempt < 20; ++attempt) {
        int rc = 0;
        if (strcmp(kind, "group") == 0) {
            zrha_resourcegroup_t h = nullptr;
            if (zrha_resourcegroup_open(name.c_str(), &h) != 0)
                return -1;
            rc = zrha_resourcegroup_get(h, tag, node.c_str(), &value);
            zrha_resourcegroup_close(h);
        } else {
            zrha_resource_t h = nullptr;
            if (zrha_resource_open(name.c_str(), nullptr, &h) != 0)
                return -1;
            rc = zrha_resource_get(h, tag, node.c_str(), &value);
            zrha_resource_close(h);
        }
        if (rc == 0)
            return value;
        if (rc != ZRHA_ERR_SEQID)
            return -1;
    }
    return -1;
}

} // namespace

int64_t mono_ms() { return zrtest::mono_ms(); }

Reach reach(const std::string &addr, int port, int timeout_ms)
{
    Sock s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int err = timed_connect(s.fd, addr, port, timeout_ms);
    if (err == 0)
        return Reach::Answers;
    return err == ECONNREFUSED ? Reach::Refused : Reach::Silent;
}

std::string http_get(const std::string &addr, int port, int timeout_ms)
{
    return zrtest::http_status(addr, port, timeout_ms);
}

void ClusterTest::SetUp()
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the nodes are network, UTS, mount and PID namespaces joined by a bridge";
}

void ClusterTest::UseEtcd()
{
#ifndef ZR_HAVE_ETCD
    GTEST_SKIP() << "the etcd store is not built";
#else
    if (access("/usr/bin/etcd", X_OK) != 0)
        GTEST_SKIP() << "etcd is not installed (scripts/deps.sh)";
    store_ = "etcd";
#endif
}

bool ClusterTest::Start(int nodes)
{
    // The nodes' first processes are orphaned when cluster.sh returns: this
    // process takes them, so that they are reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::pair<std::string, int>> list;
    for (int k = 1; k <= nodes; ++k) {
        nodes_.push_back("node" + std::to_string(k));
        list.emplace_back(nodes_.back(), k);
    }
    root_ = std::make_unique<zrtest::PrivateRoot>(list);
    if (store_ == "etcd") {
        // start makes the cluster in etcd: no store file is shared, nor made.
        for (const char *f : {"", "-wal", "-shm"})
            unlink(root_->rooted(std::string("/var/cluster/zr/cluster.db") + f).c_str());
    } else {
        for (const char *type : {"ORNX.lhost", "ORNX.cvn"})
            root_->register_type(type);
    }
    std::vector<std::string> args = {"start", root(), "-n", std::to_string(nodes), "-b", ZR_BUILD_DIR,
                                     "--store", store_};
    if (lease_ttl_ > 0)
        args.insert(args.end(), {"--lease-ttl", std::to_string(lease_ttl_)});
    zrtest::RunResult res = script(args);
    started_ = res.status == 0;
    if (!started_) {
        ADD_FAILURE() << "cluster.sh start: " << res.err;
        return false;
    }
    net_ = info("NET");
    return !net_.empty();
}

namespace {

// A process as /proc/PID/stat shows it: its state and its start time (in
// clock ticks since boot), which tells it from a later process with the
// same pid. Empty when there is no such process.
struct ProcStat {
    std::string state, start;
};

ProcStat proc_stat(const std::string &pid)
{
    std::istringstream in(zrtest::read_file("/proc/" + pid + "/stat"));
    std::string head;
    ProcStat st;
    // "PID (COMM) STATE ..." where COMM may hold blanks: the fields after
    // the last ") " are state (3), then start time (22).
    std::getline(in, head, '\0');
    size_t end = head.rfind(") ");
    if (end == std::string::npos)
        return st;
    std::istringstream fields(head.substr(end + 2));
    std::string word;
    for (int field = 3; field <= 22 && fields >> word; ++field) {
        if (field == 3)
            st.state = word;
        if (field == 22)
            st.start = word;
    }
    return st;
}

// Gone (its pid free, or now another process's: pids wrap around quickly
// on a busy machine), or a zombie this process (the subreaper of the
// nodes' first processes) has not reaped yet.
bool ended(const std::string &pid, const std::string &start)
{
    ProcStat st = proc_stat(pid);
    return st.state.empty() || st.state == "Z" || st.start != start;
}

// One line of /proc/PID/status ("NSpid:\t812\t57" gives "812\t57"), "" when absent.
std::string status_line(const std::string &status, const std::string &key)
{
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "";
}

// Every process of the pid namespace of a node's first process, read from
// /proc here rather than by a program run inside the node (which a hung
// node may not start, and whose listing is lost when it is cut short):
// its pids (here, then in the node), parent, state, what it waits on and
// its kernel stack, then its command line. Each process is printed as soon
// as it is read.
void print_node_processes(const std::string &node, const std::string &init)
{
    if (init.empty() || init == "0") {
        printf("--- %s is not running (the test failed)\n", node.c_str());
        return;
    }
    std::error_code ec;
    std::string ns = std::filesystem::read_symlink("/proc/" + init + "/ns/pid", ec).string();
    printf("--- the processes of %s (the test failed; namespace %s of process %s):\n", node.c_str(),
           ns.empty() ? "unknown" : ns.c_str(), init.c_str());
    fflush(stdout);
    if (ns.empty())
        return;
    std::filesystem::directory_iterator it("/proc", ec), end;
    // Bounded by the processes of the machine.
    for (; !ec && it != end; it.increment(ec)) {
        std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            std::filesystem::read_symlink("/proc/" + pid + "/ns/pid", ec).string() != ns) {
            ec.clear();
            continue;
        }
        std::string status = zrtest::read_file("/proc/" + pid + "/status");
        std::string stack = zrtest::read_file("/proc/" + pid + "/stack");
        printf("pid %s (in the node %s) ppid %s %s %s, waits in %s\n%s", pid.c_str(),
               status_line(status, "NSpid").c_str(), status_line(status, "PPid").c_str(),
               status_line(status, "Name").c_str(), status_line(status, "State").c_str(),
               zrtest::read_file("/proc/" + pid + "/wchan").c_str(), stack.c_str());
        fflush(stdout);
        std::string cmdline = zrtest::read_file("/proc/" + pid + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        printf("  %s\n", cmdline.c_str());
        fflush(stdout);
    }
}

} // namespace

void ClusterTest::TearDown()
{
    if (started_) {
        // Each with its start time, taken before the stop.
        std::vector<std::pair<std::string, std::string>> inits;
        for (const auto &n : nodes_) {
            for (const std::string &key : {"PID_" + n, "ETCD_PID_" + n}) {
                if (key[0] == 'E' && store_ != "etcd")
                    continue;
                std::string pid = info(key);
                inits.emplace_back(pid, proc_stat(pid).start);
            }
        }
        // A failed test shows what ran in each node at its end, and on what
        // each process waited (a hung method, say).
        if (HasFailure())
            for (const auto &n : nodes_)
                print_node_processes(n, info("PID_" + n));
        zrtest::RunResult res = script({"stop", root()});
        EXPECT_EQ(res.status, 0) << res.err;
        // Nothing of the cluster is left: no node, no bridge, no network taken.
        // A node's first process ends once every process of its namespace
        // has: on a loaded machine that may take longer than stop waits.
        for (const auto &[pid, start] : inits)
            EXPECT_TRUE(zrtest::wait_until([&] { return pid == "0" || pid.empty() || ended(pid, start); }, 30000))
                << "node init " << pid << ": " << zrtest::read_file("/proc/" + pid + "/stat")
                << zrtest::read_file("/proc/" + pid + "/status") << zrtest::read_file("/proc/" + pid + "/stack");
        // Another cluster of the same test run may take the freed network
        // number at once: its bridge and lock are then its own, not left.
        // Looked at under the lock that clusters take a number under, so a
        // number being taken (its folder made, its owner not yet written)
        // is not seen half-way.
        int held = open("/run/zrcluster/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (held >= 0)
            flock(held, LOCK_EX);
        bool bridge = system(("ip link show zrb" + net_ + " >/dev/null 2>&1").c_str()) == 0;
        std::string lock = "/run/zrcluster/net." + net_;
        std::string owner = zrtest::read_file(lock + "/owner");
        while (!owner.empty() && owner.back() == '\n')
            owner.pop_back();
        bool taken_again = access(lock.c_str(), F_OK) == 0 && !owner.empty() &&
                           owner != std::filesystem::weakly_canonical(root()).string();
        EXPECT_TRUE(!bridge || taken_again)
            << "bridge zrb" << net_ << " left: "
            << zrtest::run({"ip", "-d", "link", "show", "master", "zrb" + net_}, 10000).out
            << zrtest::run({"ls", "-la", "/run/zrcluster"}, 10000).out << "stop said: " << res.out << res.err;
        EXPECT_TRUE(access(lock.c_str(), F_OK) != 0 || taken_again) << lock << " left, owner " << owner;
        if (held >= 0)
            close(held);
        if (store_ == "etcd") {
            EXPECT_NE(access(root_->rooted("/var/cluster/zr/cluster.db").c_str(), F_OK), 0)
                << "a store file was made on a cluster whose store is etcd";
        }
    }
    root_.reset();
    // The orphans this process took over end with their nodes.
    zrtest::wait_until([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 5000);
}

zrtest::RunResult ClusterTest::script(const std::vector<std::string> &args, int timeout) const
{
    std::vector<std::string> argv = {std::string(ZR_SOURCE_DIR) + "/scripts/cluster.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return root_->run(argv, "", timeout);
}

std::string ClusterTest::info(const std::string &key) const
{
    std::istringstream in(script({"info", root()}).out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

zrtest::RunResult ClusterTest::zrctl(const std::string &args) const { return root_->zrctl(args); }

void ClusterTest::must(const std::string &args) const
{
    zrtest::RunResult res = zrctl(args);
    ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.err << res.out;
}

zrtest::RunResult ClusterTest::exec(const std::string &node, const std::vector<std::string> &argv,
                                    int timeout) const
{
    std::vector<std::string> args = {"exec", root(), node};
    args.insert(args.end(), argv.begin(), argv.end());
    return script(args, timeout);
}

void ClusterTest::kill_node(const std::string &node) const
{
    zrtest::RunResult res = script({"kill", root(), node});
    ASSERT_EQ(res.status, 0) << res.err;
}

std::vector<std::string> inet_addrs(const std::string &listing)
{
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string word, prev;
    while (in >> word) {
        if (prev == "inet")
            out.push_back(word.substr(0, word.find('/')));
        prev = word;
    }
    return out;
}

std::vector<std::string> ClusterTest::addrs(const std::string &node) const
{
    return inet_addrs(exec(node, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out);
}

std::string ClusterTest::pid_of(const std::string &node, const std::string &name, int wait_ms) const
{
    std::string pid;
    zrtest::wait_until(
        [&] {
            zrtest::RunResult r = exec(node, {"pgrep", "-x", name});
            size_t nl = r.out.find('\n');
            pid = r.status == 0 && nl != std::string::npos && nl + 1 == r.out.size() ? r.out.substr(0, nl) : "";
            return !pid.empty();
        },
        wait_ms);
    return pid;
}

int ClusterTest::rg_state(const std::string &group, const std::string &node) const
{
    return node_value("group", group, "RG_state_Node", node);
}

int ClusterTest::r_state(const std::string &resource, const std::string &node) const
{
    return node_value("resource", resource, "Resource_state_Node", node);
}

int ClusterTest::r_status(const std::string &resource, const std::string &node) const
{
    return node_value("resource", resource, "Status_Node", node);
}

bool ClusterTest::online_only_on(const std::string &group, const std::string &node) const
{
    for (const auto &n : nodes_)
        if ((rg_state(group, n) == ZRHA_RGSTATE_ONLINE) != (n == node))
            return false;
    return true;
}

} // namespace e2e
