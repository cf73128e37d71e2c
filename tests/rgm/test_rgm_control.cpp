// zrha_control as a fault monitor calls it: CHECK_RESTART answered from the
// store, RESTART carried out by zrgmd, GIVEOVER refused without another node
// that is up, and carried out by zrgmd when there is one.
#include <syslog.h>

#include <ctime>
#include <iterator>
#include <map>

#include "rgm_fixture.h"
#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace rgmtest {

namespace {

TEST_F(RgmTest, CheckRestartAllowsARestartOnlyOfAnOnlineResourceOfASettledGroup)
{
    struct Case {
        const char *rg_state;
        const char *r_state;
        int answer;
    } cases[] = {
        {"ONLINE", "ONLINE", 0},
        {"ONLINE", "ONLINE_NOT_MONITORED", 0},
        {"ONLINE_FAULTED", "ONLINE", 0},
        {"OFFLINE", "OFFLINE", ZRHA_ERR_STATE},
        {"ONLINE", "START_FAILED", ZRHA_ERR_STATE},
        {"ONLINE", "MONITOR_FAILED", ZRHA_ERR_STATE},
        {"ONLINE", "STOPPING", ZRHA_ERR_STATE},
        {"PENDING_ONLINE", "ONLINE", ZRHA_ERR_STATE},
        {"PENDING_OFFLINE", "ONLINE", ZRHA_ERR_STATE},
    };
    for (const auto &c : cases) {
        must("group set rg1 --force -p RG_state@" + host + "=" + c.rg_state);
        must("resource set web --force -p Resource_state@" + host + "=" + c.r_state);
        EXPECT_EQ(zrha_control("CHECK_RESTART", "rg1", "web"), c.answer) << c.rg_state << " " << c.r_state;
    }
    EXPECT_TRUE(calls().empty()); // answered without any method
}

TEST_F(RgmTest, RestartStopsAndStartsTheResourceThroughZrgmd)
{
    EXPECT_EQ(zrha_control("RESTART", "rg1", "web"), ZRHA_ERR_NORGM);
    start_zrgmd();
    must("online rg1");
    clear_calls();
    EXPECT_EQ(zrha_control("RESTART", "rg1", "web"), 0);
    ASSERT_TRUE(wait_calls(2));
    ASSERT_TRUE(zrtest::wait_until([&] { return logged(LOG_NOTICE, "resource web restarted on node " + host); },
                                   20000));
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop -R web -T ZT.app -G rg1", "start -R web -T ZT.app -G rg1"}));
    EXPECT_EQ(r_state("web"), "ONLINE");
    EXPECT_EQ(rg_state(), "ONLINE");
}

TEST_F(RgmTest, GiveoverIsRefusedWithoutAnotherNodeThatIsUp)
{
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "web"), ZRHA_ERR_NORGM);
    must("node add nodeb 2");
    start_zrgmd();
    must("online rg1");
    // One node; then a second node in the Nodelist whose zrgmd does not run.
    for (const std::string &nodelist : {host, host + ",nodeb"}) {
        must("group set rg1 -p Nodelist=" + nodelist);
        clear_calls();
        EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "web"), ZRHA_ERR_NOTARGET) << nodelist;
        EXPECT_EQ(rg_state(), "ONLINE") << nodelist;
        EXPECT_TRUE(calls().empty()) << nodelist; // nothing stopped
    }
    // The history of a refused failover does not stop a restart afterwards.
    EXPECT_EQ(zrha_control("CHECK_RESTART", "rg1", "web"), 0);
}

// nodeb's presence is renewed by the test: zrgmd here takes the group
// offline and asks nodeb's zrgmd to bring it online.
TEST_F(RgmTest, GiveoverTakesTheGroupOfflineAndHandsItToTheNextNodeUp)
{
    must("node add nodeb 2");
    must("group set rg1 -p Nodelist=" + host + ",nodeb");
    start_zrgmd();
    must("online rg1");
    clear_calls();
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    PlayedNode nodeb("nodeb");
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "web"), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"mstop -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1",
                                                 "stop -R lh -T ZT.addr -G rg1"}));
    EXPECT_EQ(rg_state(), "OFFLINE");
    std::vector<zr::Request> asked;
    ASSERT_EQ(s->read([&] { return s->requests("nodeb", "new", asked); }), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tag, "ONLINE");
    EXPECT_EQ(asked[0].group, "rg1");
    EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 moves from node " + host + " to node nodeb"));
}

// Requests that zrgmd finished more than an hour ago are dropped when the
// next request is made; recent ones and those not finished stay.
TEST_F(RgmTest, FinishedRequestsLeaveTheStoreAfterAnHour)
{
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    int64_t now = static_cast<int64_t>(time(nullptr));
    struct Old {
        const char *state;
        int64_t age;
        bool stays;
    } olds[] = {
        {"done", 3700, false}, {"failed", 3700, false}, {"refused", 3700, false}, {"norgm", 3700, false},
        {"done", 60, true},    {"new", 7200, true},     {"taken", 7200, true},
    };
    std::vector<int64_t> ids;
    for (const auto &o : olds) {
        zr::Request req;
        req.node = "nodeb";
        req.tag = "RESTART";
        req.group = "rg1";
        req.resource = "web";
        req.at = now - o.age;
        req.state = o.state;
        int64_t id = 0;
        ASSERT_EQ(s->write([&] { return s->add_request(req, id); }), 0);
        ids.push_back(id);
    }
    // A request through the HA API (refused at once: no zrgmd runs here).
    EXPECT_EQ(zrha_control("RESTART", "rg1", "web"), ZRHA_ERR_NORGM);
    for (size_t i = 0; i < ids.size(); i++) {
        zr::Request found;
        ASSERT_EQ(s->read([&] { return s->request(ids[i], found); }), 0);
        EXPECT_EQ(found.id != 0, olds[i].stays) << olds[i].state << " " << olds[i].age;
    }
}

// A group's requests are read on their own, in one state or all, oldest
// first, whatever other groups (one whose name holds a slash too) ask; the
// finished ones dropped after an hour are gone from them as well.
TEST_F(RgmTest, AGroupsRequestsAreReadAlone)
{
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    int64_t now = static_cast<int64_t>(time(nullptr));
    struct Made {
        const char *group, *state;
        int64_t age;
    } made[] = {
        {"rg1", "new", 0},    {"rg1/x", "new", 0}, {"rg2", "new", 0},      {"rg1", "taken", 0},
        {"rg1", "done", 3700}, {"rg1", "new", 10}, {"rg1/x", "taken", 0}, {"rg1", "done", 10},
    };
    std::map<std::string, int64_t> ids; // "GROUP STATE #" -> id
    for (size_t i = 0; i < std::size(made); i++) {
        zr::Request req;
        req.node = "nodeb";
        req.tag = "ONLINE";
        req.group = made[i].group;
        req.at = now - made[i].age;
        req.state = made[i].state;
        int64_t id = 0;
        ASSERT_EQ(s->write([&] { return s->add_request(req, id); }), 0);
        ids[std::string(made[i].group) + " " + made[i].state + " " + std::to_string(i)] = id;
    }
    auto read = [&](const std::string &group, const std::string &state) {
        std::vector<zr::Request> got;
        EXPECT_EQ(s->read([&] { return s->group_requests(group, state, got); }), 0);
        std::vector<int64_t> out;
        for (const auto &r : got) {
            EXPECT_EQ(r.group, group);
            out.push_back(r.id);
        }
        return out;
    };
    struct Case {
        std::string group, state;
        std::vector<std::string> want;
    } cases[] = {
        {"rg1", "new", {"rg1 new 0", "rg1 new 5"}},
        {"rg1", "taken", {"rg1 taken 3"}},
        {"rg1", "", {"rg1 new 0", "rg1 taken 3", "rg1 done 4", "rg1 new 5", "rg1 done 7"}},
        {"rg1/x", "", {"rg1/x new 1", "rg1/x taken 6"}},
        {"rg2", "taken", {}},
        {"rg3", "", {}},
    };
    for (const auto &c : cases) {
        std::vector<int64_t> want;
        for (const auto &w : c.want)
            want.push_back(ids[w]);
        EXPECT_EQ(read(c.group, c.state), want) << c.group << " " << c.state;
    }
    // The next request drops the done one of an hour ago.
    EXPECT_EQ(zrha_control("RESTART", "rg1", "web"), ZRHA_ERR_NORGM);
    EXPECT_EQ(read("rg1", "done"), std::vector<int64_t>{ids["rg1 done 7"]});
}

// A node whose zrgmd stopped renewing its presence is down: the next node
// of the Nodelist brings its groups online.
TEST_F(RgmTest, TheGroupsOfANodeThatIsDownComeOnlineHere)
{
    must("node add nodeb 2");
    must("group set rg1 -p Nodelist=nodeb," + host);
    must("group set rg1 --force -p RG_state@nodeb=ONLINE");
    must("resource set web --force -p Resource_state@nodeb=ONLINE");
    must("group create rg2 -p Nodelist=" + host);
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    // nodeb's zrgmd just ended cleanly: it may be starting again, so its
    // node is not down yet.
    ASSERT_EQ(s->write([&] { return zr::rgm_beat(*s, "nodeb", 0, zr::wall_ms()); }), 0);
    start_zrgmd();
    for (int turn = 0; turn < 2; ++turn) { // two requests: one whole turn of zrgmd's loop between them
        int64_t id = ask("OFFLINE", "rg2");
        ASSERT_NE(id, 0);
        ASSERT_NE(ended(id), "");
    }
    RunResult before = zrctl("group show rg1");
    EXPECT_NE(before.out.find("RG_state@nodeb=ONLINE"), std::string::npos) << before.out;
    EXPECT_EQ(rg_state(), "OFFLINE");
    // Silent for longer than the down time: down.
    int64_t last = zr::wall_ms() - s->presence_ttl_ms() - 1000;
    ASSERT_EQ(s->write([&] { return zr::rgm_beat(*s, "nodeb", 1, last); }), 0);
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 20000)) << rg_state();
    RunResult show = zrctl("group show rg1");
    EXPECT_NE(show.out.find("RG_state@nodeb=OFFLINE"), std::string::npos) << show.out;
    EXPECT_TRUE(logged(LOG_NOTICE, "node nodeb is down: resource group rg1 comes online on node " + host));
}

} // namespace

} // namespace rgmtest
