// zrctl status as an operator and a script read it: the JSON document and
// its schema, the exit status that says whether everything that should be
// online is, the servers' pids, uptimes and restarts, the last failure, the
// marker of a disabled or unmonitored resource, and --watch's changes.
#include <stdio.h>
#include <sys/wait.h>
#include <syslog.h>

#include <nlohmann/json.hpp>

#include "rgm_fixture.h"
#include "zrha.h"
#include "zrtest_util.h"

namespace rgmtest {

namespace {

using Json = nlohmann::ordered_json; // keeps the order the document has

// A server type whose START keeps `sleep` under pmfd with the tag
// "rg1,RESOURCE,0.svc" (restarted by an action that allows it), as the web
// server's START does.
const char *kSrvStart = R"(#!/bin/sh
r=$(echo " $* " | sed -n 's/.* -R \([^ ]*\) .*/\1/p')
exec "$ZR_ROOT/usr/cluster/bin/pmfadm" -c "rg1,$r,0.svc" -a /bin/true -n 5 -t 10 sleep 600
)";
// The blanks put around $* let the pattern find -R and its value even at the very front or end of
// the arguments. "|| true" makes STOP succeed when pmfadm fails, for instance because the tag no
// longer exists.
const char *kSrvStop = R"(#!/bin/sh
r=$(echo " $* " | sed -n 's/.* -R \([^ ]*\) .*/\1/p')
"$ZR_ROOT/usr/cluster/bin/pmfadm" -s "rg1,$r,0.svc" -w 5 KILL || true
)";
// RT_basedir must be the directory that add_server_type() writes the two scripts to, and the
// method names must be their file names.
const char *kSrvType = R"(type ZT.srv
rt RT_basedir string /opt/zt/srv
rt START string start
rt STOP string stop
)";

class StatusTest : public RgmTest {
protected:
    int pmfadm(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {root->rooted("/usr/cluster/bin/pmfadm")};
        argv.insert(argv.end(), args.begin(), args.end());
        return root->run(argv).status;
    }
    // Runs zrctl status and parses its output. A negative want_status leaves the exit status
    // unchecked, for callers that poll while the health may still change. Output that is not JSON
    // is recorded as a failure and gives an empty object, so no exception leaves this method.
    Json json(const std::string &args = "", int want_status = 0)
    {
        RunResult r = zrctl("status -o json" + (args.empty() ? "" : " " + args));
        if (want_status >= 0) {
            EXPECT_EQ(r.status, want_status) << r.out << r.err;
        }
        try {
            return Json::parse(r.out);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
            return Json::object();
        }
    }
    void add_server_type()
    {
        std::string bin = root->rooted("/opt/zt/srv");
        zrtest::make_dirs(bin);
        for (const auto &[name, text] : {std::pair{"start", kSrvStart}, std::pair{"stop", kSrvStop}}) {
            // The temporary stream closes the script at the end of the statement. The mode is set
            // afterwards, since a newly created file is not executable and zrgmd could not run it.
            std::ofstream(bin + "/" + name) << text;
            chmod((bin + "/" + name).c_str(), 0755);
        }
        std::string file = root->path() + "/srv.reg";
        std::ofstream(file) << kSrvType;
        root->register_type(file);
    }
};

// Every key of the document, with the JSON type of its value.
TEST_F(StatusTest, TheJsonDocumentFollowsItsSchema)
{
    start_zrgmd();
    must("online rg1");
    Json doc = json();
    // Json is the ordered variant, so the keys come in the order of the document, and the
    // comparisons below check that order as well as the names.
    auto keys = [](const Json &o) {
        std::vector<std::string> k;
        for (auto it = o.begin(); it != o.end(); ++it)
            k.push_back(it.key());
        return k;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(keys(doc), (V{"schema", "cluster", "time", "healthy", "problems", "nodes", "groups"}));
    EXPECT_EQ(doc["schema"], "zrctl-status/1");
    EXPECT_TRUE(doc["time"].is_number_integer());
    EXPECT_EQ(doc["healthy"], true);
    EXPECT_EQ(doc["problems"], Json::array());
    ASSERT_EQ(doc["nodes"].size(), 1u);
    // node, like g, web and wn below, refers into doc. It keeps showing the first document, taken
    // with zrgmd up and before pmfd was started, even after later documents have been read.
    const Json &node = doc["nodes"][0];
    EXPECT_EQ(keys(node), (V{"name", "id", "zrgmd", "pid", "pmfd", "pmfd_pid"}));
    EXPECT_EQ(node["name"], host);
    EXPECT_EQ(node["id"], 1);
    EXPECT_EQ(node["zrgmd"], "up");
    EXPECT_EQ(node["pid"], zrgmd);
    ASSERT_EQ(doc["groups"].size(), 1u);
    const Json &g = doc["groups"][0];
    EXPECT_EQ(keys(g), (V{"name", "nodelist", "healthy", "states", "resources"}));
    EXPECT_EQ(g["nodelist"], Json::array({host}));
    // The host name is spliced between two raw strings: for a host called h the text is
    // [{"node":"h","state":"ONLINE"}].
    EXPECT_EQ(g["states"], Json::parse(R"([{"node":")" + host + R"(","state":"ONLINE"}])"));
    ASSERT_EQ(g["resources"].size(), 2u);
    const Json &web = g["resources"][0];
    EXPECT_EQ(keys(web), (V{"name", "type", "enabled", "monitored", "healthy", "nodes"}));
    EXPECT_EQ(web["name"], "web");
    EXPECT_EQ(web["type"], "ZT.app");
    EXPECT_EQ(web["enabled"], true);
    EXPECT_EQ(web["monitored"], true);
    ASSERT_EQ(web["nodes"].size(), 1u);
    const Json &wn = web["nodes"][0];
    EXPECT_EQ(keys(wn), (V{"node", "state", "status", "message", "servers", "last_failure"}));
    EXPECT_EQ(wn["state"], "ONLINE");
    EXPECT_EQ(wn["status"], "OK");
    EXPECT_EQ(wn["servers"], Json::array());
    EXPECT_TRUE(wn["last_failure"].is_null());
    // Down: no pid.
    stop_zrgmd();
    Json down = json();
    EXPECT_EQ(down["nodes"][0]["zrgmd"], "down");
    EXPECT_TRUE(down["nodes"][0]["pid"].is_null());
    // This node's pmfd is read from its lock, whether zrgmd runs or not.
    EXPECT_EQ(node["pmfd"], "down");
    EXPECT_TRUE(node["pmfd_pid"].is_null());
    root->start_pmfd();
    Json with = json();
    EXPECT_EQ(with["nodes"][0]["pmfd"], "up");
    EXPECT_EQ(with["nodes"][0]["pmfd_pid"], root->pmfd_pid());
    EXPECT_NE(zrctl("status").out.find(" up (pid " + std::to_string(root->pmfd_pid()) + ")\n"), std::string::npos)
        << zrctl("status").out;
}

// The steps build on each other, each starting from the state the one before has left. Status 3
// comes from a FAULTED or DEGRADED status and from a failed START. A group taken offline, or a
// resource disabled or unmonitored on purpose, still gives 0.
TEST_F(StatusTest, TheExitStatusSaysWhetherWhatShouldBeOnlineIsHealthy)
{
    start_zrgmd();
    struct Case {
        std::string step;  // a zrctl command, or "fault"/"degrade"/"ok" for the status
        int status;        // of zrctl status afterwards
        std::vector<std::string> problems;
    } cases[] = {
        {"offline rg1", 0, {}},
        {"online rg1", 0, {}},
        {"fault", 3, {"resource web is FAULTED on node " + host + " (Service daemon not running.)"}},
        {"degrade", 3, {"resource web is DEGRADED on node " + host + " (Service is degraded.)"}},
        {"ok", 0, {}},
        {"disable web", 0, {}},
        {"enable web", 0, {}},
        {"unmonitor web", 0, {}},
        {"offline rg1", 0, {}},
        {"fail start", 3,
         {"resource group rg1 is ONLINE_FAULTED on node " + host, "resource web is START_FAILED on node " + host}},
    };
    for (const auto &c : cases) {
        if (c.step == "fault")
            ASSERT_EQ(zrha_resource_setstatus("web", "rg1", ZRHA_RSTATUS_FAULTED, "Service daemon not running."), 0);
        else if (c.step == "degrade")
            ASSERT_EQ(zrha_resource_setstatus("web", "rg1", ZRHA_RSTATUS_DEGRADED, "Service is degraded."), 0);
        else if (c.step == "ok")
            ASSERT_EQ(zrha_resource_setstatus("web", "rg1", ZRHA_RSTATUS_OK, "Service is online."), 0);
        else if (c.step == "fail start") {
            // The row before took the group offline, so this online has to run web's START, which
            // now exits with 1.
            fail("start", "web", 1);
            EXPECT_EQ(zrctl("online rg1").status, 1);
        } else
            must(c.step);
        RunResult table = zrctl("status");
        EXPECT_EQ(table.status, c.status) << c.step << "\n" << table.out;
        Json doc = json("", c.status);
        EXPECT_EQ(doc["healthy"], c.status == 0) << c.step;
        EXPECT_EQ(doc["problems"], Json(c.problems)) << c.step;
        std::string listed = c.problems.empty() ? "" : "\nProblems:\n";
        for (const auto &p : c.problems)
            listed += "  " + p + "\n";
        // The problems must be the very last thing in the table. The sizes are compared first
        // because the subtraction is unsigned and would wrap around if the output were shorter
        // than the expected ending.
        EXPECT_EQ(table.out.size() >= listed.size() &&
                      table.out.compare(table.out.size() - listed.size(), listed.size(), listed) == 0,
                  true)
            << c.step << "\n" << table.out;
    }
    // One object: its own health; a group's resources, or one resource.
    EXPECT_EQ(zrctl("status lh").status, 0);
    // The last step left web START_FAILED. That counts against web itself and against its group,
    // while lh, asked for alone, is healthy.
    EXPECT_EQ(zrctl("status web").status, 3);
    EXPECT_EQ(zrctl("status rg1").status, 3);
    Json one = json("lh");
    ASSERT_EQ(one["groups"].size(), 1u);
    ASSERT_EQ(one["groups"][0]["resources"].size(), 1u);
    EXPECT_EQ(one["groups"][0]["resources"][0]["name"], "lh");
}

// No zrgmd runs in this test, so the markers come from the switches in the store alone. The
// newline before web ties the match to the start of a table row.
TEST_F(StatusTest, ADisabledOrUnmonitoredResourceIsMarked)
{
    must("disable web");
    EXPECT_NE(zrctl("status").out.find("\nweb (disabled)  rg1 "), std::string::npos) << zrctl("status").out;
    must("unmonitor web");
    EXPECT_NE(zrctl("status").out.find("\nweb (disabled, unmonitored)  rg1 "), std::string::npos);
    must("enable web");
    EXPECT_NE(zrctl("status").out.find("\nweb (unmonitored)  rg1 "), std::string::npos);
    Json doc = json("web");
    EXPECT_EQ(doc["groups"][0]["resources"][0]["enabled"], true);
    EXPECT_EQ(doc["groups"][0]["resources"][0]["monitored"], false);
}

// An unknown object gives status 1, and a wrong option or number of arguments gives 2. In both
// cases stdout stays empty, so a script never reads half a document. A similar name is suggested
// for swapped letters (wbe) and for different case (RG1), but not for nosuch.
TEST_F(StatusTest, UnknownObjectsAndBadOptionsAreRefused)
{
    struct Case {
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {"status nosuch", 1, "zrctl: no resource group or resource nosuch\n"},
        {"status wbe", 1, "zrctl: no resource group or resource wbe (did you mean web?)\n"},
        {"status RG1", 1, "zrctl: no resource group or resource RG1 (did you mean rg1?)\n"},
        {"status -o yaml", 2, "zrctl: option -o takes table or json, not \"yaml\"\n"},
        {"status --count 3", 2, "zrctl: --interval and --count go with --watch\n"},
        {"status rg1 web", 2,
         "zrctl: usage: zrctl status [GROUP|RESOURCE] [-o table|json] [--watch [--interval SECONDS] [--count N]]\n"},
    };
    for (const auto &c : cases) {
        RunResult r = zrctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST_F(StatusTest, ServersShowTheirPidUptimeRestartsAndLastFailure)
{
    add_server_type();
    must("resource create srv -g rg1 -t ZT.srv");
    root->start_pmfd();
    start_zrgmd();
    must("online rg1");
    Json server;
    // Each call fetches the status again and stores the list in server, so the checks after a wait
    // read what the last poll saw. The result is true only for exactly one server, which also
    // makes server[0] valid. The exit status is left open, as it may vary during the polling.
    auto servers = [&] {
        Json doc = json("srv", -1);
        if (doc.is_object() && doc.contains("groups") && !doc["groups"].empty())
            server = doc["groups"][0]["resources"][0]["nodes"][0]["servers"];
        return server.is_array() && server.size() == 1;
    };
    ASSERT_TRUE(zrtest::wait_until(servers, 10000)) << server;
    EXPECT_EQ(server[0]["instance"], 0);
    EXPECT_EQ(server[0]["restarts"], 0);
    int pid = server[0]["pid"];
    // The pid is about to be given to kill(), where 0 means the caller's own process group, -1
    // means every process it may signal, and 1 is init.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "sleep\n");
    EXPECT_GE(server[0]["uptime"].get<int>(), 0);
    // The server dies: pmfd starts it again, and the restart is counted.
    kill(pid, SIGKILL);
    // servers() has to come first: it refreshes the list and stops the expression while the list
    // is empty, between the death of the old server and the start of the new one.
    ASSERT_TRUE(zrtest::wait_until([&] { return servers() && server[0]["pid"] != pid && server[0]["restarts"] == 1; },
                                   10000))
        << server;
    // The FAULTED status is replaced by OK at once. last_failure must still give the earlier
    // message, which shows that it is kept apart from the current status.
    ASSERT_EQ(zrha_resource_setstatus("srv", "rg1", ZRHA_RSTATUS_FAULTED, "Service daemon not running."), 0);
    ASSERT_EQ(zrha_resource_setstatus("srv", "rg1", ZRHA_RSTATUS_OK, "Service is online."), 0);
    Json doc = json("srv");
    const Json &lf = doc["groups"][0]["resources"][0]["nodes"][0]["last_failure"];
    EXPECT_EQ(lf["message"], "Service daemon not running.");
    EXPECT_LE(std::abs(lf["time"].get<long long>() - static_cast<long long>(time(nullptr))), 5);
    // The table: one row of the servers table.
    RunResult table = zrctl("status srv");
    // The servers table is cut out from its heading onwards, so that the pid and the message are
    // searched for there and cannot be found in the tables above it.
    size_t at = table.out.find("\nRESOURCE  NODE");
    ASSERT_NE(at, std::string::npos) << table.out;
    std::string servers_table = table.out.substr(at);
    EXPECT_NE(servers_table.find("LAST FAILURE\n"), std::string::npos) << servers_table;
    EXPECT_NE(servers_table.find(" " + server[0]["pid"].dump() + " "), std::string::npos) << servers_table;
    EXPECT_NE(servers_table.find(" Service daemon not running.\n"), std::string::npos) << servers_table;
    // Offline: the server is gone, and so is its row's pid.
    must("offline rg1");
    // servers() is also false when there is more than one server or no usable document, so the
    // list it has fetched must be an array and empty as well.
    ASSERT_TRUE(zrtest::wait_until([&] { return !servers() && server.is_array() && server.empty(); }, 10000))
        << server;
}

TEST_F(StatusTest, WatchPrintsWhatChanged)
{
    std::string cmd = root->rooted("/usr/cluster/bin/zrctl") + " status --watch --interval 0.05 --count 60";
    // With 60 looks 0.05 s apart the command spends about 3 s between looks, and the disable below
    // has to fall within that time.
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The first look is flushed whole before the next one is taken.
    std::string out;
    char buf[4096];
    // Reading up to the heading of the resource table makes sure that the first look was taken
    // before web is disabled; otherwise there would be no difference to report.
    while (out.find("\nRESOURCE  ") == std::string::npos && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    must("disable web");
    size_t n;
    // Reads until zrctl closes its end. pclose() waits for the process, which could block for good
    // on a full pipe if nobody emptied it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
    EXPECT_NE(out.find("Changed:\n  "), std::string::npos) << out;
    EXPECT_NE(out.find(" resource web: switches web -> web (disabled)\n"), std::string::npos) << out;
    size_t changes = 0;
    // ++at steps past the start of the last hit, or find() would return the same one forever. One
    // block is expected for all 60 looks: a look that finds nothing new prints none.
    for (size_t at = 0; (at = out.find("\nChanged:\n", at)) != std::string::npos; ++at)
        ++changes;
    EXPECT_EQ(changes, 1u) << out;
    // JSON: one document a line, each with its changes.
    RunResult j = zrctl("status -o json --watch --interval 0.05 --count 2");
    std::istringstream lines(j.out);
    std::string line;
    int docs = 0;
    while (std::getline(lines, line)) {
        Json doc = Json::parse(line);
        EXPECT_EQ(doc["changes"], Json::array());
        ++docs;
    }
    EXPECT_EQ(docs, 2);
}

// The store says a resource is offline here while pmfd still runs its
// server (a start or stop whose end was not seen through): zrgmd ends the
// tag within a few seconds and says so at warning; a server of a resource
// that is online, and tags that name no resource of the cluster, stay.
TEST_F(StatusTest, ATagOfAResourceTheStoreSaysIsOfflineIsEnded)
{
    add_server_type();
    must("resource create srv -g rg1 -t ZT.srv");
    must("resource create srv2 -g rg1 -t ZT.srv");
    root->start_pmfd();
    start_zrgmd();
    must("online rg1");
    // This tag goes straight to pmfd and names a resource that does not exist. It is there to show
    // what zrgmd leaves alone.
    ASSERT_EQ(pmfadm({"-c", "rg1,nosuch,0.svc", "sleep", "600"}), 0);
    ASSERT_EQ(pmfadm({"-q", "rg1,srv,0.svc"}), 0);
    // Only the store's record is changed; no STOP runs, so pmfd keeps the server. This is the
    // contradiction zrgmd has to notice.
    must("resource set srv --force -p Resource_state@" + host + "=OFFLINE");
    std::string msg = "resource srv of group rg1 is OFFLINE on node " + host + ", yet pmfd runs its tag rg1,srv,0.svc: "
                      "ending it";
    EXPECT_TRUE(zrtest::wait_until([&] { return logged(LOG_WARNING, msg); }, 20000)) << [&] {
        std::string all;
        for (const auto &r : root->syslog())
            all += r.ident + ": " + r.message + "\n";
        return all;
    }();
    // The warning says that the tag is being ended, not that it has gone, so its end is waited for
    // separately. pmfadm -q exits with 0 as long as the tag exists, as the check before the change
    // showed.
    EXPECT_TRUE(zrtest::wait_until([&] { return pmfadm({"-q", "rg1,srv,0.svc"}) != 0; }, 20000));
    EXPECT_EQ(pmfadm({"-q", "rg1,srv2,0.svc"}), 0) << "the online resource's server stays";
    EXPECT_EQ(pmfadm({"-q", "rg1,nosuch,0.svc"}), 0) << "a tag of no resource stays";
    EXPECT_EQ(r_state("srv2"), "ONLINE");
}

} // namespace

} // namespace rgmtest
