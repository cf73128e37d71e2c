// What an operator meets around zrgmd's methods: a mistake in a command
// line is refused before any method runs.
#include <syslog.h>

#include <optional>

#include "rgm_fixture.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace rgmtest {

namespace {

// The first three rows each take a value that is no integer to a different command: resource set,
// resource create and group set. They end with exit status 2. The last row is different: 4 is a
// well-formed integer, but Level is an extension property and was given with -p instead of -x, so
// that command ends with status 1 and a hint.
TEST_F(RgmTest, AValueOfTheWrongTypeIsAUsageErrorBeforeAnyMethodRuns)
{
    struct Case {
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {"resource set web -x Level=abc", 2, "zrctl: value \"abc\" of property Level is not an integer\n"},
        {"resource create w2 -g rg1 -t ZT.app -x Level=1.5", 2,
         "zrctl: value \"1.5\" of property Level is not an integer\n"},
        {"group set rg1 -p Pingpong_interval=soon", 2,
         "zrctl: value \"soon\" of property Pingpong_interval is not an integer\n"},
        {"resource set web -p Level=4", 1,
         "zrctl: resource web has no property Level (Level is an extension property of type ZT.app: use -x "
         "Level=...)\n"},
    };
    for (const auto &c : cases) {
        RunResult r = zrctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // The record of method calls is looked at once, after all four commands, so a call made by any
    // of them would show up here.
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "no VALIDATE ran";
    for (const auto &rec : root->syslog())
        EXPECT_EQ(rec.message.find("INTERNAL ERROR"), std::string::npos) << rec.message;
}

} // namespace

} // namespace rgmtest

namespace rgmtest {

namespace {

// A zrctl that runs beside the test, its output gathered.
class Background : public zrtest::Background {
public:
    // The base class is built from the result of argv(), which is why argv() is static: at that
    // point no part of this object exists yet that it could use.
    Background(const PrivateRoot &root, const std::vector<std::string> &args) : zrtest::Background(argv(root, args)) {}
    void interrupt() const { signal(SIGINT); }

private:
    // Puts the path of zrctl under the private root in front of the arguments, so {"online",
    // "rg1"} becomes a vector of three words with the program first.
    static std::vector<std::string> argv(const PrivateRoot &root, const std::vector<std::string> &args)
    {
        std::vector<std::string> v = {root.rooted("/usr/cluster/bin/zrctl")};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
};

class OperatorTest : public RgmTest {
protected:
    // True once the newest recorded call is web's START. wait_calls(2) has to stand first, because
    // back() on an empty vector is undefined. The tests call this through wait_until, so a look
    // that comes too early only gives false and is repeated.
    bool start_of_web_runs()
    {
        return wait_calls(2) && calls().back() == "start -R web -T ZT.app -G rg1";
    }
};

TEST_F(OperatorTest, OnlineWithProgressPrintsEachMethodAsItStartsAndEnds)
{
    start_zrgmd();
    RunResult on = zrctl("online rg1 --progress");
    EXPECT_EQ(on.status, 0) << on.err;
    std::string n = "node " + host + ": ";
    // The whole of stdout is compared, so the order counts and an extra line would fail: four
    // methods with a line each for start and end, then the outcome, nine lines in all. web's
    // VALIDATE runs between lh's START and web's own START.
    EXPECT_EQ(on.out, n + "START of resource lh started\n" + n + "START of resource lh: exit status 0\n" + n +
                          "VALIDATE of resource web started\n" + n + "VALIDATE of resource web: exit status 0\n" + n +
                          "START of resource web started\n" + n + "START of resource web: exit status 0\n" + n +
                          "MONITOR_START of resource web started\n" + n +
                          "MONITOR_START of resource web: exit status 0\n" + "resource group rg1 is online on node " +
                          host + "\n");
    // Without a terminal and without --progress, only the outcome.
    RunResult off = zrctl("offline rg1");
    EXPECT_EQ(off.out, "resource group rg1 is offline\n");
}

TEST_F(OperatorTest, AFailedMethodsOwnLastLogLinesEndTheFailure)
{
    std::string file = root->path() + "/logs.reg";
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before register_type() reads it. RGM_LOG_METHOD expands to a string literal
    // that is joined with the ones on either side of it.
    std::ofstream(file) << "type ZT.logs\nrt RT_basedir string /opt/zt/bin\nrt START string " RGM_LOG_METHOD "\n";
    root->register_type(file);
    must("resource create v1 -g rg1 -t ZT.logs");
    start_zrgmd();
    RunResult on = zrctl("online rg1 --progress");
    EXPECT_EQ(on.status, 1);
    // With --progress the failure has two parts on stderr: the summary that is printed in any
    // case, then a heading that names the method and the lines it logged, indented by four spaces.
    std::string tail = "zrctl: resource group rg1 is ONLINE_FAULTED on node " + host +
                       ": v1 START_FAILED (the system log says why)\n"
                       "START of resource v1 on node " + host + " logged last:\n"
                       "    Confdir_list must name 2 directories.\n"
                       "    Failed to validate configuration.\n";
    EXPECT_EQ(on.err, tail);
    // What the method logged still reaches the system log, under its own tag.
    bool logged_there = false;
    // Ident, priority and text must all match on the same record, and one such record is enough.
    // The ident is the one the method logs under: it says ZT.logv and validate, although the
    // resource is of type ZT.logs and the method that ran is its START.
    for (const auto &r : root->syslog())
        logged_there = logged_there || (r.ident == "ZR[ZT.logv,rg1,v1,validate]" && r.priority == LOG_ERR &&
                                         r.message == "Failed to validate configuration.");
    EXPECT_TRUE(logged_there);
    // Without progress, the summary alone.
    must("offline rg1");
    // The group was taken offline just before, so this online has to run START again and meets the
    // same failure; the only difference from the first run is the missing --progress.
    RunResult quiet = zrctl("online rg1");
    EXPECT_EQ(quiet.err, "zrctl: resource group rg1 is ONLINE_FAULTED on node " + host +
                             ": v1 START_FAILED (the system log says why)\n");
}

// The first interrupt changes nothing on the node: zrctl only says that the request goes on, and
// web stays STARTING. The second one cancels the request, which ends the running START and leaves
// web START_FAILED and the group ONLINE_FAULTED, as a START that failed by itself would.
TEST_F(OperatorTest, CtrlCAsksFirstAndASecondOneCancels)
{
    start_zrgmd();
    hang("start", "web", true);
    Background on(*root, {"online", "rg1"});
    // Both interrupts have to come while web's START hangs. By then zrgmd has taken the request,
    // and the request cannot finish by itself before the test acts.
    ASSERT_TRUE(zrtest::wait_until([&] { return start_of_web_runs(); }, 20000));
    on.interrupt();
    // The second interrupt must not be sent before the answer to the first is seen: standard
    // signals do not queue, so two SIGINTs sent close together could arrive as one.
    ASSERT_TRUE(zrtest::wait_until([&] { return on.err().find("Ctrl-C again") != std::string::npos; }, 10000));
    EXPECT_EQ(on.err(), "\nzrctl: request 1 (ONLINE of resource group rg1) goes on on node " + host +
                            "; Ctrl-C again cancels it\n");
    EXPECT_EQ(r_state("web"), "STARTING");
    on.interrupt();
    EXPECT_EQ(on.wait(20000), 1);
    // err() holds everything printed since zrctl began, so the answer to the first interrupt is
    // expected again in front of the two new lines.
    EXPECT_EQ(on.err(), "\nzrctl: request 1 (ONLINE of resource group rg1) goes on on node " + host +
                            "; Ctrl-C again cancels it\n"
                            "zrctl: cancelling request 1 (ONLINE of resource group rg1): the method that runs is "
                            "ended, nothing more is started\n"
                            "zrctl: request 1 (ONLINE of resource group rg1) was cancelled\n");
    EXPECT_EQ(r_state("web"), "START_FAILED");
    EXPECT_EQ(rg_state(), "ONLINE_FAULTED");
    EXPECT_TRUE(logged(LOG_ERR, "START of resource web failed: cancelled"));
    EXPECT_NE(zrctl("events").out.find(" resource group rg1: request 1: ONLINE cancelled\n"), std::string::npos);
    // Nothing holds a later request.
    hang("start", "web", false);
    // An offline can only succeed here if the cancelled request has let go of the group. The hang
    // is lifted first, so that later runs of web's START return normally.
    must("offline rg1");
}

// Two requests for one group overlap here. The online hangs in web's START, and the offline queues
// behind it and says so on stderr. Interrupting the online is what frees the group, so the offline
// can then finish with status 0 without the hang ever being lifted.
TEST_F(OperatorTest, CancelOnInterruptCancelsAtTheFirstCtrlCAndALaterRequestSaysWhatItWaitsFor)
{
    start_zrgmd();
    hang("start", "web", true);
    Background on(*root, {"online", "rg1", "--cancel-on-interrupt"});
    ASSERT_TRUE(zrtest::wait_until([&] { return start_of_web_runs(); }, 20000));
    Background off(*root, {"offline", "rg1"});
    // " first\n" is the very end of the message, so once it is there the whole line has arrived
    // and can be compared in full.
    ASSERT_TRUE(zrtest::wait_until([&] { return off.err().find(" first\n") != std::string::npos; }, 10000));
    EXPECT_EQ(off.err(), "zrctl: request 2 (OFFLINE of resource group rg1) waits: node " + host +
                             " carries out request 1 (ONLINE of resource group rg1) first\n");
    on.interrupt();
    EXPECT_EQ(on.wait(20000), 1);
    EXPECT_NE(on.err().find("zrctl: cancelling request 1 (ONLINE of resource group rg1)"), std::string::npos)
        << on.err();
    EXPECT_EQ(off.wait(20000), 0) << off.err();
    EXPECT_EQ(off.out(), "resource group rg1 is offline\n");
    EXPECT_EQ(rg_state(), "OFFLINE");
}

// A START that hangs in one group holds that group only: another group
// comes online and goes offline meanwhile, a second request on the held
// group names the one it waits for, and the held group carries on once the
// method returns.
TEST_F(OperatorTest, AStuckMethodHoldsOnlyItsOwnGroup)
{
    must("group create rg2 -p Nodelist=" + host);
    must("resource create app2 -g rg2 -t ZT.app");
    start_zrgmd();
    hang("start", "web", true);
    Background on(*root, {"online", "rg1"});
    ASSERT_TRUE(zrtest::wait_until([&] { return start_of_web_runs(); }, 20000));
    // This zrctl runs in the foreground and returns only when rg2 is online. If the hung START of
    // rg1 held up the whole node, the call would not come back with this result.
    RunResult other = zrctl("online rg2");
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "resource group rg2 is online on node " + host + "\n");
    EXPECT_EQ(state("group", "rg2", "RG_state"), "ONLINE");
    RunResult other_off = zrctl("offline rg2");
    EXPECT_EQ(other_off.status, 0) << other_off.err;
    EXPECT_EQ(state("group", "rg2", "RG_state"), "OFFLINE");
    EXPECT_EQ(rg_state(), "PENDING_ONLINE") << "the stuck group is still where it was";
    // app2's STOP is the newest call, so rg1 has started no further method while rg2 went up and
    // down.
    EXPECT_EQ(calls().back(), "stop -R app2 -T ZT.app -G rg2");

    Background off(*root, {"offline", "rg1"});
    ASSERT_TRUE(zrtest::wait_until([&] { return off.err().find(" first\n") != std::string::npos; }, 10000));
    // Requests are numbered across all groups: 1 is the online of rg1, 2 and 3 are the online and
    // offline of rg2, and so this offline of rg1 is number 4.
    EXPECT_EQ(off.err(), "zrctl: request 4 (OFFLINE of resource group rg1) waits: node " + host +
                             " carries out request 1 (ONLINE of resource group rg1) first\n");
    hang("start", "web", false);
    // The online ends done; its zrctl says so, and where the offline that
    // followed at once has taken the group meanwhile.
    EXPECT_EQ(on.wait(20000), 0) << on.err();
    EXPECT_EQ(on.err(), "");
    // rfind() with position 0 is a test for a prefix. Only the start of the line is fixed, because
    // the state it goes on to report depends on how far the waiting offline has come.
    EXPECT_EQ(on.out().rfind("resource group rg1 ", 0), 0u) << on.out();
    EXPECT_EQ(off.wait(20000), 0) << off.err();
    EXPECT_NE(zrctl("events").out.find(" resource group rg1: request 1: ONLINE done\n"), std::string::npos);
    EXPECT_EQ(off.out(), "resource group rg1 is offline\n");
    EXPECT_EQ(rg_state(), "OFFLINE");
}

// What zrgmd does to a group of its own accord (a takeover of a node that
// is down, a failback to a node that came back) holds the group as a
// request would: an operator's request for it waits, says why, and runs
// only once that work is done; nothing of the two interleaves.
TEST_F(OperatorTest, ARequestWaitsForTheTakeoverOrFailbackOfItsGroup)
{
    // The expected calls are kept in two parts, so that the order between the node's own work and
    // the request can be checked. For the failback the request's part is empty: the work has
    // already taken the group offline, and the operator's offline finds nothing left to stop.
    struct Case {
        const char *name;
        const char *hung;                  // the method of web that holds the node's own work
        std::string doing;                 // what zrctl says the node does first
        std::vector<std::string> rest;     // the calls of that work after the method is let go
        std::vector<std::string> request;  // then the offline's own calls
    } cases[] = {
        {"takeover", "start", "brings resource group rg1 online",
         {"mstart -R web -T ZT.app -G rg1"},
         {"mstop -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1", "stop -R lh -T ZT.addr -G rg1"}},
        {"failback", "stop", "takes resource group rg1 offline", {"stop -R lh -T ZT.addr -G rg1"}, {}},
    };
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    must("node add nodeb 2");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool takeover = std::string(c.name) == "takeover";
        // Stays empty for the takeover, where nodeb has to be down. In the failback case it is
        // filled later and lives until the end of that turn of the loop.
        std::optional<PlayedNode> nodeb;
        // nodeb is listed first in both cases, which makes it the node that a failback moves the
        // group to.
        must("group set rg1 -p Nodelist=nodeb," + host + (takeover ? "" : " -p Failback=TRUE"));
        if (takeover) {
            // nodeb holds the group and has been silent for longer than the down time.
            must("group set rg1 --force -p RG_state@nodeb=ONLINE");
            must("resource set web --force -p Resource_state@nodeb=ONLINE");
            hang(c.hung, "web", true);
            // The last beat is put one second beyond the time to live: with a limit of T ms it
            // lies T + 1000 ms back. It is written before zrgmd starts, so nodeb is already
            // overdue when zrgmd first looks.
            int64_t last = zr::wall_ms() - s->presence_ttl_ms() - 1000;
            ASSERT_EQ(s->write([&] { return zr::rgm_beat(*s, "nodeb", 1, last); }), 0);
            start_zrgmd();
        } else {
            // Online here while nodeb is down; then nodeb comes back.
            start_zrgmd();
            must("online rg1");
            ASSERT_EQ(rg_state(), "ONLINE");
            clear_calls();
            // The hang is set before nodeb appears, as in the takeover it is set before zrgmd
            // starts: the node begins its work unasked, and a later hang could miss the method.
            hang(c.hung, "web", true);
            nodeb.emplace("nodeb"); // back, and up until the end of the case
        }
        std::string held = std::string(c.hung) + " -R web -T ZT.app -G rg1";
        ASSERT_TRUE(zrtest::wait_until([&] { return !calls().empty() && calls().back() == held; }, 20000))
            << ::testing::PrintToString(calls());
        // What ran up to the hang is recorded and not spelled out. It serves twice: to show that
        // the waiting request adds no call, and as the front part of the full list expected at the
        // end.
        std::vector<std::string> during = calls();
        Background off(*root, {"offline", "rg1"});
        ASSERT_TRUE(zrtest::wait_until([&] { return off.err().find(" first\n") != std::string::npos; }, 10000));
        // The store is shared by both cases, so the numbers run on. A takeover is not a request,
        // which makes the first offline number 1; the second case then has its online as 2 and its
        // offline as 3.
        EXPECT_EQ(off.err(), "zrctl: request " + std::string(takeover ? "1" : "3") +
                                 " (OFFLINE of resource group rg1) waits: node " + host + " " + c.doing + " first\n");
        EXPECT_EQ(calls(), during) << "the request ran nothing while the work held the group";
        hang(c.hung, "web", false);
        EXPECT_EQ(off.wait(20000), 0) << off.err();
        EXPECT_EQ(off.out(), "resource group rg1 is offline\n");
        std::vector<std::string> want = during;
        want.insert(want.end(), c.rest.begin(), c.rest.end());
        want.insert(want.end(), c.request.begin(), c.request.end());
        EXPECT_EQ(calls(), want);
        EXPECT_EQ(rg_state(), "OFFLINE");
        // For the takeover this shows that the ONLINE forced into the store for nodeb has been
        // cleared.
        EXPECT_EQ(state("group", "rg1", "RG_state", "nodeb"), "OFFLINE");
        if (!takeover) {
            std::vector<zr::Request> asked;
            // The failback's second half is a request that asks nodeb to bring the group online.
            // nodeb is only played here, so nothing takes the request and it can still be found as
            // "new".
            ASSERT_EQ(s->read([&] { return s->requests("nodeb", "new", asked); }), 0);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].tag, "ONLINE");
        }
        // The next case sets up the store before it starts its own zrgmd, and it compares the
        // complete list of calls, so neither the daemon nor the calls may carry over.
        stop_zrgmd();
        clear_calls();
    }
}

// The other way round: a failback that comes while a request holds the
// group waits for it, and then moves the group only if it is still online.
TEST_F(OperatorTest, AFailbackWaitsForTheRequestThatHoldsItsGroup)
{
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    must("node add nodeb 2");
    must("group set rg1 -p Nodelist=nodeb," + host + " -p Failback=TRUE");
    start_zrgmd();
    must("online rg1");
    clear_calls();
    hang("stop", "web", true);
    // ask() gives back the number of the request while web's STOP still hangs; ended(id) further
    // down is what waits for its outcome.
    int64_t id = ask("RESTART", "rg1", "web");
    ASSERT_NE(id, 0);
    ASSERT_TRUE(wait_calls(1));
    PlayedNode nodeb("nodeb"); // back, and up until the end
    ASSERT_TRUE(zrtest::wait_until([&] {
        return logged(LOG_NOTICE, "node nodeb is back: resource group rg1 (Failback TRUE) moves back to it from node " +
                                      host);
    }, 20000));
    // The log already announces the move at this point, yet the restart's STOP is still the only
    // call: the decision to move is taken at once, the work itself waits.
    EXPECT_EQ(calls(), std::vector<std::string>{"stop -R web -T ZT.app -G rg1"}) << "nothing ran beside the restart";
    hang("stop", "web", false);
    EXPECT_EQ(ended(id), "done");
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state() == "OFFLINE"; }, 20000)) << rg_state();
    ASSERT_TRUE(wait_calls(5));
    // The first two calls are the restart, which leaves the monitor alone. The last three are the
    // failback taking the group offline: monitor, web, then lh.
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop -R web -T ZT.app -G rg1", "start -R web -T ZT.app -G rg1",
                                                 "mstop -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1",
                                                 "stop -R lh -T ZT.addr -G rg1"}));
    std::vector<zr::Request> asked;
    ASSERT_EQ(s->read([&] { return s->requests("nodeb", "new", asked); }), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tag, "ONLINE");
}

// The first table runs without a zrgmd and shows the exit statuses apart: 0 when the state is
// already there, 1 when the time runs out or the group is unknown, 2 for a wrong command line.
// After that a wait is started before the group is online and has to end when it gets there.
TEST_F(OperatorTest, WaitEndsWhenTheGroupIsThereOrTheTimeIsUp)
{
    struct Case {
        const char *args;
        int status;
        std::string out, err;
    } before[] = {
        {"wait rg1 --state ONLINE --timeout 0.3", 1, "",
         "zrctl: resource group rg1 is not ONLINE after 0.3 s: it is OFFLINE on node " + host + "\n"},
        {"wait rg1 --state OFFLINE", 0, "resource group rg1 is OFFLINE\n", ""},
        {"wait rg1 --state ONLIN", 2, "",
         "zrctl: --state takes one of UNMANAGED, ONLINE, OFFLINE, PENDING_ONLINE, PENDING_OFFLINE, "
         "ERROR_STOP_FAILED, ONLINE_FAULTED, not \"ONLIN\" (did you mean ONLINE?)\n"},
        {"wait rg1", 2, "", "zrctl: usage: zrctl wait GROUP --state STATE [--timeout SECONDS]\n"},
        {"wait nope --state ONLINE", 1, "", "zrctl: no resource group nope\n"},
    };
    for (const auto &c : before) {
        RunResult r = zrctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    start_zrgmd();
    hang("start", "web", true);
    Background on(*root, {"online", "rg1"});
    Background waiting(*root, {"wait", "rg1", "--state", "ONLINE", "--timeout", "60"});
    ASSERT_TRUE(zrtest::wait_until([&] { return start_of_web_runs(); }, 20000));
    // wait(0) gives -1 while the process has not ended. web's START hangs at this moment, so the
    // group cannot be ONLINE yet.
    EXPECT_EQ(waiting.wait(0), -1) << "still waiting";
    hang("start", "web", false);
    EXPECT_EQ(waiting.wait(20000), 0);
    EXPECT_EQ(waiting.out(), "resource group rg1 is ONLINE\n");
    EXPECT_EQ(on.wait(20000), 0);
}

TEST_F(OperatorTest, EventsListRequestsStatesStatusesAndMethodsNewestLast)
{
    start_zrgmd();
    must("online rg1");
    ASSERT_EQ(zrha_resource_setstatus("web", "rg1", ZRHA_RSTATUS_FAULTED, "Service daemon not running."), 0);
    must("offline rg1");
    RunResult ev = zrctl("events");
    EXPECT_EQ(ev.status, 0) << ev.err;
    // Each line: date, time, node, what, and what happened; in this order.
    std::vector<std::string> want = {
        "resource group rg1: request 1: ONLINE taken",
        "resource group rg1: OFFLINE -> PENDING_ONLINE",
        "resource lh: OFFLINE -> STARTING",
        "resource lh: START started",
        "resource lh: START: exit status 0",
        "resource lh: STARTING -> ONLINE",
        "resource web: VALIDATE started",
        "resource web: START: exit status 0",
        "resource web: MONITOR_START: exit status 0",
        "resource web: STARTING -> ONLINE",
        "resource group rg1: PENDING_ONLINE -> ONLINE",
        "resource group rg1: request 1: ONLINE done",
        "resource web: status OK -> FAULTED: Service daemon not running.",
        "resource group rg1: request 2: OFFLINE taken",
        "resource web: ONLINE -> STOPPING",
        "resource web: MONITOR_STOP started",
        "resource group rg1: PENDING_OFFLINE -> OFFLINE",
        "resource group rg1: request 2: OFFLINE done",
    };
    size_t at = 0;
    for (const auto &w : want) {
        // Each search starts at the previous hit, so the entries must appear in this order while
        // others may stand between them; web's VALIDATE exit status, for example, is not in the
        // list and is passed over. The host in front and the newline behind tie the match to a
        // complete message.
        size_t found = ev.out.find(" " + host + " " + w + "\n", at);
        EXPECT_NE(found, std::string::npos) << w << " after " << at << "\n" << ev.out;
        if (found != std::string::npos)
            at = found;
    }
    std::istringstream lines(ev.out);
    std::string line;
    // The search starts at column 24 because the date and time at the front contain spaces of
    // their own; a space farther on shows that something follows the node's name.
    while (std::getline(lines, line))
        EXPECT_TRUE(zrtest::starts_with_time(line) && line.find(' ', 24) != std::string::npos) << line;
    // One object; a time after everything; a bad time.
    RunResult lh = zrctl("events lh");
    EXPECT_EQ(lh.out.find("resource web"), std::string::npos) << lh.out;
    EXPECT_NE(lh.out.find("resource lh: START started"), std::string::npos) << lh.out;
    EXPECT_EQ(zrctl("events --since @" + std::to_string(time(nullptr) + 60)).out, "");
    EXPECT_EQ(zrctl("events --since 1h").out, ev.out);
    // A request no zrgmd took is listed from the store's requests.
    stop_zrgmd();
    // With no zrgmd the call fails, but the request has been stored all the same. It is number 3,
    // after the online and the offline above.
    ASSERT_EQ(zrha_control("RESTART", "rg1", "web"), ZRHA_ERR_NORGM);
    EXPECT_NE(zrctl("events").out.find(" " + host + " request 3: RESTART of resource web (norgm)\n"),
              std::string::npos)
        << zrctl("events").out;
    RunResult bad = zrctl("events --since yesterday");
    EXPECT_EQ(bad.status, 2);
}

} // namespace

} // namespace rgmtest
