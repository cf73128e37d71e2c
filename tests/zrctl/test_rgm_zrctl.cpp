// zrctl as an administrator uses it with zrgmd: VALIDATE before a resource
// is stored, UPDATE after a change of an online resource, enable, disable,
// monitor, unmonitor, switch, node start and stop, status --watch.
#include <syslog.h>

#include "rgm_fixture.h"

namespace rgmtest {

namespace {

// Refusal is checked from three sides: the exit status, the exact text on stderr, and the store,
// which afterwards has no web2 and still the old Level of web. The recorded calls also pin
// VALIDATE's command line: -c for a resource to be created, -u for a change of an existing one.
TEST_F(RgmTest, ARefusedValidateStoresNothingAndShowsWhy)
{
    fail("validate", "web2", 1);
    RunResult made = zrctl("resource create web2 -g rg1 -t ZT.app -x Level=4");
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, "validate of web2 told to fail\n"
                        "zrctl: VALIDATE of resource web2 refused the new resource (exit status 1); nothing is stored\n");
    // A create hands VALIDATE the full set of values, not just those typed: the timeouts, Level=1
    // and the properties of the group. The requested Level=4 comes last, after Level=1, so a
    // method that lets the later option win reads 4.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "validate -c -R web2 -T ZT.app -G rg1 -r START_TIMEOUT=20 -r STOP_TIMEOUT=20 "
                           "-r VALIDATE_TIMEOUT=20 -r MONITOR_START_TIMEOUT=20 -r MONITOR_STOP_TIMEOUT=20 "
                           "-r UPDATE_TIMEOUT=20 -x Level=1 -g Nodelist=" +
                           host +
                           " -g Maximum_primaries=1 -g Desired_primaries=1 -g Global_resources_used= "
                           "-g RG_mode=Failover -g Implicit_network_dependencies=TRUE -g Pathprefix= "
                           "-g Pingpong_interval=3600 -x Level=4"}));
    EXPECT_EQ(zrctl("resource show web2").status, 1);

    // Drops the call made for web2, so that the list compared at the end holds just what the
    // changes of web caused.
    clear_calls();
    fail("validate", "web", 1);
    RunResult set = zrctl("resource set web -x Level=9");
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(zrctl("resource show web").out.find("-x Level=1\n"), std::string::npos);
    fail("validate", "web", 0);
    must("resource set web -x Level=9");
    EXPECT_NE(zrctl("resource show web").out.find("-x Level=9\n"), std::string::npos);
    // Offline: no UPDATE. Per-node values are state: no VALIDATE.
    must("resource set web --force -p Status_msg@" + host + "=hello");
    // Two equal entries: the refused attempt and the accepted one. The forced Status_msg adds no
    // third. Unlike the -c call above, a -u call carries just the property that changes.
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -u -R web -T ZT.app -G rg1 -x Level=9",
                                                 "validate -u -R web -T ZT.app -G rg1 -x Level=9"}));
}

// The same change is first refused, then accepted with the group online. VALIDATE gets the group
// property with -g and neither -c nor -u; the UPDATE after it names no property, so its command
// line does not tell the method what changed.
TEST_F(RgmTest, AGroupChangeIsValidatedByItsResourcesAndUpdatesThoseOnline)
{
    fail("validate", "web", 1);
    RunResult set = zrctl("group set rg1 -p Pingpong_interval=60");
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, "validate of web told to fail\n"
                       "zrctl: VALIDATE of resource web refused the change of group rg1 (exit status 1); nothing is "
                       "stored\n");
    EXPECT_NE(zrctl("group show rg1").out.find("-p Pingpong_interval=3600\n"), std::string::npos);
    // The failure has to be lifted before the second group set, which would otherwise be refused
    // again and not get as far as UPDATE.
    fail("validate", "web", 0);
    start_zrgmd();
    must("online rg1");
    // Going online runs methods of its own; their calls are dropped so that the list shows what
    // group set caused.
    clear_calls();
    must("group set rg1 -p Pingpong_interval=60");
    // Both lines are for web. The other resource of rg1, lh, gets neither call.
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -R web -T ZT.app -G rg1 -g Pingpong_interval=60",
                                                 "update -R web -T ZT.app -G rg1"}));
    EXPECT_NE(zrctl("group show rg1").out.find("-p Pingpong_interval=60\n"), std::string::npos);
}

TEST_F(RgmTest, ValidateReadsABooleanGivenAsOneAsTrue)
{
    // The store takes 1 for TRUE; the method's command line must say TRUE,
    // the only text it reads as true.
    must("group set rg1 -p Implicit_network_dependencies=0");
    // The call made for the value 0 would otherwise be the first entry of the list below.
    clear_calls();
    must("group set rg1 -p Implicit_network_dependencies=1");
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"validate -R web -T ZT.app -G rg1 -g Implicit_network_dependencies=TRUE"}));
    EXPECT_NE(zrctl("group show rg1").out.find("-p Implicit_network_dependencies=TRUE\n"), std::string::npos);
}

TEST_F(RgmTest, WhatAValidateLogsIsShownToTheAdministrator)
{
    std::string file = root->path() + "/logv.reg";
    // RGM_LOG_METHOD is a string literal that joins its neighbours at compile time. The unnamed
    // stream is destroyed at the end of the statement, which flushes and closes the file before
    // register_type reads it.
    std::ofstream(file) << "type ZT.logv\nrt RT_basedir string /opt/zt/bin\nrt VALIDATE string " RGM_LOG_METHOD
                           "\n";
    root->register_type(file);
    RunResult made = zrctl("resource create v1 -g rg1 -t ZT.logv");
    EXPECT_EQ(made.status, 1);
    // The method's messages come first, without ident or priority, and zrctl's own verdict closes
    // the output.
    EXPECT_EQ(made.err, "Confdir_list must name 2 directories.\n"
                        "Failed to validate configuration.\n"
                        "zrctl: VALIDATE of resource v1 refused the new resource (exit status 1); nothing is stored\n");
    // The messages still reach the system log.
    bool logged_there = false;
    // The log may hold other records, so one match is enough and the flag stays true once set. The
    // ident is made of type, group, resource and method.
    for (const auto &r : root->syslog())
        logged_there = logged_there || (r.ident == "ZR[ZT.logv,rg1,v1,validate]" && r.priority == LOG_ERR &&
                                         r.message == "Failed to validate configuration.");
    EXPECT_TRUE(logged_there);
}

// An UPDATE that fails does not undo the change: Level stays 6, the exit status is 4 instead of
// the 1 of a refused VALIDATE, and the failure is reported on stderr and in the log.
TEST_F(RgmTest, AChangeOfAnOnlineResourceIsFollowedByItsUpdate)
{
    start_zrgmd();
    must("online rg1");
    clear_calls();
    must("resource set web -x Level=5");
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -u -R web -T ZT.app -G rg1 -x Level=5",
                                                 "update -R web -T ZT.app -G rg1"}));
    fail("update", "web", 1);
    RunResult set = zrctl("resource set web -x Level=6");
    EXPECT_EQ(set.status, 4) << "stored but not applied";
    EXPECT_EQ(set.err, "zrctl: the change of resource web is stored, but its UPDATE failed on node " + host +
                           " (the system log says why)\n");
    EXPECT_NE(zrctl("resource show web").out.find("-x Level=6\n"), std::string::npos);
    EXPECT_TRUE(logged(LOG_ERR, "UPDATE of resource web failed: exit status 1"));
}

// With the zrgmd of the node where the group is online gone, a change is
// stored but not applied: its own exit status, and a message that says so.
TEST_F(RgmTest, AChangeThatNoZrgmdTakesIsStoredButNotApplied)
{
    // The group must be online before the daemon goes. For a group that is offline there is
    // nothing to apply, and a change then ends with status 0.
    start_zrgmd();
    must("online rg1");
    EXPECT_EQ(stop_zrgmd(SIGTERM), 0);
    clear_calls();
    std::string down = "zrctl: no resource group manager runs on node " + host + " (zrctl node start starts it there)\n";
    struct Case {
        const char *args;
        const char *shown; // what resource show then holds
    } cases[] = {
        {"resource set web -x Level=7", "-x Level=7\n"},
        {"disable web", "-p On_off_switch=DISABLED\n"},
        {"unmonitor web", "-p Monitored_switch=DISABLED\n"},
    };
    // The cases share one store and add up: web is already disabled when unmonitor comes, and that
    // change too is reported as stored but not applied.
    for (const auto &c : cases) {
        RunResult r = zrctl(c.args);
        EXPECT_EQ(r.status, 4) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, down + "zrctl: the change of resource web is stored but not applied on node " + host + "\n")
            << c.args;
        EXPECT_NE(zrctl("resource show web").out.find(c.shown), std::string::npos) << c.args;
    }
    // Only VALIDATE ran, here, for the change of a property.
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -u -R web -T ZT.app -G rg1 -x Level=7"}));
    EXPECT_NE(zrctl("--help").out.find("4 stored but not applied"), std::string::npos);
}

TEST_F(RgmTest, SwitchesOfAResourceOfAnOnlineGroupActAtOnce)
{
    start_zrgmd();
    must("online rg1");
    // The rows form a chain, each starting from the state the one before it left: ONLINE,
    // ONLINE_NOT_MONITORED, ONLINE, OFFLINE, ONLINE. Reordering them changes the expected calls:
    // disable runs mstop before stop because monitor was switched on again just before.
    struct Case {
        const char *cmd;
        const char *out;
        std::vector<std::string> calls;
        const char *state;
    } cases[] = {
        {"unmonitor", "resource web is not monitored\n", {"mstop"}, "ONLINE_NOT_MONITORED"},
        {"monitor", "resource web is monitored\n", {"mstart"}, "ONLINE"},
        {"disable", "resource web is disabled\n", {"mstop", "stop"}, "OFFLINE"},
        {"enable", "resource web is enabled\n", {"validate", "start", "mstart"}, "ONLINE"},
    };
    for (const auto &c : cases) {
        clear_calls();
        RunResult r = zrctl(std::string(c.cmd) + " web");
        EXPECT_EQ(r.status, 0) << c.cmd << ": " << r.err;
        EXPECT_EQ(r.out, c.out);
        // Expands the short names to the recorded form, so the enable row becomes three lines:
        // validate, start and mstart of web. Comparing whole lists checks their order as well.
        std::vector<std::string> want;
        for (const auto &m : c.calls)
            want.push_back(m + " -R web -T ZT.app -G rg1");
        EXPECT_EQ(calls(), want) << c.cmd;
        EXPECT_EQ(r_state("web"), c.state) << c.cmd;
    }
    // A disabled resource stays offline when its group comes online.
    must("disable web");
    must("offline rg1");
    clear_calls();
    must("online rg1");
    // The start of lh is the one call: the switch set by disable outlasts the group's way offline
    // and back.
    EXPECT_EQ(calls(), (std::vector<std::string>{"start -R lh -T ZT.addr -G rg1"}));
    EXPECT_EQ(r_state("web"), "OFFLINE");
}

TEST_F(RgmTest, SwitchMovesTheGroupOnlyToANodeOfItsNodelist)
{
    start_zrgmd();
    // The order of the rows counts: the first valid switch brings rg1 online, and the same command
    // again finds it there and still ends with 0. Status 1 is for an unknown name, 2 for a missing
    // argument.
    struct Case {
        std::string args;
        int status;
        std::string out, err;
    } cases[] = {
        {"switch rg1 nothere", 1, "", "zrctl: node nothere is not in the Nodelist of resource group rg1\n"},
        {"switch rg1 " + host, 0, "resource group rg1 is online on node " + host + "\n", ""},
        {"switch rg1 " + host, 0, "resource group rg1 is online on node " + host + " already\n", ""},
        {"switch rg1", 2, "", "zrctl: usage: zrctl switch GROUP NODE\n"},
        {"online nogroup", 1, "", "zrctl: no resource group nogroup\n"},
    };
    for (const auto &c : cases) {
        RunResult r = zrctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

TEST_F(RgmTest, NodeStartAndStopRunTheDaemonsAndLeaveNothingOnline)
{
    RunResult start = zrctl("node start");
    // ASSERT rather than EXPECT, as the steps below need the daemons running.
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.out.find("pmfd started (pid "), std::string::npos) << start.out;
    EXPECT_NE(start.out.find("zrgmd started (pid "), std::string::npos) << start.out;
    RunResult again = zrctl("node start");
    EXPECT_NE(again.out.find("zrgmd runs already (pid "), std::string::npos) << again.out;
    must("online rg1");
    RunResult stop = zrctl("node stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    // The group goes offline before zrgmd stops, and pmfd is the last to go.
    EXPECT_EQ(stop.out, "resource group rg1 is offline\nzrgmd stopped\npmfd stopped\n");
    EXPECT_EQ(rg_state(), "OFFLINE");
    RunResult none = zrctl("node stop");
    EXPECT_EQ(none.out, "zrgmd does not run\npmfd does not run\n");
}

TEST_F(RgmTest, StatusWatchShowsTheTableAgainAndAgain)
{
    RunResult w = zrctl("status --watch --interval 0.05 --count 3");
    EXPECT_EQ(w.status, 0) << w.err;
    // Counts table headings. The ++at moves each search one past the last hit, so no heading is
    // counted twice, and the leading newline ties a hit to the start of a line.
    size_t tables = 0;
    for (size_t at = 0; (at = w.out.find("\nGROUP  NODE", at)) != std::string::npos; ++at)
        ++tables;
    EXPECT_EQ(tables, 3u) << w.out;
    EXPECT_NE(w.out.find("zrctl status, every 0.05 s: "), std::string::npos);
    RunResult bad = zrctl("status --watch --interval soon");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "zrctl: option --interval needs a positive number, not \"soon\"\n");
}

} // namespace

} // namespace rgmtest
