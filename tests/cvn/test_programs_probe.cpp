// The fault monitor cvn_probe as a whole program: the sweep's order, the
// messages on its socket between sweeps, the first sweep's status, and the
// exit statuses of its start-up failures.
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scripted_server.h"
#include "test_service_support.h"

namespace {

using cvntest::Child;
using zrtest::ScriptedServer;
using zrtest::ServerScript;

class Probe : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        CvnCluster::SetUp();
        debug_level(1);
    }
    // Resource web in group g with one instance per port; extra properties.
    void web(const std::string &g, const std::vector<int> &ports, const std::string &props) const
    {
        // Builds two parallel lists, where entry i of both belongs to instance i. Ports 8000 and
        // 8001 give "8000/tcp,8001/tcp" and two directories in the same order; the comma is put
        // before each entry but the first.
        std::string list, dirs;
        for (size_t i = 0; i < ports.size(); i++) {
            list += (i ? "," : "") + std::to_string(ports[i]) + "/tcp";
            dirs += (i ? "," : "") + instance(g + "i" + std::to_string(i), ports[i]);
        }
        must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + list + " -x Confdir_list=" + dirs + " " +
             props);
    }
    std::vector<std::string> probe_argv(const std::string &g) const
    {
        return {program("cvn_probe"), "-R", "web", "-T", "ORNX.cvn", "-G", g};
    }
    // The socket file appearing is the sign that the monitor has got far enough to take messages.
    // Tests that call send() wait for this first, since the child starts asynchronously.
    bool listening(const std::string &g) const
    {
        return access(root->rooted("/var/cluster/run/fm/" + g + "_web.sock").c_str(), F_OK) == 0;
    }
    int send(const std::string &g, const std::string &msg) const
    {
        // The length is that of the text alone, without a terminating NUL.
        return zrds_fm_sendmsg(g.c_str(), "web", msg.data(), msg.size());
    }
};

// Two address resources with two addresses each and three instances make 4 x 3 = 12 connection
// attempts in a sweep. Each one fails and logs a line, so the log shows the order.
TEST_F(Probe, SweepGoesByResourceThenAddressThenInstance)
{
    std::string g = unique_group("127.0.0.1,127.0.0.2");
    must("resource create lh2_" + g + " -g " + g + " -t ORNX.lhost -x HostnameList=127.0.0.3,127.0.0.4");
    // Ports that refuse connections make each attempt fail at once, so the sweep does not have to
    // wait out Probe_timeout.
    std::vector<int> ports = {zrtest::refused_port(), zrtest::refused_port(), zrtest::refused_port()};
    web(g, ports, "-p Thorough_probe_interval=1 -p Retry_count=1 -p Retry_interval=100 -x Probe_timeout=2");

    Child probe(probe_argv(g));
    std::vector<std::string> failures;
    auto sweep_done = [&] {
        failures = logged("Failed to connect to");
        // At least 12, not exactly 12: with an interval of one second the next sweep may already
        // have logged some lines when the log is polled.
        return failures.size() >= 12;
    };
    ASSERT_TRUE(zrtest::wait_until(sweep_done, 20000)) << cvntest::dump(root->syslog());
    std::vector<std::string> want;
    for (const char *ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int p : ports)
            want.push_back("3|Failed to connect to " + std::string(ip) + " port " + std::to_string(p) + ".");
    // Cuts off what a second sweep may have added, so that just the first sweep is compared.
    failures.resize(12);
    EXPECT_EQ(failures, want);
}

TEST_F(Probe, MessagesAreAnsweredBetweenSweeps)
{
    std::string g = unique_group();
    ScriptedServer server(ServerScript::answer(100, false));
    // With 600 seconds between sweeps none falls within the test, so whatever is logged or
    // answered comes from the messages. The empty request list at the end confirms it.
    web(g, {server.port()}, "-p Thorough_probe_interval=600 -p Retry_count=3 -p Retry_interval=1800");
    Child probe(probe_argv(g));
    ASSERT_TRUE(zrtest::wait_until([&] { return listening(g); }, 10000)) << cvntest::dump(root->syslog());

    struct Case {
        std::string msg;
        int reply;
        std::string logged; // at LOG_ERR ("" none)
    };
    const std::string unknown = "INTERNAL ERROR: Unknown event %s, arg %s, received from process monitor facility "
                                "action script.";
    // Each replace takes the first "%s" still left, so the event must be filled in before the
    // argument. "hello there" gives "Unknown event hello, arg there, ...".
    auto internal = [&](const std::string &ev, const std::string &arg) {
        std::string s = unknown;
        s.replace(s.find("%s"), 2, ev);
        s.replace(s.find("%s"), 2, arg);
        return s;
    };
    // Event names are case-sensitive: FAILED is unknown, failed is known. The argument of failed
    // may be missing, and unknown events are answered with 0 too.
    const Case cases[] = {
        {"hello there", 0, internal("hello", "there")},
        {"FAILED " + g + ",web,0.svc", 0, internal("FAILED", g + ",web,0.svc")},
        {"failed", 0, "Service daemon not running."},
        {"failed " + g + ",web,0.svc", 0, "Service daemon not running."},
    };
    for (const Case &c : cases) {
        root->syslog_clear();
        EXPECT_EQ(send(g, c.msg), c.reply) << c.msg;
        EXPECT_EQ(cvntest::messages_at(root->syslog(), LOG_ERR), std::vector<std::string>{c.logged}) << c.msg;
    }
    // Only one line is left because the log is cleared before each case, so this sees the last
    // message alone.
    EXPECT_EQ(logged("action script for resource"),
              std::vector<std::string>{"7|Probe received communication from the action script for resource web"});
    EXPECT_EQ(cvntest::status_of("web", g), std::make_pair(2, std::string("Service daemon not running.")));
    // The action program gets the same answer through the same socket.
    zrtest::RunResult act = root->run({program("cvn_pmf_action"), "failed", g + ",web,0.svc"});
    EXPECT_EQ(act.status, 0);
    EXPECT_TRUE(server.received().empty()) << "no sweep ran";
}

TEST_F(Probe, NoSweepWhileNoticesKeepComing)
{
    std::string g = unique_group();
    ScriptedServer server(ServerScript::answer(100, false));
    web(g, {server.port()}, "-p Thorough_probe_interval=3 -p Retry_count=1 -p Retry_interval=100");
    Child probe(probe_argv(g));
    ASSERT_TRUE(zrtest::wait_until([&] { return listening(g); }, 10000));
    // A notice every second, shorter than the 3-second interval: each is
    // answered and no sweep runs; once they stop, the sweep comes.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(send(g, "ping " + std::to_string(i)), 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Checked about one second after the last notice, while some two seconds of the interval
    // remain. The 8 seconds allowed below leave room for the rest of it and the sweep.
    EXPECT_TRUE(server.received().empty());
    EXPECT_TRUE(server.wait_done(1, 8000));
}

TEST_F(Probe, FirstHealthySweepSetsOnline)
{
    std::string g = unique_group();
    ScriptedServer server(ServerScript::answer(100, false));
    web(g, {server.port()}, "-p Thorough_probe_interval=1 -p Retry_count=1 -p Retry_interval=100");
    // The resource must not be online yet; otherwise the wait below could succeed without the
    // monitor having done anything.
    ASSERT_EQ(cvntest::status_of("web", g).first, 1) << "offline before";
    Child probe(probe_argv(g));
    EXPECT_TRUE(zrtest::wait_until(
        [&] { return cvntest::status_of("web", g) == std::make_pair(0, std::string("Service is online.")); }, 15000))
        << cvntest::dump(root->syslog());
    // The status is set after the sweep, so by now the request has arrived and at(0) has an
    // element to return.
    EXPECT_EQ(server.received().at(0), "HEAD / HTTP/1.0\n\n");
}

// Each case runs the monitor in the foreground until it gives up, and compares its exit status
// with the full ordered list of its LOG_ERR messages. The same message can go with different
// statuses: a resource without addresses ends with 1, a failed lookup with 255.
TEST_F(Probe, StartUpFailuresEndWithTheirStatus)
{
    int port = cvntest::free_port();
    must("group create alone -p Nodelist=" + host);
    must("resource create web -g alone -t ORNX.cvn -p Port_list=" + std::to_string(port) + "/tcp -x Confdir_list=" +
         instance("solo", port));
    std::string g = unique_group();
    std::string noconf = instance("noconf", port);
    // The instance is built complete and loses just its configuration file, so this is the one
    // thing wrong with web2.
    unlink((noconf + "/config/ostrel.conf").c_str());
    must("resource create web2 -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(port) +
         "/tcp -x Confdir_list=" + noconf);
    // Uses the same broken directory as web2, yet expects the address error: the lookup fails
    // before the configuration is reported.
    must("resource create scal -g " + g + " -t ORNX.cvn -p Scalable=TRUE -p Port_list=" + std::to_string(port) +
         "/tcp -x Confdir_list=" + noconf);
    struct Case {
        const char *what;
        std::string r, g;
        int status;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"no network resource", "web", "alone", 1, {"No network resources found for resource."}},
        // (the lookup logs its own reason first)
        {"the address lookup fails", "scal", g, 255, {"No network resources found for resource."}},
        {"a configuration file cannot be read", "web2", g, 1,
         {"File " + noconf + "/config/ostrel.conf is not readable: No such file or directory.",
          "Unable to parse configuration file.", "Unable to parse configuration file."}},
    };
    for (const Case &c : cases) {
        root->syslog_clear();
        zrtest::RunResult res = root->run({program("cvn_probe"), "-R", c.r, "-T", "ORNX.cvn", "-G", c.g}, "", 30);
        EXPECT_EQ(res.status, c.status) << c.what << "\n" << res.err << cvntest::dump(root->syslog());
        std::vector<std::string> errors = cvntest::messages_at(root->syslog(), LOG_ERR);
        // Keeps the last message and drops those logged before it. The size check matters, since
        // end() - 1 is not valid on an empty vector.
        if (c.r == "scal" && errors.size() > 1)
            errors.erase(errors.begin(), errors.end() - 1);
        EXPECT_EQ(errors, c.errors) << c.what;
    }
    EXPECT_FALSE(access(root->rooted("/var/cluster/run/fm/" + g + "_web2.sock").c_str(), F_OK) == 0) << "the socket is removed";
}

} // namespace
