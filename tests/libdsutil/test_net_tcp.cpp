/*
 * Runs the timed TCP calls (connect, write, read, disconnect and the simple probe) against local
 * servers and checks results, errno, elapsed time and log lines. The calls share one connection
 * held in the global zrds_probe, where 0 means none, so a test must not leave one behind for the
 * next. They limit their time with SIGALRM, which is why the fixture installs a handler of its own
 * and expect_caller_state checks that it survived. The last test replaces the library's clock to
 * simulate an overrun without waiting for it.
 */
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "scripted_server.h"
#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_util.h"
#include "zrtest_level.h"

namespace {

using zrtest::ScriptedServer;
using zrtest::ServerScript;
using Clock = std::chrono::steady_clock;

// An all-numeric name that is no address: the lookup fails without asking
// any name server.
const char *const kBadHost = "999.1.1.1";

// volatile sig_atomic_t because a signal handler writes it while ordinary code reads it.
volatile sig_atomic_t caller_alarms = 0;
void caller_handler(int) { caller_alarms = caller_alarms + 1; }

// Taken from the monotonic clock, so a change of the system time cannot push a measured limit out
// of its window.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets the library's debug level through a level file under a private root.
class DebugLevel {
public:
    // The object has to stay in scope while the calls under test run, as the destructor resets the
    // level.
    explicit DebugLevel(int level)
    {
        zrtest::set_debug_level(dir_, "ORNX.cvn", level);
    }
    ~DebugLevel()
    {
        zrds_syslog_set_debug_level(nullptr);
    }

private:
    // Must stay above dir_: members are initialised in order of declaration, and dir_ takes its
    // value from tmp_.
    zrtest::TempDir tmp_{"zrtcp"};
    std::filesystem::path dir_ = tmp_.path();
};

// Every test runs as a caller with its own SIGALRM handler installed, and
// checks afterwards that it is back and that no alarm is pending.
class TimedTcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = caller_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        caller_alarms = 0;
        zrtest::syslog_clear();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test early with its connection still open, and the global would
        // carry it into the next test.
        if (zrds_probe != 0)
            zrds_disconnect(1);
        signal(SIGALRM, SIG_DFL);
    }
    // alarm(0) cancels a pending alarm as it reports it, so a test that wants the remaining
    // seconds has to read them before it calls this.
    static void expect_caller_state(const char *after)
    {
        struct sigaction cur;
        sigaction(SIGALRM, nullptr, &cur);
        EXPECT_EQ(cur.sa_handler, caller_handler) << "handler after " << after;
        EXPECT_EQ(alarm(0), 0u) << "alarm pending after " << after;
        EXPECT_EQ(caller_alarms, 0) << "alarm reached the caller after " << after;
    }
    static std::vector<std::string> logged()
    {
        return zrtest::syslog_lines(zrtest::syslog_records());
    }
};

TEST_F(TimedTcp, WithoutConnectionReadWriteAndDisconnectFailAtOnceSilently)
{
    ASSERT_EQ(zrds_probe, 0);
    char buf[16];
    alarm(100); // a pending alarm of the caller's is not touched by these
    EXPECT_EQ(zrds_write("x", 1, 1), -1);
    EXPECT_EQ(zrds_read(buf, sizeof buf, 1), -1);
    EXPECT_EQ(zrds_disconnect(1), -1);
    // Returns what is left of the 100 seconds and cancels it, so the state check below finds no
    // pending alarm.
    EXPECT_GT(alarm(0), 0u);
    EXPECT_TRUE(logged().empty());
    expect_caller_state("calls without a connection");
}

TEST_F(TimedTcp, ConnectWriteReadDisconnect)
{
    ScriptedServer server(ServerScript::answer(100, false));
    alarm(100); // replaced by the timed calls and not armed again
    ASSERT_EQ(zrds_connect("127.0.0.1", server.port(), 2), 0);
    EXPECT_NE(zrds_probe, 0);
    expect_caller_state("connect");

    EXPECT_EQ(zrds_write("HEAD / HTTP/1.0\n\n", 17, 2), 17);
    char buf[1024];
    // A short read counts as success: 100 bytes into room for 1023.
    EXPECT_EQ(zrds_read(buf, 1023, 2), 100);
    EXPECT_EQ(zrds_read(buf, 1023, 2), 0); // the server has closed
    expect_caller_state("write and read");

    EXPECT_EQ(zrds_disconnect(2), 0);
    EXPECT_EQ(zrds_probe, 0);
    EXPECT_EQ(zrds_disconnect(2), -1); // twice: nothing left to close
    EXPECT_TRUE(logged().empty());
    expect_caller_state("disconnect");

    // The server has to finish with the connection first; otherwise received() could be read
    // before the request is recorded.
    ASSERT_TRUE(server.wait_done(1, 5000));
    EXPECT_EQ(server.received(), std::vector<std::string>{"HEAD / HTTP/1.0\n\n"});
}

TEST_F(TimedTcp, LimitsOfZeroAndBelowAreRefusedAndKeepTheConnection)
{
    ScriptedServer server(ServerScript::silent());
    ASSERT_EQ(zrds_connect("127.0.0.1", server.port(), 2), 0);
    // Kept to show that a refused connect neither closes nor replaces the connection, as an
    // accepted one does.
    int held = zrds_probe;
    for (int limit : {0, -5}) {
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_connect("127.0.0.1", server.port(), limit), -1) << limit;
        EXPECT_EQ(zrds_disconnect(limit), -1) << limit;
        EXPECT_EQ(zrds_probe, held) << limit;
        EXPECT_EQ(logged(), (std::vector<std::string>{
                                "3||INTERNAL ERROR: No time allocated for TCP connect operation..",
                                "3||INTERNAL ERROR: No time allocated for TCP disconnect operation.."}))
            << limit;
    }
    EXPECT_EQ(zrds_disconnect(1), 0);
    expect_caller_state("refused limits");
}

TEST_F(TimedTcp, RefusedConnectReturnsAtOnceWithoutConnection)
{
    int port = zrtest::refused_port();
    auto start = Clock::now();
    EXPECT_EQ(zrds_connect("127.0.0.1", port, 2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // Well below the limit of 2 seconds, so the refusal ended the call and not the alarm.
    EXPECT_LT(seconds_since(start), 0.9);
    EXPECT_EQ(zrds_probe, 0);
    EXPECT_TRUE(logged().empty());
    expect_caller_state("refused connect");
}

TEST_F(TimedTcp, ConnectThatNeverCompletesEndsAtTheLimit)
{
    zrtest::FullBacklog backlog;
    auto start = Clock::now();
    EXPECT_EQ(zrds_connect("127.0.0.1", backlog.port(), 1), -1);
    // The alarm interrupts the pending connect, so the time-out shows as EINTR. errno is read
    // before other calls can change it.
    EXPECT_EQ(errno, EINTR);
    double took = seconds_since(start);
    // Around the limit of 1 second: the lower bound proves that the call waited, the upper one
    // that it stopped in time.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.9);
    EXPECT_EQ(zrds_probe, 0);
    expect_caller_state("timed-out connect");
}

TEST_F(TimedTcp, UnknownHostIsLogged)
{
    // The same lookup is made directly first, because the reason's text comes from the resolver
    // library and the expected line is built from it.
    ASSERT_EQ(gethostbyname(kBadHost), nullptr);
    std::string reason = hstrerror(h_errno);
    EXPECT_EQ(zrds_connect(kBadHost, 80, 2), -1);
    EXPECT_EQ(zrds_probe, 0);
    EXPECT_EQ(logged(), std::vector<std::string>{"3||Failed to retrieve host information for " +
                                                 std::string(kBadHost) + ": " + reason + "."});
    expect_caller_state("failed lookup");
}

TEST_F(TimedTcp, SilentServerReadEndsAtTheLimitWithEintrAndDropsTheConnection)
{
    ScriptedServer server(ServerScript::silent());
    ASSERT_EQ(zrds_connect("127.0.0.1", server.port(), 1), 0);
    char buf[1024];
    auto start = Clock::now();
    // Cleared so that a leftover EINTR cannot pass for the read's own.
    errno = 0;
    EXPECT_EQ(zrds_read(buf, 1023, 1), -1);
    EXPECT_EQ(errno, EINTR);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.9);
    // A time-out drops the connection, unlike the ordinary write failure in the next test, which
    // keeps it.
    EXPECT_EQ(zrds_probe, 0);
    expect_caller_state("timed-out read");

    // The connection is gone: the server sees it closed, the next calls fail at once.
    EXPECT_TRUE(server.wait_done(1, 5000));
    EXPECT_EQ(zrds_write("x", 1, 1), -1);
    EXPECT_EQ(zrds_disconnect(1), -1);
    EXPECT_TRUE(logged().empty());
}

TEST_F(TimedTcp, WriteToResetPeerFailsWithoutEndingTheProcess)
{
    ServerScript script;
    script.reset = true;
    ScriptedServer server(script);
    ASSERT_EQ(zrds_connect("127.0.0.1", server.port(), 2), 0);
    ASSERT_TRUE(server.wait_done(1, 5000));
    // zrds_probe is the socket descriptor itself; a reset makes it readable, so POLLIN is enough
    // to wait for it.
    struct pollfd p = {zrds_probe, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1); // the reset has arrived
    // The loop ends at the first failure or after three sends. Writing to a broken connection
    // raises SIGPIPE by default, which would end the test process.
    int rc = 0;
    for (int i = 0; i < 3 && rc >= 0; ++i) // the first send may still pass
        rc = zrds_write("HEAD / HTTP/1.0\n\n", 17, 2);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
    EXPECT_NE(zrds_probe, 0); // an ordinary failure keeps the connection
    EXPECT_EQ(zrds_disconnect(1), 0);
    expect_caller_state("failed write");
}

TEST_F(TimedTcp, NewConnectClosesTheHeldConnection)
{
    ScriptedServer first(ServerScript::silent());
    ScriptedServer second(ServerScript::silent());
    ASSERT_EQ(zrds_connect("127.0.0.1", first.port(), 2), 0);
    ASSERT_EQ(zrds_connect("127.0.0.1", second.port(), 2), 0);
    // Nobody called disconnect for this server: the second connect closed its connection.
    EXPECT_TRUE(first.wait_done(1, 5000));
    EXPECT_EQ(zrds_disconnect(1), 0);
    EXPECT_TRUE(second.wait_done(1, 5000));
}

TEST_F(TimedTcp, ConnectionIsHeldWhenStandardInputIsClosed)
{
    ScriptedServer server(ServerScript::answer(10, false));
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    close(0); // the socket would get descriptor 0, which means "no connection"
    // Results are gathered in locals and checked once standard input is back, so no check runs
    // while descriptor 0 is free.
    int rc = zrds_connect("127.0.0.1", server.port(), 2);
    int held = zrds_probe;
    int sent = zrds_write("HEAD / HTTP/1.0\n\n", 17, 2);
    char buf[64];
    int got = zrds_read(buf, sizeof buf, 2);
    int closed = zrds_disconnect(2);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(held, 0);
    EXPECT_EQ(sent, 17);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(closed, 0);
}

int fake_now = 0;
int fake_step = 0;
// Answers fake_now, then jumps fake_step seconds ahead for the next call.
int jumping_clock()
{
    int now = fake_now;
    fake_now += fake_step;
    return now;
}

TEST_F(TimedTcp, SimpleProbe)
{
    ScriptedServer server(ServerScript::silent());

    // The connect gets ninety percent of the limit in whole seconds. Of 1 second that leaves 0, so
    // the probe is refused.
    EXPECT_EQ(zrds_simple_probe("127.0.0.1", server.port(), 1), -1);
    EXPECT_EQ(logged(), std::vector<std::string>{"3||INTERNAL ERROR: Simple probe attempted to "
                                                 "allocate no time for TCP connect operation.."});

    zrtest::syslog_clear();
    EXPECT_EQ(zrds_simple_probe("127.0.0.1", server.port(), 2), 0);
    EXPECT_EQ(zrds_probe, 0);
    EXPECT_TRUE(server.wait_done(1, 5000));

    EXPECT_EQ(zrds_simple_probe("127.0.0.1", zrtest::refused_port(), 2), -1);
    EXPECT_TRUE(logged().empty());
    expect_caller_state("simple probes");
}

TEST_F(TimedTcp, SimpleProbeGivesTheConnectNinetyPercent)
{
    zrtest::FullBacklog backlog;
    auto start = Clock::now();
    EXPECT_EQ(zrds_simple_probe("127.0.0.1", backlog.port(), 2), -1); // connect gets 1 s
    // Ninety percent of 2 is 1.8, cut to 1, hence the same window as for a limit of 1 second.
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.9);
    expect_caller_state("simple probe time-out");
}

TEST_F(TimedTcp, SimpleProbeOverrunIsLoggedAndClosesWithTwoSeconds)
{
    DebugLevel level(1);
    ScriptedServer server(ServerScript::silent());
    // The limit is 10 seconds: a connect of 9 still passes, 10 uses it up with an excess of 0, and
    // 13 gives an excess of 3. An overrun turns a successful connect into -1.
    struct Case {
        int jump;     // seconds the connect seems to take
        int result;
        const char *message;
    } cases[] = {
        {9, 0, nullptr},
        {10, -1, "Simple probe used entire timeout of 10 seconds during connect operation and "
                 "exceeded the timeout by 0 seconds. Attempting disconnect with 2 second timeout."},
        {13, -1, "Simple probe used entire timeout of 10 seconds during connect operation and "
                 "exceeded the timeout by 3 seconds. Attempting disconnect with 2 second timeout."},
    };
    // The server counts connections over all cases, so each round waits for one more.
    int n = 0;
    for (const auto &c : cases) {
        zrtest::syslog_clear();
        fake_now = 1000;
        fake_step = c.jump;
        // Returns the previous clock, which is put back right after the probe so that later tests
        // run on it.
        zrds_fm_clock_fn real = zrds_fm_set_clock(jumping_clock);
        int rc = zrds_simple_probe("127.0.0.1", server.port(), 10);
        zrds_fm_set_clock(real);
        EXPECT_EQ(rc, c.result) << c.jump;
        EXPECT_EQ(zrds_probe, 0) << c.jump;
        EXPECT_TRUE(server.wait_done(++n, 5000)) << c.jump; // closed in either case
        // Stays empty for the case without a message, so the comparison also proves that nothing
        // was logged.
        std::vector<std::string> want;
        if (c.message != nullptr)
            want.push_back(std::string("7||") + c.message);
        EXPECT_EQ(logged(), want) << c.jump;
    }
    expect_caller_state("simple probe overrun");
}

} // namespace
