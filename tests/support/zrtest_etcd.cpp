// etcd members for tests.
#include "zrtest_etcd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "zrtest_run.h"
#include "zrtest_util.h"

namespace zrtest {

namespace {

constexpr int kStartTries = 3;     // free ports can be taken between the pick and etcd's bind
constexpr int kReadyMs = 45000; // three members on a loaded machine elect slowly

// A plain HTTP GET of loopback url + path: the body, "" on failure.
std::string http_get(const std::string &url, const std::string &path, int timeout_ms)
{
    size_t colon = url.rfind(':');
    int port = colon == std::string::npos ? 0 : atoi(url.c_str() + colon + 1);
    std::string got = zrtest::http_get("127.0.0.1", port, timeout_ms, path);
    // An empty line ends the headers; the 4 skips its "\r\n\r\n". An answer cut off before that
    // counts as a failure.
    size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? "" : got.substr(body + 4);
}

} // namespace

bool etcd_healthy(const std::string &url, int timeout_ms)
{
    // A plain text search, so the answer must have this exact spacing. A failed request yields "",
    // which holds no match and so means not healthy.
    return http_get(url, "/health", timeout_ms).find("\"health\":\"true\"") != std::string::npos;
}

std::string etcd_fixture_dir()
{
    const char *d = getenv("ZRTEST_ETCD");
    return d != nullptr ? d : "";
}

namespace {

void sh(const std::string &cmd)
{
    // Output is thrown away, so the exception names the command and nothing of what it printed.
    if (system((cmd + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + cmd);
}

} // namespace

void make_ca(const std::string &dir, const std::string &name)
{
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name + " -keyout '" +
       dir + "/" + name + "-key.pem' -out '" + dir + "/" + name + ".pem'");
}

void make_cert(const std::string &dir, const std::string &ca, const std::string &name, bool member)
{
    // Opens a single quote that each use closes after the file name: with dir /tmp/x, d + "m1" +
    // ".csr'" becomes '/tmp/x/m1.csr'.
    std::string d = "'" + dir + "/";
    // The temporary stream is destroyed at the end of this statement, which writes the file out
    // before openssl reads it below.
    std::ofstream(dir + "/" + name + ".ext") << (member ? "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n"
                                                        : "extendedKeyUsage=clientAuth\n");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d + name +
       "-key.pem' -out " + d + name + ".csr'");
    sh("openssl x509 -req -days 2 -in " + d + name + ".csr' -CA " + d + ca + ".pem' -CAkey " + d + ca +
       "-key.pem' -CAcreateserial -extfile " + d + name + ".ext' -out " + d + name + ".pem'");
}

EtcdMembers::EtcdMembers(const std::string &dir, int n, const EtcdTls *tls)
{
    if (tls != nullptr)
        tls_ = *tls;
    // The result is ignored because the folder may exist already.
    mkdir(dir.c_str(), 0700);
    std::string why;
    // Each try picks new ports. A failed try can leave some members running, and the destructor
    // does not run for a constructor that throws, so stop_all is called here.
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        if (start_all(dir, n, why))
            return;
        stop_all();
    }
    throw std::runtime_error("etcd members did not start: " + why);
}

EtcdMembers::~EtcdMembers()
{
    if (owned_)
        stop_all();
}

void EtcdMembers::release() { owned_ = false; }

// Killed members stay in the list, since kill_member clears the pid and keeps the entry.
std::string EtcdMembers::endpoints() const
{
    std::string all;
    for (const auto &m : members_)
        all += (all.empty() ? "" : ",") + m.client;
    return all;
}

// Works in three passes: pick names and ports for all members, start them, then wait for health.
// Ports come first because --initial-cluster must name every peer on each command line. On false,
// why holds the reason and members already started still run; the caller stops them.
bool EtcdMembers::start_all(const std::string &dir, int n, std::string &why)
{
    members_.clear();
    std::string cluster;
    for (int i = 0; i < n; ++i) {
        Member m;
        m.name = "m" + std::to_string(i + 1);
        m.client = (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(free_port());
        m.peer = "http://127.0.0.1:" + std::to_string(free_port());
        // With TLS the client URL asks for a certificate, which the plain http_get cannot give, so
        // /health gets a listener of its own through --listen-metrics-urls. Without TLS the client
        // URL serves it.
        m.health = tls_ ? "http://127.0.0.1:" + std::to_string(free_port()) : m.client;
        cluster += (cluster.empty() ? "" : ",") + m.name + "=" + m.peer;
        members_.push_back(m);
    }
    // Counts tries over the whole process, so two tries within one second still get different
    // tokens. All members of one try share the token.
    static int tries = 0;
    std::string token = "zrt-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-" +
                        std::to_string(++tries);
    for (auto &m : members_) {
        // A fresh folder on every try: a member finds its old ports in one it used before.
        std::string data = dir + "/" + m.name + "." + token + ".etcd";
        // The log name lacks the token and the file is opened with O_APPEND, so the output of
        // earlier tries is kept.
        std::string log = dir + "/" + m.name + ".log";
        std::vector<std::string> args = {"etcd",
                                         "--name=" + m.name,
                                         "--data-dir=" + data,
                                         "--listen-client-urls=" + m.client,
                                         "--advertise-client-urls=" + m.client,
                                         "--listen-peer-urls=" + m.peer,
                                         "--initial-advertise-peer-urls=" + m.peer,
                                         "--initial-cluster=" + cluster,
                                         "--initial-cluster-state=new",
                                         "--initial-cluster-token=" + token,
                                         "--auto-compaction-mode=revision",
                                         "--auto-compaction-retention=10000",
                                         // A member that comes back after a hang or a kill
                                         // rejoins without calling an election.
                                         "--pre-vote",
                                         "--logger=zap",
                                         "--log-level=warn"};
        if (tls_) {
            for (const std::string &a : {"--cert-file=" + tls_->cert, "--key-file=" + tls_->key,
                                         "--trusted-ca-file=" + tls_->ca, std::string("--client-cert-auth"),
                                         "--listen-metrics-urls=" + m.health})
                args.push_back(a);
        }
        Spawn how;
        how.group = Spawn::Group::Session;
        how.in = kDevNull;
        // Both streams share one descriptor, which is why it is closed once after the spawn.
        how.out = how.err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_t pid = spawn(args, how);
        if (how.out >= 0)
            close(how.out);
        if (pid < 0) {
            why = std::string("cannot run etcd: ") + strerror(errno);
            return false;
        }
        // Recorded at once, so that stop_all can reach this member if a later one fails to start.
        m.pid = pid;
    }
    // One deadline for all members: if m1 needs 30 of the 45 seconds, the others have 15 left. A
    // member whose turn comes after the deadline counts as not healthy.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
    for (const auto &m : members_) {
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            // A match means the member has exited and is now reaped. Its pid is set to 0 because
            // the system may reuse the number, and stop_all would then signal a stranger.
            if (waitpid(m.pid, nullptr, WNOHANG) == m.pid) {
                why = "member " + m.name + " ended (see " + dir + "/" + m.name + ".log)";
                const_cast<Member &>(m).pid = 0;
                return false;
            }
            ready = etcd_healthy(m.health, 500);
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ready) {
            why = "member " + m.name + " is not healthy at " + m.health;
            return false;
        }
    }
    return true;
}

// i must lie in 0 to size()-1. The entry stays in members_, so the indexes of the others do not
// shift; a second call for the same member does nothing.
void EtcdMembers::kill_member(int i)
{
    Member &m = members_[static_cast<size_t>(i)];
    if (m.pid > 0) {
        kill(m.pid, SIGKILL);
        waitpid(m.pid, nullptr, 0);
        m.pid = 0;
    }
}

namespace {

// The member id, and the id of its leader, of each member etcdctl's
// "endpoint status -w json" names, by its endpoint.
struct Status {
    std::string endpoint;
    unsigned long long id = 0, leader = 0;
};

// The exit status is not looked at, so entries that were printed still count when another endpoint
// failed. Without output the list is empty. The 3 second command timeout lies well inside the 10
// seconds given to run.
std::vector<Status> statuses(const std::string &endpoints)
{
    RunResult res = run({"etcdctl", "--endpoints=" + endpoints, "--command-timeout=3s", "endpoint", "status", "-w",
                         "json"},
                        10000);
    std::vector<Status> out;
    const std::string mark = "{\"Endpoint\":\"";
    auto number = [](const std::string &in, const std::string &name) {
        size_t at = in.find("\"" + name + "\":");
        // The 3 covers two quotes and the colon: "leader": is 6 + 3 = 9 characters long. Ids can
        // fill 64 bits, hence the unsigned parse; a missing name gives 0.
        return at == std::string::npos ? 0ULL : std::strtoull(in.c_str() + at + name.size() + 3, nullptr, 10);
    };
    // Bounded by the text: each turn moves past one entry.
    for (size_t at = res.out.find(mark); at != std::string::npos;) {
        size_t next = res.out.find(mark, at + mark.size());
        // Cut at the next mark, so that number() cannot pick up a value from the following member.
        std::string entry = res.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        Status st;
        st.endpoint = entry.substr(mark.size(), entry.find('"', mark.size()) - mark.size());
        st.id = number(entry, "member_id");
        st.leader = number(entry, "leader");
        out.push_back(st);
        at = next;
    }
    return out;
}

} // namespace

// Goes from a reported leader id to the entry with that id, then by its endpoint to the index. If
// m1 reports leader 9 and m3 has id 9, the result is 2. The id of a killed leader matches no
// entry, so a stale report is passed over.
int EtcdMembers::leader() const
{
    std::string running;
    for (const auto &m : members_)
        if (m.pid > 0)
            running += (running.empty() ? "" : ",") + m.client;
    std::vector<Status> all = statuses(running);
    for (const auto &st : all)
        for (const auto &other : all)
            if (st.leader != 0 && other.id == st.leader)
                for (size_t i = 0; i < members_.size(); ++i)
                    if (members_[i].client == other.endpoint)
                        return static_cast<int>(i);
    return -1;
}

bool EtcdMembers::lead(int i)
{
    if (leader() == i)
        return true;
    std::string running;
    for (const auto &m : members_)
        if (m.pid > 0)
            running += (running.empty() ? "" : ",") + m.client;
    // Stays 0 when member i is stopped or did not answer; lead then returns false without running
    // move-leader.
    unsigned long long id = 0;
    for (const auto &st : statuses(running))
        if (st.endpoint == members_[static_cast<size_t>(i)].client)
            id = st.id;
    char hex[32];
    // move-leader takes the id in hex while the JSON has it in decimal: 255 becomes "ff".
    snprintf(hex, sizeof hex, "%llx", id);
    if (id == 0 || run({"etcdctl", "--endpoints=" + running, "move-leader", hex}, 15000).status != 0)
        return false;
    // Success of the command is not enough: the members' own reports must name i, polled for up to
    // 10 seconds.
    return wait_until([&] { return leader() == i; }, 10000);
}

// All members get SIGTERM before any wait, so they shut down side by side. The 5 second limit
// starts anew per member, so three that hang take about 15 seconds. The pid check matters: kill
// with pid 0 would signal the caller's own process group.
void EtcdMembers::stop_all()
{
    for (auto &m : members_)
        if (m.pid > 0)
            kill(m.pid, SIGTERM);
    for (auto &m : members_) {
        if (m.pid <= 0)
            continue;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool gone = false;
        // The look at the child comes before the look at the clock, so a member that ended right
        // at the deadline is still reaped here.
        while (!(gone = waitpid(m.pid, nullptr, WNOHANG) == m.pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!gone) {
            kill(m.pid, SIGKILL);
            waitpid(m.pid, nullptr, 0);
        }
        m.pid = 0;
    }
}

} // namespace zrtest
