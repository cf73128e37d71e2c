// The readiness wait of START: sweeps over every address and instance until
// one whole sweep answers, or the deadline from START_TIMEOUT and
// Probe_timeout passes.
#include <syslog.h>

#include <chrono>
#include <string>
#include <vector>

#include "cvn.h"
#include "scripted_server.h"
#include "test_service_support.h"

namespace {

using cvntest::Table;
using zrtest::ScriptedServer;
using zrtest::ServerScript;
using Clock = std::chrono::steady_clock;

const std::string kRequest = "HEAD / HTTP/1.0\n\n";

class Wait : public cvntest::CvnCluster {
protected:
    // A scalable resource with one instance per port, on lh (127.0.0.1).
    void resource(const std::string &name, const std::vector<int> &ports, int start_timeout, int probe_timeout,
                  const std::string &group = "rg", const std::string &kind = "-p Scalable=TRUE")
    {
        std::string list, dirs;
        for (size_t i = 0; i < ports.size(); i++) {
            list += (i ? "," : "") + std::to_string(ports[i]) + "/tcp";
            dirs += (i ? "," : "") + root->path() + "/i" + std::to_string(i);
        }
        std::string net = group == "rg" ? " -p Network_resources_used=lh" : "";
        must("resource create " + name + " -g " + group + " -t ORNX.cvn " + kind + net + " -p Port_list=" +
             list + " -x Confdir_list=" + dirs + " -p START_TIMEOUT=" + std::to_string(start_timeout) +
             " -x Probe_timeout=" + std::to_string(probe_timeout));
    }
};

TEST_F(Wait, ReturnsWhenEveryInstanceAnswers)
{
    ScriptedServer plain(ServerScript::answer(200, false));
    ScriptedServer secure(ServerScript::close_at_once());
    resource("web", {plain.port(), secure.port()}, 300, 5);
    Table t(cvntest::method_args("cvn_svc_start", "web"));
    ASSERT_EQ(t.rc(), 0);
    int32_t flags[] = {0, 1};
    zrtest::syslog_clear();
    EXPECT_EQ(svc_wait(t.get(), flags), 0);
    ASSERT_TRUE(secure.wait_done(1, 5000));
    // The plain instance got the request; the secure one only a connection.
    EXPECT_EQ(plain.received(), std::vector<std::string>{kRequest});
    EXPECT_EQ(secure.received(), std::vector<std::string>{""});
    EXPECT_TRUE(cvntest::messages_at(zrtest::syslog_records(), LOG_ERR).empty());
}

TEST_F(Wait, FirstSweepRunsWhateverTheDeadline)
{
    // START_TIMEOUT 30 and Probe_timeout 30: the deadline is t0 - 2.
    ScriptedServer up(ServerScript::answer(10, false));
    resource("web", {up.port()}, 30, 30);
    int32_t flags[] = {0};
    {
        // One property table at a time: a table holds the process's handles.
        Table t(cvntest::method_args("cvn_svc_start", "web"));
        ASSERT_EQ(t.rc(), 0);
        EXPECT_EQ(svc_wait(t.get(), flags), 0);
    }

    resource("down", {zrtest::refused_port()}, 30, 30);
    Table d(cvntest::method_args("cvn_svc_start", "down"));
    ASSERT_EQ(d.rc(), 0);
    zrtest::syslog_clear();
    auto t0 = Clock::now();
    EXPECT_EQ(svc_wait(d.get(), flags), 1);
    auto took = Clock::now() - t0;
    // One failed sweep, one second's pause, then the deadline is past.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(cvntest::messages_at(zrtest::syslog_records(), LOG_ERR), std::vector<std::string>{"Service not started"})
        << "probe failures are not logged while waiting\n"
        << cvntest::dump(zrtest::syslog_records());
}

TEST_F(Wait, SweepStopsAtTheFirstFailureAndStartsOverFromTheFirstInstance)
{
    struct Case {
        const char *what;
        ServerScript first, second;
        size_t first_min;       // connections the first instance sees at least
        bool second_contacted;  // whether the second instance is ever probed
    };
    // Probe_timeout 1: a silent server grades 0.5 within two seconds.
    // START_TIMEOUT 7: the deadline is t0 + 5, room for at least two sweeps.
    const Case cases[] = {
        {"first instance silent: the second is never probed", ServerScript::silent(),
         ServerScript::answer(10, false), 2, false},
        {"second instance silent: each sweep starts with the first", ServerScript::answer(10, false),
         ServerScript::silent(), 2, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        ScriptedServer a(c.first), b(c.second);
        std::string name = "web" + std::to_string(++n);
        resource(name, {a.port(), b.port()}, 7, 1);
        Table t(cvntest::method_args("cvn_svc_start", name));
        ASSERT_EQ(t.rc(), 0);
        int32_t flags[] = {0, 0};
        EXPECT_EQ(svc_wait(t.get(), flags), 1) << c.what;
        EXPECT_GE(a.received().size(), c.first_min) << c.what;
        if (c.second_contacted) {
            // The server takes a connection only once it is done with the one
            // before: the last probe's may wait in its queue a while longer.
            zrtest::wait_until([&] { return b.received().size() >= a.received().size(); }, 10000);
            EXPECT_EQ(b.received().size(), a.received().size()) << c.what;
        } else {
            EXPECT_TRUE(b.received().empty()) << c.what;
        }
    }
}

TEST_F(Wait, NothingToProbeSucceedsAtOnce)
{
    // A Port_list without entries contributes no probe.
    must("resource create empty -g rg -t ORNX.cvn -p Scalable=TRUE -p Network_resources_used=lh -p Port_list= "
         "-x Confdir_list=");
    Table t(cvntest::method_args("cvn_svc_start", "empty"));
    ASSERT_EQ(t.rc(), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(svc_wait(t.get(), nullptr), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
}

using WaitDeathTest = Wait;

TEST_F(WaitDeathTest, NoNetworkResourceEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    must("group create alone -p Nodelist=" + host);
    ScriptedServer up(ServerScript::answer(10, false));
    // A failover resource alone in its group: the lookup finds no network
    // resource (exit 1). A scalable one without Network_resources_used: the
    // lookup fails (its -1 is exit status 255).
    resource("web", {up.port()}, 300, 5, "alone", "-p Scalable=FALSE");
    resource("scal", {up.port()}, 300, 5, "alone", "-p Scalable=TRUE");
    const std::pair<const char *, int> cases[] = {{"web", 1}, {"scal", 255}};
    for (const auto &[name, status] : cases) {
        Table t(cvntest::method_args("cvn_svc_start", name, "alone"));
        ASSERT_EQ(t.rc(), 0);
        int32_t flags[] = {0};
        EXPECT_EXIT(svc_wait(t.get(), flags), ::testing::ExitedWithCode(status), "") << name;
    }
}

} // namespace
