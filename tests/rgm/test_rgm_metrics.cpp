// zrgmd's metrics, read with the Prometheus client's own parser, as zrgmd
// serves them and as `zrctl metrics` prints them from the store: states and
// methods after an online, restarts by the process monitor and by the fault
// monitor, the probe sweeps the fault monitor reports.
#include <map>

#include <algorithm>

#include "rgm_e2e_fixture.h"
#include "zrgmd_metrics_server.h"

namespace rgme2e {

namespace {

// The body of "GET /metrics" on 127.0.0.1:port, "" when none came.
std::string scrape(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    struct timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const char req[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
            char buf[4096];
            ssize_t n;
            for (int i = 0; i < 10000 && (n = recv(fd, buf, sizeof buf, 0)) > 0; ++i)
                got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    size_t body = got.find("\r\n\r\n");
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && body != std::string::npos ? got.substr(body + 4) : "";
}

class MetricsTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        port = free_port();
        zrtest::make_dirs(root->rooted("/etc/cluster/zr"));
        std::ofstream(root->rooted("/etc/cluster/zr/zrgmd.conf"))
            << "# served for the test\nmetrics = 127.0.0.1:" << port << "\n";
        stop_zrgmd(); // the fixture's, which started before the setting was there
        start_zrgmd();
        ASSERT_TRUE(zrtest::wait_until([&] { return !scrape(port).empty(); }, 10000)) << "no metrics on " << port;
    }

    // Every sample of text, as the Prometheus client's parser reads it:
    // "name{label=\"v\",...}" (labels sorted) to its value.
    std::map<std::string, double> parse(const std::string &text)
    {
        std::string file = root->path() + "/metrics.txt";
        std::ofstream(file) << text;
        RunResult r = root->run({"/usr/bin/python3", std::string(ZR_SOURCE_DIR) + "/tests/dist/parse_metrics.py", file});
        EXPECT_EQ(r.status, 0) << r.err << text;
        std::map<std::string, double> out;
        std::istringstream in(r.out);
        std::string key, type;
        double v = 0;
        while (in >> key >> v >> type)
            out[key] = v;
        return out;
    }
    std::map<std::string, double> served() { return parse(scrape(port)); }
    std::map<std::string, double> from_store()
    {
        RunResult r = zrctl("metrics --from-store");
        EXPECT_EQ(r.status, 0) << r.err;
        return parse(r.out);
    }

    // The key of a sample of web on this node, with more labels (sorted in).
    std::string of(const std::string &name, const std::string &res,
                   std::vector<std::pair<std::string, std::string>> more = {})
    {
        more.emplace_back("resource", res);
        more.emplace_back("group", rg);
        more.emplace_back("node", host);
        std::sort(more.begin(), more.end());
        std::string key = name + "{";
        for (size_t i = 0; i < more.size(); ++i)
            key += (i ? "," : "") + more[i].first + "=\"" + more[i].second + "\"";
        return key + "}";
    }
    // A sample's value, -1 when there is none.
    static double at(const std::map<std::string, double> &m, const std::string &key)
    {
        auto it = m.find(key);
        return it == m.end() ? -1 : it->second;
    }

    int port = 0;
};

TEST_F(MetricsTest, StatesMethodsRestartsAndProbesAfterAnOnlineAKillAndAHang)
{
    create_web("-p Retry_count=4");
    must("online " + rg);
    ASSERT_TRUE(zrtest::wait_until([&] { return monitor_ready(); }, 20000));
    std::map<std::string, double> m = served();
    EXPECT_EQ(at(m, "zr_node_up{node=\"" + host + "\"}"), 1);
    // The SQLite store keeps the time of the last renewal; on etcd the
    // presence is a lease, whose age the store does not tell.
    double age = at(m, "zr_node_presence_age_seconds{node=\"" + host + "\"}");
    if (getenv("ZRTEST_ETCD") == nullptr) {
        EXPECT_GE(age, 0);
        EXPECT_LT(age, 5);
    } else {
        EXPECT_EQ(age, -1);
    }
    EXPECT_EQ(at(m, "zr_group_state{group=\"" + rg + "\",node=\"" + host + "\",state=\"ONLINE\"}"), 1);
    EXPECT_EQ(at(m, "zr_group_state{group=\"" + rg + "\",node=\"" + host + "\",state=\"OFFLINE\"}"), 0);
    struct Case {
        std::string key;
        double value;
    } online[] = {
        {of("zr_resource_state", web, {{"state", "ONLINE"}}), 1},
        {of("zr_resource_state", web, {{"state", "OFFLINE"}}), 0},
        {of("zr_resource_state", lh, {{"state", "ONLINE"}}), 1},
        {of("zr_method_duration_seconds_count", web, {{"method", "START"}}), 1},
        {of("zr_method_duration_seconds_count", web, {{"method", "MONITOR_START"}}), 1},
        {of("zr_method_duration_seconds_bucket", web, {{"method", "START"}, {"le", "+Inf"}}), 1},
        {of("zr_method_failures_total", web, {{"method", "START"}}), 0},
        {of("zr_method_duration_seconds_count", lh, {{"method", "START"}}), 1},
        {of("zr_resource_restarts_total", web, {{"by", "pmfd"}}), 0},
        {of("zr_resource_restarts_total", web, {{"by", "monitor"}}), 0},
        {of("zr_resource_restarts_total", web, {{"by", "rgm"}}), 0},
    };
    for (const auto &c : online)
        EXPECT_EQ(at(m, c.key), c.value) << c.key;
    EXPECT_GT(at(m, of("zr_method_duration_seconds_sum", web, {{"method", "START"}})), 0);

    // Killed: the process monitor starts the instance again.
    pid_t old = live_nginx(plain);
    ASSERT_NE(old, 0);
    signal(old, SIGKILL);
    ASSERT_TRUE(zrtest::wait_until([&] { return back(old); }, 30000));
    EXPECT_TRUE(zrtest::wait_until(
        [&] { return at(served(), of("zr_resource_restarts_total", web, {{"by", "pmfd"}})) == 1; }, 10000));

    // Hung: the fault monitor's probe fails and it restarts the service.
    old = live_nginx(plain);
    ASSERT_NE(old, 0);
    signal(old, SIGSTOP);
    EXPECT_TRUE(zrtest::wait_until([&] { return back(old); }, 40000));
    signal(old, SIGCONT); // if the stop left it behind
    EXPECT_TRUE(zrtest::wait_until(
        [&] { return at(served(), of("zr_resource_restarts_total", web, {{"by", "monitor"}})) == 1; }, 10000));
    m = served();
    EXPECT_GE(at(m, of("zr_probe_failures_total", web)), 1);
    EXPECT_GE(at(m, of("zr_probe_duration_seconds_count", web)), 1);
    EXPECT_EQ(at(m, of("zr_resource_restarts_total", web, {{"by", "pmfd"}})), 1); // a counter: the restart keeps it
    EXPECT_EQ(at(m, of("zr_probe_duration_seconds_bucket", web, {{"le", "+Inf"}})),
              at(m, of("zr_probe_duration_seconds_count", web)));
    EXPECT_GT(at(m, of("zr_probe_last_timestamp_seconds", web)), 0);
    // The fault monitor ran STOP and START itself: zrgmd's count stays.
    EXPECT_EQ(at(m, of("zr_method_duration_seconds_count", web, {{"method", "START"}})), 1);

    // The store holds the same: zrctl prints it with zrgmd gone too.
    std::map<std::string, double> store = from_store();
    for (const char *by : {"pmfd", "monitor", "rgm"})
        EXPECT_EQ(at(store, of("zr_resource_restarts_total", web, {{"by", by}})),
                  at(m, of("zr_resource_restarts_total", web, {{"by", by}})))
            << by;
    EXPECT_EQ(at(store, of("zr_method_duration_seconds_count", web, {{"method", "START"}})), 1);
    RunResult fetched = zrctl("metrics");
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(parse(fetched.out).count("zr_node_up{node=\"" + host + "\"}"), 1u);
    stop_zrgmd();
    store = from_store();
    EXPECT_EQ(at(store, "zr_node_up{node=\"" + host + "\"}"), 0);
    EXPECT_EQ(at(store, of("zr_resource_restarts_total", web, {{"by", "monitor"}})), 1);
    RunResult without = zrctl("metrics");
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(at(parse(without.out), of("zr_resource_restarts_total", web, {{"by", "pmfd"}})), 1);
    start_zrgmd();
}

TEST(MetricsSetting, AddressesAndSettingsFilesAreReadOrRefusedWithTheirReason)
{
    struct Case {
        const char *addr;
        const char *why; // "" when it listens
    } cases[] = {
        {"127.0.0.1:0x", "port \"0x\" is not a number from 1 to 65535"},
        {"10.0.0.1:9464", "address 10.0.0.1 is not a loopback address (127.0.0.0/8 or ::1)"},
        {"[fe80::1]:9464", "address fe80::1 is not a loopback address (127.0.0.0/8 or ::1)"},
        {"localhost:9464", "\"localhost\" is not an IP address"},
        {"9464", "\"9464\" is not ADDRESS:PORT or unix:PATH"},
        {"unix:relative.sock", "the socket path \"relative.sock\" is not absolute"},
    };
    for (const auto &c : cases) {
        std::string why;
        zr::UniqueFd fd = rgm::metrics_listen(c.addr, why);
        EXPECT_FALSE(fd.valid()) << c.addr;
        EXPECT_EQ(why, c.why) << c.addr;
    }
    PrivateRoot root;
    std::string file = root.path() + "/zrgmd.conf", addr, why;
    EXPECT_TRUE(rgm::read_metrics_setting(file, addr, why)); // no file: off
    EXPECT_EQ(addr, "");
    std::ofstream(file) << "  # a comment\n\nmetrics = unix:/run/x.sock  # where\n";
    EXPECT_TRUE(rgm::read_metrics_setting(file, addr, why)) << why;
    EXPECT_EQ(addr, "unix:/run/x.sock");
    std::ofstream(file) << "metrics=127.0.0.1:1\nport = 3\n";
    EXPECT_FALSE(rgm::read_metrics_setting(file, addr, why));
    EXPECT_EQ(why, file + ":2: unknown setting \"port\" (only \"metrics = ADDRESS\")");
    std::string sock = root.path() + "/m.sock";
    zr::UniqueFd fd = rgm::metrics_listen("unix:" + sock, why);
    EXPECT_TRUE(fd.valid()) << why;
}

} // namespace

} // namespace rgme2e
