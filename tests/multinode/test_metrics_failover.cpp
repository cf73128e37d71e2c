// The metrics after a failover, as `zrctl metrics` prints them from the
// store and the Prometheus client's parser reads them: the group online on
// the node it moved to and offline on the one it left, the restart that
// came before the move, the methods each node ran.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "cluster_fixture.h"
#include "zrha.h"

namespace {

// The test drives one group through a local restart and a failover, then compares the printed
// metrics with a table of expected samples. The fixture turns the metrics text into a map from
// series name to value, and builds the lookup names in the same form, so a case is a plain map
// lookup. The pid file in the shared instance directory tells the test which process to kill and
// when a new one has replaced it. The instance directory has to be set before that file is read.
constexpr int kPort = 8080;

class MetricsFailoverTest : public e2e::ClusterTest {
protected:
    // Reads the pid afresh at each call; the result is empty while the file is missing or still
    // empty, so callers must check for that.
    std::string nginx_pid() const
    {
        std::ifstream in(inst_ + "/logs/nginx.pid");
        std::string pid;
        in >> pid;
        return pid;
    }
    // Every sample of `zrctl metrics`, parsed by the Prometheus client.
    std::map<std::string, double> metrics()
    {
        // Failures here are recorded without stopping the test, as a function that returns a value
        // cannot use ASSERT; the map then comes back empty or partial.
        zrtest::RunResult r = zrctl("metrics");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string file = root() + "/metrics.txt";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the parser opens it.
        std::ofstream(file) << r.out;
        zrtest::RunResult p =
            root_->run({"/usr/bin/python3", std::string(ZR_SOURCE_DIR) + "/tests/dist/parse_metrics.py", file});
        EXPECT_EQ(p.status, 0) << p.err << r.out;
        std::map<std::string, double> out;
        std::istringstream in(p.out);
        std::string key, type;
        double v = 0;
        // The parser's output is read as whitespace-separated triples of series, value and type;
        // reading ends at the first triple that does not fit, and a repeated series keeps its last
        // value.
        while (in >> key >> v >> type)
            out[key] = v;
        return out;
    }
    // Sorts its own copy of the labels by name, so cases may list them in any order: resource=web,
    // group=rg gives name{group="rg",resource="web"}. Values are not escaped.
    static std::string key(const std::string &name, std::vector<std::pair<std::string, std::string>> labels)
    {
        std::sort(labels.begin(), labels.end());
        std::string k = name + "{";
        for (size_t i = 0; i < labels.size(); ++i)
            k += (i ? "," : "") + labels[i].first + "=\"" + labels[i].second + "\"";
        return k + "}";
    }
    // A missing series gives -1, which keeps it apart from a sample of 0: the cases expecting 0
    // need the series to be printed.
    static double at(const std::map<std::string, double> &m, const std::string &k)
    {
        auto it = m.find(k);
        return it == m.end() ? -1 : it->second;
    }
    std::string inst_;
};

TEST_F(MetricsFailoverTest, AfterAFailoverTheGroupIsOnlineWhereItMovedWithTheRestartAndMethodsCounted)
{
    ASSERT_TRUE(Start(2));
    inst_ = root() + "/web/inst";
    zrtest::RunResult res = root_->run({std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance", "-a",
                                        addr(100), inst_, std::to_string(kPort)});
    ASSERT_EQ(res.status, 0) << res.err;
    must("group create rg -p Nodelist=node1,node2");
    must("resource create lh -g rg -t ORNX.lhost -x HostnameList=" + addr(100));
    // Both kills must fall within the 120 s Retry_interval for the second to reach Retry_count.
    must("resource create web -g rg -t ORNX.cvn -p Port_list=" + std::to_string(kPort) + "/tcp -x Confdir_list=" +
         inst_ + " -p Retry_count=2 -p Retry_interval=120 -p Thorough_probe_interval=30 -x Probe_timeout=2");
    must("online rg");
    ASSERT_TRUE(online_only_on("rg", "node1"));

    // Two deaths: the first is restarted on node1, the second reaches
    // Retry_count and the group moves to node2.
    for (int death = 1; death <= 2 && rg_state("rg", "node1") == ZRHA_RGSTATE_ONLINE; ++death) {
        // Taken before the kill, so that the wait below can tell a restarted nginx from the dead
        // one's leftover pid file.
        std::string pid = nginx_pid();
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(exec("node1", {"kill", "-KILL", pid}).status, 0);
        ASSERT_TRUE(zrtest::wait_until(
            [&] {
                // An empty pid does not count as a restart, since the file may be absent or half
                // written in between.
                return rg_state("rg", "node1") != ZRHA_RGSTATE_ONLINE ||
                       (nginx_pid() != pid && !nginx_pid().empty());
            },
            20000))
            << "death " << death;
    }
    // The loop ends as soon as node1 is no longer ONLINE, which may be before node2 has finished
    // starting the group.
    ASSERT_TRUE(zrtest::wait_until([&] { return online_only_on("rg", "node2"); }, 30000));

    std::map<std::string, double> m = metrics();
    struct Case {
        std::string key;
        double value;
    } cases[] = {
        {key("zr_node_up", {{"node", "node1"}}), 1},
        {key("zr_node_up", {{"node", "node2"}}), 1},
        {key("zr_group_state", {{"group", "rg"}, {"node", "node1"}, {"state", "OFFLINE"}}), 1},
        {key("zr_group_state", {{"group", "rg"}, {"node", "node2"}, {"state", "ONLINE"}}), 1},
        {key("zr_group_state", {{"group", "rg"}, {"node", "node2"}, {"state", "OFFLINE"}}), 0},
        {key("zr_resource_state", {{"resource", "web"}, {"group", "rg"}, {"node", "node2"}, {"state", "ONLINE"}}), 1},
        {key("zr_resource_state", {{"resource", "web"}, {"group", "rg"}, {"node", "node1"}, {"state", "OFFLINE"}}), 1},
        {key("zr_resource_restarts_total", {{"resource", "web"}, {"group", "rg"}, {"node", "node1"}, {"by", "pmfd"}}),
         1},
        {key("zr_resource_restarts_total", {{"resource", "web"}, {"group", "rg"}, {"node", "node2"}, {"by", "pmfd"}}),
         0},
        {key("zr_method_duration_seconds_count",
             {{"resource", "web"}, {"group", "rg"}, {"node", "node1"}, {"method", "STOP"}}),
         1},
        {key("zr_method_duration_seconds_count",
             {{"resource", "web"}, {"group", "rg"}, {"node", "node1"}, {"method", "START"}}),
         1},
        {key("zr_method_duration_seconds_count",
             {{"resource", "web"}, {"group", "rg"}, {"node", "node2"}, {"method", "START"}}),
         1},
        {key("zr_method_failures_total",
             {{"resource", "web"}, {"group", "rg"}, {"node", "node2"}, {"method", "START"}}),
         0},
        {key("zr_method_duration_seconds_count",
             {{"resource", "lh"}, {"group", "rg"}, {"node", "node2"}, {"method", "START"}}),
         1},
    };
    // Exact comparison is fine, as the expected values are 0 or 1. On node1 web has one START
    // beside one pmfd restart: the restart is not counted as a START.
    for (const auto &c : cases)
        EXPECT_EQ(at(m, c.key), c.value) << c.key;
}

} // namespace
