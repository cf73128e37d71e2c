/*
 * Runs svc_probe against scripted servers on the loopback address and checks its grade, from 0.0
 * for a healthy service to 1.0 for a complete failure, together with its log. A table of outcomes
 * goes through one parameterised test, which also checks what the server received and that no
 * connection, alarm or signal handler of the probe is left behind. That test replaces the
 * library's clock by a function reading globals, which must be set before each probe. Two further
 * tests use the real clock, for the time a silent server costs and for an undefined time-out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cvn.h"
#include "scripted_server.h"
#include "probe_fixture.h"
#include "syslog_capture.h"

namespace {

using cvntest::logged;
using cvntest::Table;
using cvntest::TempRoot;
using zrtest::ScriptedServer;
using zrtest::ServerScript;
using Clock = std::chrono::steady_clock;

// Compared byte for byte with what the server received, including the bare newlines that end the
// lines.
const char kRequest[] = "HEAD / HTTP/1.0\n\n";


// A scripted clock: answers the values in turn (the last one for ever) and
// may run a hook before answering the call with a given index.
std::vector<int> clock_values;
// Has to go back to 0 before each probe; otherwise the next run would start at the end of the
// script.
size_t clock_calls = 0;
std::function<void(size_t)> clock_hook;
int scripted_clock()
{
    // The index is taken before the hook runs, so the hook sees 0 for the first call and can act
    // before that call's time is given out.
    size_t i = clock_calls++;
    if (clock_hook)
        clock_hook(i);
    // With {100, 100, 102}, calls 0 and 1 answer 100 and all later ones 102. The script must hold
    // at least one value, since size() - 1 would wrap round on an empty one.
    return clock_values[i < clock_values.size() ? i : clock_values.size() - 1];
}

// In network byte order, as a socket address holds it.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Counts the alarms that reach the handler installed by the test. It must stay 0, because an alarm
// of the probe belongs to the probe's own handler.
volatile sig_atomic_t caller_alarms = 0;
void caller_handler(int) { caller_alarms = caller_alarms + 1; }

// --- the outcome table -------------------------------------------------------

enum class Peer { Script, Refused, FullBacklog };

// One row of the outcome table: how the peer behaves, how the probe is called, and the grade,
// records and request that must follow. The script matters only when peer is Script.
struct Outcome {
    const char *name;
    Peer peer;
    ServerScript script;
    int connect_only;
    int probe_timeout;
    std::vector<int> clock; // scripted clock values; {100}: frozen
    bool wait_reset;        // before the time check after connecting, wait until the server has reset the connection
    float result;
    // Expected records, "%P" standing for the port; LOG_ERR ones ("3||")
    // appear only with the error-logging flag.
    std::vector<std::string> lines;
    bool request_seen; // the server received exactly the request (else nothing)
};

// GoogleTest finds this by argument lookup and prints the row's name in place of a dump of its
// bytes.
void PrintTo(const Outcome &o, std::ostream *os) { *os << o.name; }

// These strings are built at start-up in the order of their definition, and kOutcomes copies them,
// so they have to stay above the table.
const std::string kConnected = "7||Successfully connected to 127.0.0.1 port %P for resource web-1.";
const std::string kWaiting = "7||Waiting to receive data from the server for resource web-1.";
std::string got(int n) { return "7||Received " + std::to_string(n) + " bytes from the server for resource web-1."; }
// remaining is the time-out less the seconds passed on the scripted clock: a time-out of 2 with
// the clock going from 100 to 102 gives 0, and a frozen clock leaves the full time-out.
std::string summary(int remaining, const char *result)
{
    return "7||Probe for resource web-1 with port %P, probe_remaining_time " +
           std::to_string(remaining) + ", returned " + result + ".";
}
// text is the system's message for the error. "Interrupted system call" is what a read cut short
// by the alarm reports.
std::string comm_error(const char *text)
{
    return std::string("3||Failed to communicate with server 127.0.0.1 port %P: ") + text + ".";
}
const std::string kConnectError = "3||Failed to connect to 127.0.0.1 port %P.";

ServerScript reset_script()
{
    ServerScript s;
    s.reset = true;
    return s;
}

// Accepts only after delay_ms (the connection is made by then already), then
// reads the request and answers n bytes.
ServerScript accept_late(int delay_ms, std::size_t n)
{
    ServerScript s = ServerScript::answer(n, false);
    s.accept_delay_ms = delay_ms;
    return s;
}

// A read takes up to 1023 bytes, and only a full one is followed by another: 3000 bytes arrive as
// 1023, 1023 and 954, while 2046 need a third read that returns 0. The clock is asked at the
// start, after connecting and before each read, so the position of the jump in clock picks the
// check that runs out of time: {100, 101} fails before the request is sent, {100, 100, 102} after
// it. The alarm runs in real time, so NeverAnswers is interrupted although its frozen clock still
// shows 1 second left.
const Outcome kOutcomes[] = {
    {.name = "ConnectOnlyAccepted",
     .peer = Peer::Script, .script = ServerScript::silent(), .connect_only = 1, .probe_timeout = 1, .clock = {100},
     .wait_reset = false, .result = 0.0f, .lines = {kConnected}, .request_seen = false},
    {.name = "ClosedWithoutReply",
     .peer = Peer::Script, .script = ServerScript::close_at_once(), .connect_only = 0, .probe_timeout = 1,
     .clock = {100}, .wait_reset = false, .result = 0.0f, .lines = {kConnected, kWaiting, got(0), summary(1, "0.0")},
     .request_seen = true},
    {.name = "FewerBytesThenClose",
     .peer = Peer::Script, .script = ServerScript::answer(500, false), .connect_only = 0, .probe_timeout = 1,
     .clock = {100}, .wait_reset = false, .result = 0.0f,
     .lines = {kConnected, kWaiting, got(500), summary(1, "0.0")}, .request_seen = true},
    {.name = "FewerBytesThenHang",
     .peer = Peer::Script, .script = ServerScript::answer(500, true), .connect_only = 0, .probe_timeout = 1,
     .clock = {100}, .wait_reset = false, .result = 0.0f,
     .lines = {kConnected, kWaiting, got(500), summary(1, "0.0")}, .request_seen = true},
    {.name = "AcceptedLateThenAnswers",
     .peer = Peer::Script, .script = accept_late(300, 500), .connect_only = 0, .probe_timeout = 2, .clock = {100},
     .wait_reset = false, .result = 0.0f, .lines = {kConnected, kWaiting, got(500), summary(2, "0.0")},
     .request_seen = true},
    {.name = "TwoFullReadsThenEnd",
     .peer = Peer::Script, .script = ServerScript::answer(2046, false), .connect_only = 0, .probe_timeout = 1,
     .clock = {100}, .wait_reset = false, .result = 0.0f,
     .lines = {kConnected, kWaiting, got(1023), kWaiting, got(1023), kWaiting, got(0), summary(1, "0.0")},
     .request_seen = true},
    {.name = "MoreBytesThenClose",
     .peer = Peer::Script, .script = ServerScript::answer(3000, false), .connect_only = 0, .probe_timeout = 1,
     .clock = {100}, .wait_reset = false, .result = 0.0f,
     .lines = {kConnected, kWaiting, got(1023), kWaiting, got(1023), kWaiting, got(954), summary(1, "0.0")},
     .request_seen = true},
    {.name = "NeverAnswers",
     .peer = Peer::Script, .script = ServerScript::silent(), .connect_only = 0, .probe_timeout = 1, .clock = {100},
     .wait_reset = false, .result = 0.5f,
     .lines = {kConnected, kWaiting, comm_error("Interrupted system call"), summary(1, "0.5")}, .request_seen = true},
    {.name = "FullReadThenHang",
     .peer = Peer::Script, .script = ServerScript::answer(1023, true), .connect_only = 0, .probe_timeout = 1,
     .clock = {100}, .wait_reset = false, .result = 0.5f,
     .lines = {kConnected, kWaiting, got(1023), kWaiting, comm_error("Interrupted system call"), summary(1, "0.5")},
     .request_seen = true},
    {.name = "TimeUpBeforeFirstRead",
     .peer = Peer::Script, .script = ServerScript::silent(), .connect_only = 0, .probe_timeout = 2,
     .clock = {100, 100, 102}, .wait_reset = false, .result = 0.5f, .lines = {kConnected, summary(0, "0.5")},
     .request_seen = true},
    {.name = "FullReadThenTimeUp",
     .peer = Peer::Script, .script = ServerScript::answer(1023, true), .connect_only = 0, .probe_timeout = 2,
     .clock = {100, 100, 100, 102}, .wait_reset = false, .result = 1.0f,
     .lines = {kConnected, kWaiting, got(1023), summary(0, "1.0")}, .request_seen = true},
    {.name = "Refused",
     .peer = Peer::Refused, .script = {}, .connect_only = 0, .probe_timeout = 1, .clock = {100}, .wait_reset = false,
     .result = 1.0f, .lines = {kConnectError}, .request_seen = false},
    {.name = "RefusedConnectOnly",
     .peer = Peer::Refused, .script = {}, .connect_only = 1, .probe_timeout = 1, .clock = {100}, .wait_reset = false,
     .result = 1.0f, .lines = {kConnectError}, .request_seen = false},
    {.name = "ConnectTimedOut",
     .peer = Peer::FullBacklog, .script = {}, .connect_only = 0, .probe_timeout = 1, .clock = {100}, .wait_reset = false,
     .result = 1.0f, .lines = {kConnectError}, .request_seen = false},
    {.name = "NoSecondLeftAfterConnect",
     .peer = Peer::Script, .script = ServerScript::silent(), .connect_only = 0, .probe_timeout = 1,
     .clock = {100, 101}, .wait_reset = false, .result = 1.0f, .lines = {kConnected, summary(0, "1.0")},
     .request_seen = false},
    {.name = "NoSecondLeftConnectOnly",
     .peer = Peer::Script, .script = ServerScript::silent(), .connect_only = 1, .probe_timeout = 1,
     .clock = {100, 101}, .wait_reset = false, .result = 1.0f, .lines = {kConnected, summary(0, "1.0")},
     .request_seen = false},
    {.name = "WriteFails",
     .peer = Peer::Script, .script = reset_script(), .connect_only = 0, .probe_timeout = 1, .clock = {100},
     .wait_reset = true, .result = 1.0f,
     .lines = {kConnected, comm_error("Connection reset by peer"), summary(1, "1.0")}, .request_seen = false},
};

// Replaces the first "%P" only, as no expected record holds more than one; kWaiting has none and
// passes through unchanged.
std::string with_port(std::string s, int port)
{
    size_t at = s.find("%P");
    if (at != std::string::npos)
        s.replace(at, 2, std::to_string(port));
    return s;
}

// Puts a handler for SIGALRM in place, as a calling program might, so that the test can tell
// whether the probe gives it back.
class ProbeOutcome : public ::testing::TestWithParam<Outcome> {
protected:
    void SetUp() override
    {
        // The table expects the "Waiting" and "Received" records, which need this level; at 7 the
        // waiting record is absent.
        root_.debug_level(9);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = caller_handler;
        sigaction(SIGALRM, &sa, nullptr);
    }
    // Also runs when an assertion ends the test early. The hook refers to local variables of the
    // test body, so it must not outlive it.
    void TearDown() override
    {
        zrds_fm_set_clock(nullptr);
        clock_hook = nullptr;
        signal(SIGALRM, SIG_DFL);
    }
    TempRoot root_;
};

// Probes each row twice, with and without the error-logging flag. The grade must be the same both
// times; only the error records may differ.
TEST_P(ProbeOutcome, GradesAndLogs)
{
    const Outcome &c = GetParam();
    for (int log_errors : {1, 0}) {
        SCOPED_TRACE(log_errors ? "error-logging flag set" : "error-logging flag clear");
        // Made anew for each pass and kept to its end, so the peer outlives the probe and
        // received() holds one connection only.
        std::unique_ptr<ScriptedServer> server;
        std::unique_ptr<zrtest::FullBacklog> backlog;
        int port = 0;
        switch (c.peer) {
        case Peer::Script:
            server = std::make_unique<ScriptedServer>(c.script);
            port = server->port();
            break;
        case Peer::Refused:
            port = zrtest::refused_port();
            break;
        case Peer::FullBacklog:
            backlog = std::make_unique<zrtest::FullBacklog>();
            port = backlog->port();
            break;
        }
        clock_values = c.clock;
        clock_calls = 0;
        clock_hook = nullptr;
        if (c.wait_reset) {
            // Call 0 is the start of the probe and call 1 the time check between connecting and
            // writing, the one moment at which the reset must already have arrived.
            clock_hook = [&](size_t call) {
                if (call != 1)
                    return;
                ASSERT_TRUE(server->wait_done(1, 5000));
                // wait_done() speaks for the server's side only. Polling the probe's own
                // descriptor waits until the reset has reached this end, so that the write fails
                // each time instead of racing it.
                struct pollfd p = {zrds_probe, POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 5000), 1);
            };
        }
        zrds_fm_set_clock(scripted_clock);
        Table table(c.probe_timeout);
        zrtest::syslog_clear();
        float result = svc_probe(loopback(), port, c.connect_only, &table.pt, log_errors);
        // Taken out before the checks, so a failing one cannot leave the scripted clock installed.
        zrds_fm_set_clock(nullptr);

        // An exact comparison is sound here: 0, 0.5 and 1 have exact float values.
        EXPECT_EQ(result, c.result);
        // Without the flag the "3||" records drop out: NeverAnswers goes from four records to
        // three, and Refused expects an empty log.
        std::vector<std::string> want;
        for (const auto &l : c.lines)
            if (log_errors || l.rfind("3||", 0) != 0)
                want.push_back(with_port(l, port));
        EXPECT_EQ(logged(), want);
        EXPECT_EQ(zrds_probe, 0); // no connection is left behind

        // Given no new action, sigaction only reports the current one, which must again be the
        // handler from SetUp.
        struct sigaction cur;
        sigaction(SIGALRM, nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, caller_handler);
        // alarm(0) returns the seconds left on a pending alarm, so 0 proves that the probe
        // cancelled its own.
        EXPECT_EQ(alarm(0), 0u);
        EXPECT_EQ(caller_alarms, 0);

        // Refused and FullBacklog have no server to ask, and the reset script is left out.
        if (server && !c.script.reset) {
            ASSERT_TRUE(server->wait_done(1, 5000)); // the server saw the connection end
            std::string seen = server->received().at(0);
            EXPECT_EQ(seen, c.request_seen ? std::string(kRequest) : std::string());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ProbeOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome> &info) {
                             // Becomes the end of the test's name, so row names must be unique and
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// --- the time budget -----------------------------------------------------------

TEST(ProbeBudget, SilentServerCostsAboutTheProbeTimeout)
{
    TempRoot root;
    // One record fewer than in the NeverAnswers row, which runs at level 9: the waiting record is
    // not logged at 7.
    root.debug_level(7);
    ScriptedServer server(ServerScript::silent());
    Table table(2);
    zrtest::syslog_clear();
    auto start = Clock::now();
    float result = svc_probe(loopback(), server.port(), 0, &table.pt, 1);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(result, 0.5f);
    // Time is counted in whole seconds, so a tick just after the start can leave the read 1 of the
    // 2 seconds; hence the low bound. The upper one allows the full 2 seconds and some delay.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.6);
    std::vector<std::string> lines = logged();
    // Ends the test on a wrong count, as the lines below index the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], with_port(kConnected, server.port()));
    EXPECT_EQ(lines[1], with_port(comm_error("Interrupted system call"), server.port()));
    // The real clock: what is left after the interrupted read is 0 or less.
    EXPECT_TRUE(lines[2] == with_port(summary(0, "0.5"), server.port()) ||
                lines[2] == with_port(summary(-1, "0.5"), server.port()))
        << lines[2];
    EXPECT_EQ(alarm(0), 0u);
}

// The server accepts connections, so the failure can come from the unset time-out alone. The probe
// must report that no time was allotted, then a failed connect, and grade it 1.0 like a refused
// connection.
TEST(ProbeBudget, UndefinedProbeTimeoutIsACompleteFailure)
{
    ScriptedServer server(ServerScript::silent());
    Table table(PROP_UNSET);
    zrtest::syslog_clear();
    EXPECT_EQ(svc_probe(loopback(), server.port(), 0, &table.pt, 1), 1.0f);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "3||INTERNAL ERROR: No time allocated for TCP connect operation..",
                            with_port(kConnectError, server.port())}));
}

} // namespace
