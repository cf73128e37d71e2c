// A scalable group on several primaries: where zrgmd brings it online, who
// replaces a primary that is down or gives the group over, and what zrctl
// online, offline and status do with it. The other nodes are played by the
// test: it renews their presence and sets their states in the store.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "rgm_fixture.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace {

using rgmtest::RgmTest;

class ScalableTest : public RgmTest {
protected:
    void SetUp() override
    {
        RgmTest::SetUp();
        must("node add nodeb 2");
        must("node add nodec 3");
        ASSERT_EQ(zr::open_store(false, s), 0);
        // The nodes the test plays that are up renew their presence here
        // (every 100 ms, for two minutes at most), however slow the machine.
        beater = std::thread([this] {
            std::unique_ptr<zr::Store> own;
            if (zr::open_store(false, own) != 0)
                return;
            for (int i = 0; i < 1200 && !ending; ++i) {
                {
                    std::lock_guard<std::mutex> hold(mu);
                    for (const auto &n : live)
                        own->write([&] { return zr::rgm_beat(*own, n, 1, zr::wall_ms()); });
                }
                usleep(100000);
            }
        });
    }
    void TearDown() override
    {
        playing = false;
        if (player.joinable())
            player.join();
        ending = true;
        if (beater.joinable())
            beater.join();
        s.reset();
        RgmTest::TearDown();
    }

    // rg1 scalable on the nodes of list.
    void scalable(const std::string &list, int maximum, int desired)
    {
        must("group set rg1 -p RG_mode=Scalable -p Maximum_primaries=" + std::to_string(maximum) +
             " -p Desired_primaries=" + std::to_string(desired) + " -p Nodelist=" + list);
    }
    // The group and its resources as zrgmd leaves them on a node that holds it.
    // The group's state last: zrgmd may act on it at once.
    void held_on(const std::string &node, const std::string &state = "ONLINE")
    {
        std::string r = state == "OFFLINE" ? "OFFLINE" : "ONLINE";
        must("resource set web --force -p Resource_state@" + node + "=" + r + " -p Status@" + node +
             "=" + (r == "ONLINE" ? "OK" : "OFFLINE"));
        must("resource set lh --force -p Resource_state@" + node + "=" + r);
        must("group set rg1 --force -p RG_state@" + node + "=" + state);
    }
    // Up once zrctl sees it up, as every program of the cluster then does.
    void up(const std::string &node)
    {
        {
            std::lock_guard<std::mutex> hold(mu);
            live.insert(node);
            ASSERT_EQ(s->write([&] { return zr::rgm_beat(*s, node, 1, zr::wall_ms()); }), 0);
        }
        EXPECT_TRUE(zrtest::wait_until([&] {
            zrtest::RunResult st = zrctl("status -o json " + std::string("rg1"));
            nlohmann::json doc = nlohmann::json::parse(st.out, nullptr, false);
            if (doc.is_discarded())
                return false;
            for (const auto &n : doc["nodes"])
                if (n["name"] == node)
                    return n["zrgmd"] == "up";
            return false;
        }, 10000)) << node;
    }
    void down(const std::string &node)
    {
        std::lock_guard<std::mutex> hold(mu);
        live.erase(node);
        int64_t last = zr::wall_ms() - s->presence_ttl_ms() - 1000;
        ASSERT_EQ(s->write([&] { return zr::rgm_beat(*s, node, 1, last); }), 0);
    }
    // The node holds nothing of the group and is down.
    void gone(const std::string &node)
    {
        held_on(node, "OFFLINE");
        down(node);
    }
    // A request for this node's zrgmd, carried out: its final state.
    std::string ask(const std::string &tag, const std::string &group = "rg1") { return ended(RgmTest::ask(tag, group)); }
    // Plays the zrgmd of other nodes (for a minute at most): carries out
    // their ONLINE and OFFLINE requests as it would, recording the states
    // and status; any other request is done at once, changing nothing.
    void play(const std::vector<std::string> &nodes)
    {
        player = std::thread([this, nodes] {
            std::unique_ptr<zr::Store> own;
            if (zr::open_store(false, own) != 0)
                return;
            for (int i = 0; i < 6000 && playing; ++i) {
                for (const auto &n : nodes) {
                    std::vector<zr::Request> reqs;
                    own->read([&] { return own->requests(n, "new", reqs); });
                    for (const auto &r : reqs)
                        own->write([&] { return carry_out(*own, n, r); });
                }
                usleep(10000);
            }
        });
    }
    static int carry_out(zr::Store &own, const std::string &node, const zr::Request &r)
    {
        bool on = r.tag == "ONLINE";
        if (!on && r.tag != "OFFLINE") // UPDATE, ...: nothing changes
            return own.set_request_state(r.id, "done");
        int rs = on ? ZRHA_RSTATE_ONLINE : ZRHA_RSTATE_OFFLINE;
        for (const char *res : {"web", "lh"})
            if (int rc = zr::rgm_set_state(own, zr::Kind::Resource, res, node, rs); rc != 0)
                return rc;
        std::string status = std::to_string(on ? ZRHA_RSTATUS_OK : ZRHA_RSTATUS_OFFLINE);
        if (int rc = own.set_value(zr::Kind::Resource, "web", zr::Scope::System, "Status", node, status); rc != 0)
            return rc;
        int gs = on ? ZRHA_RGSTATE_ONLINE : ZRHA_RGSTATE_OFFLINE;
        if (int rc = zr::rgm_set_state(own, zr::Kind::Group, r.group, node, gs); rc != 0)
            return rc;
        return own.set_request_state(r.id, "done");
    }
    // The group's marks: a refill wanted, a node where its START failed
    // (and which gave the group over).
    void mark(bool refill, const std::string &start_failed_on = "", bool gave_over = false)
    {
        ASSERT_EQ(s->write([&] {
            if (!start_failed_on.empty())
                if (int rc = zr::rgm_set_start_failed(*s, "rg1", start_failed_on, true); rc != 0)
                    return rc;
            if (gave_over)
                if (int rc = zr::rgm_set_gave_over(*s, "rg1", start_failed_on, true); rc != 0)
                    return rc;
            return zr::rgm_set_refill(*s, "rg1", refill);
        }), 0);
    }
    // Neither mark, in one transaction: no refill here in between.
    void unmark()
    {
        ASSERT_EQ(s->write([&] {
            if (int rc = zr::rgm_set_refill(*s, "rg1", false); rc != 0)
                return rc;
            return zr::rgm_set_start_failed(*s, "rg1", host, false);
        }), 0);
    }
    // A mark as the store has it, once it is `want` (or after 10 s): a
    // write by zrctl or zrgmd may reach this test's view of the store a
    // moment later.
    bool refill(bool want)
    {
        bool on = !want;
        zrtest::wait_until([&] { return s->read([&] { return zr::rgm_refill(*s, "rg1", on); }) == 0 && on == want; },
                           10000);
        return on;
    }
    bool start_failed(const std::string &node, bool want) { return node_mark(zr::rgm_start_failed, node, want); }
    bool gave_over(const std::string &node, bool want) { return node_mark(zr::rgm_gave_over, node, want); }
    bool node_mark(int (*read)(zr::Store &, const std::string &, const std::string &, bool &), const std::string &node,
                   bool want)
    {
        bool on = !want;
        zrtest::wait_until([&] { return s->read([&] { return read(*s, "rg1", node, on); }) == 0 && on == want; },
                           10000);
        return on;
    }
    // One whole turn of zrgmd's loop: two requests, one after the other.
    void one_turn()
    {
        if (zrctl("group show idle").status != 0)
            must("group create idle -p Nodelist=" + host);
        for (int turn = 0; turn < 2; ++turn)
            ask("OFFLINE", "idle");
    }

    std::unique_ptr<zr::Store> s;
    std::thread beater, player;
    std::atomic<bool> playing{true};
    std::atomic<bool> ending{false};
    std::mutex mu;
    std::set<std::string> live; // under mu
};

// zrgmd brings the group online here beside other primaries up to
// Maximum_primaries; a failover group stays on its one node.
TEST_F(ScalableTest, ANodeBecomesAPrimaryOnlyWhileThereIsRoomForIt)
{
    struct Case {
        const char *mode;
        int maximum;
        std::vector<std::string> others; // online there already
        const char *request;             // how the ONLINE here ends
        const char *logged;              // at LOG_ERR, when refused
    } cases[] = {
        {"Scalable", 3, {}, "done", nullptr},
        {"Scalable", 3, {"nodeb", "nodec"}, "done", nullptr},
        {"Scalable", 2, {"nodeb", "nodec"}, "refused",
         "it is online on its 2 primaries already (nodes nodeb, nodec)"},
        {"Failover", 3, {"nodeb"}, "refused", "it is on node nodeb"},
    };
    start_zrgmd();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.maximum) + " " + std::to_string(c.others.size()));
        ask("OFFLINE");
        for (const char *n : {"nodeb", "nodec"})
            gone(n);
        must("group set rg1 -p RG_mode=" + std::string(c.mode) + " -p Maximum_primaries=" +
             std::to_string(c.maximum) + " -p Desired_primaries=2 -p Nodelist=" + host + ",nodeb,nodec");
        for (const auto &n : c.others) {
            up(n); // else this node would take them for down and record them offline
            held_on(n);
        }
        clear_calls();
        EXPECT_EQ(ask("ONLINE"), c.request);
        if (c.logged == nullptr) {
            EXPECT_EQ(rg_state(), "ONLINE");
            EXPECT_EQ(calls(), (std::vector<std::string>{"start -R lh -T ZT.addr -G rg1", "validate -R web -T ZT.app -G rg1",
                                                         "start -R web -T ZT.app -G rg1", "mstart -R web -T ZT.app -G rg1"}));
        } else {
            EXPECT_EQ(rg_state(), "OFFLINE");
            EXPECT_TRUE(calls().empty());
            EXPECT_TRUE(logged(LOG_ERR, "resource group rg1 not brought online on node " + host + ": " + c.logged));
        }
        for (const auto &n : c.others) // the other primaries are left as they are
            EXPECT_EQ(state("group", "rg1", "RG_state", n), "ONLINE") << n;
    }
}

// When a primary's node is down, a spare node of the Nodelist takes its
// place; without a spare, the first primary after it records it offline
// there and runs nothing; any other node leaves it to those.
TEST_F(ScalableTest, APrimaryThatIsDownIsReplacedByASpareOrRecordedOffline)
{
    struct Case {
        const char *nodelist;  // nodeb is down and holds the group; nodec is up and holds it
        bool here;             // this node holds the group already
        const char *nodeb_now; // the group's state on nodeb after a while
        bool starts_here;
        const char *logged;
        bool refill; // the group is marked for a refill afterwards
    } cases[] = {
        {"nodeb,HOST,nodec", false, "OFFLINE", true, "node nodeb is down: resource group rg1 comes online on node HOST",
         false},
        {"nodeb,HOST,nodec", true, "OFFLINE", false,
         "node nodeb is down: resource group rg1 is offline there and has no spare node to come online on", true},
        {"nodeb,nodec,HOST", true, "ONLINE", false, nullptr, false},
    };
    start_zrgmd();
    for (const auto &c : cases) {
        std::string list = c.nodelist;
        list.replace(list.find("HOST"), 4, host);
        SCOPED_TRACE(list + (c.here ? " here" : ""));
        ask("OFFLINE");
        gone("nodeb");
        gone("nodec");
        mark(false);
        scalable(list, 3, 2);
        if (c.here) {
            ASSERT_EQ(ask("ONLINE"), "done");
        }
        up("nodec");
        held_on("nodec");
        clear_calls();
        held_on("nodeb"); // down already
        std::string want = c.nodeb_now;
        if (want == "OFFLINE") {
            EXPECT_TRUE(zrtest::wait_until([&] { return state("group", "rg1", "RG_state", "nodeb") == "OFFLINE"; }, 20000));
        } else {
            one_turn();
            EXPECT_EQ(state("group", "rg1", "RG_state", "nodeb"), "ONLINE");
        }
        if (want == "OFFLINE") { // its resources and their status too
            EXPECT_EQ(state("resource", "web", "Resource_state", "nodeb"), "OFFLINE");
            EXPECT_EQ(state("resource", "web", "Status", "nodeb"), "OFFLINE");
        }
        if (c.starts_here)
            EXPECT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 20000)) << rg_state();
        else
            EXPECT_TRUE(calls().empty());
        EXPECT_EQ(state("group", "rg1", "RG_state", "nodec"), "ONLINE");
        if (c.logged != nullptr) {
            std::string msg = c.logged;
            if (size_t p = msg.find("HOST"); p != std::string::npos)
                msg.replace(p, 4, host);
            EXPECT_TRUE(logged(LOG_NOTICE, msg)) << msg;
        }
        EXPECT_EQ(refill(c.refill), c.refill);
    }
}

// A group marked for a refill (a primary was lost with no spare) and held
// on fewer than Desired_primaries nodes comes online on the first spare of
// its Nodelist once one is up: here, when this node is that spare.
TEST_F(ScalableTest, AGroupShortOfItsPrimariesAfterALossComesOnlineOnTheFirstSpare)
{
    must("node add noded 4");
    struct Case {
        const char *nodelist; // nodeb and nodec are up and hold the group
        int desired;
        bool refill;          // marked for a refill
        bool failed_here;     // its START failed here before
        bool fills_here;
    } cases[] = {
        {"nodeb,nodec,HOST", 3, true, false, true},
        {"nodeb,nodec,HOST", 3, false, false, false},  // the operator took a primary off: no refill
        {"nodeb,nodec,HOST", 3, true, true, false},    // no spare where its START failed
        {"noded,nodeb,nodec,HOST", 3, true, false, false}, // noded, up, is the first spare
        {"nodeb,nodec,HOST", 2, true, false, false},   // on its Desired_primaries already
    };
    start_zrgmd();
    up("nodeb");
    up("nodec");
    up("noded");
    for (const auto &c : cases) {
        std::string list = c.nodelist;
        list.replace(list.find("HOST"), 4, host);
        SCOPED_TRACE(list + " desired " + std::to_string(c.desired) + (c.refill ? " refill" : "") +
                     (c.failed_here ? " failed here" : ""));
        ask("OFFLINE");
        unmark();
        held_on("nodeb", "OFFLINE");
        held_on("nodec", "OFFLINE");
        scalable(list, 4, c.desired);
        held_on("nodeb");
        held_on("nodec");
        clear_calls();
        mark(c.refill, c.failed_here ? host : ""); // last: zrgmd may act at once
        if (c.fills_here) {
            EXPECT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 20000)) << rg_state();
            EXPECT_EQ(calls(), (std::vector<std::string>{"start -R lh -T ZT.addr -G rg1", "validate -R web -T ZT.app -G rg1",
                                                         "start -R web -T ZT.app -G rg1", "mstart -R web -T ZT.app -G rg1"}));
            EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 is held on 2 of its 3 desired primaries: it comes online "
                                           "on spare node " + host));
            EXPECT_FALSE(refill(false)); // on its Desired_primaries again
        } else {
            one_turn();
            EXPECT_EQ(rg_state(), "OFFLINE");
            EXPECT_TRUE(calls().empty());
            EXPECT_EQ(refill(c.refill), c.refill);
        }
        for (const char *n : {"nodeb", "nodec"})
            EXPECT_EQ(state("group", "rg1", "RG_state", n), "ONLINE") << n;
    }
}

// A primary whose START fails (in an online, in a restart, or when zrctl
// enable starts a resource of the online group) gives its place back: the
// group goes offline there, the node is no spare of the group any more
// (not chosen again: no ping-pong) and the group is marked for a refill,
// which the first spare that is up carries out.
TEST_F(ScalableTest, APrimaryWhoseStartFailedGivesItsPlaceToASpare)
{
    struct Case {
        const char *how;
        std::vector<std::string> calls; // after the failing START
    } cases[] = {
        {"ONLINE", {"start -R lh -T ZT.addr -G rg1", "validate -R web -T ZT.app -G rg1",
                    "start -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1",
                    "stop -R lh -T ZT.addr -G rg1"}},
        {"RESTART", {"stop -R web -T ZT.app -G rg1", "start -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1",
                     "stop -R web -T ZT.app -G rg1", "stop -R lh -T ZT.addr -G rg1"}},
        {"ENABLE", {"validate -R web -T ZT.app -G rg1", "start -R web -T ZT.app -G rg1",
                    "stop -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1", "stop -R lh -T ZT.addr -G rg1"}},
    };
    scalable(host + ",nodeb,nodec", 2, 2);
    start_zrgmd();
    up("nodeb");
    up("nodec"); // a spare
    play({"nodeb"}); // zrctl enable asks it too
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        ask("OFFLINE");
        unmark();
        held_on("nodeb");
        std::string how = c.how;
        if (how == "ENABLE") {
            ASSERT_EQ(ask("ONLINE"), "done");
            must("disable web");
            fail("start", "web", 1);
            clear_calls();
            zrtest::RunResult en = zrctl("enable web");
            EXPECT_EQ(en.status, 4);
            EXPECT_EQ(en.out, "");
            EXPECT_EQ(en.err, "zrctl: enable of resource web failed on node " + host +
                                  ": resource group rg1 gave its place to a spare node (the system log says why)\n"
                                  "zrctl: the change of resource web is stored but not applied on node " + host + "\n");
            EXPECT_NE(zrctl("resource show web").out.find("-p On_off_switch=ENABLED\n"), std::string::npos);
        } else if (how == "RESTART") {
            ASSERT_EQ(ask("ONLINE"), "done");
            fail("start", "web", 1);
            clear_calls();
            int64_t id = RgmTest::ask("RESTART", "rg1", "web");
            ASSERT_NE(id, 0);
            EXPECT_EQ(ended(id), "failed");
        } else {
            fail("start", "web", 1);
            clear_calls();
            EXPECT_EQ(ask("ONLINE"), "failed");
        }
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(rg_state(), "OFFLINE");
        EXPECT_EQ(r_state("web"), "OFFLINE");
        EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 did not start on node " + host +
                                           ": it gives its place to a spare node"));
        EXPECT_TRUE(start_failed(host, true));
        EXPECT_TRUE(refill(true)); // for nodec, the first spare now
        std::string target;
        ASSERT_EQ(s->read([&] { return zr::rgm_target(*s, "rg1", "nodeb", zr::wall_ms(), target); }), 0);
        EXPECT_EQ(target, "nodec"); // a give-over of nodeb passes this node by
        fail("start", "web", 0);
        clear_calls();
        one_turn(); // this node does not take the place again
        EXPECT_EQ(rg_state(), "OFFLINE");
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(state("group", "rg1", "RG_state", "nodeb"), "ONLINE");
    }
}

// zrctl online says when the START failed and the node gave its place,
// and, on a later online, that the node is no spare until the operator
// names it.
TEST_F(ScalableTest, ZrctlOnlineSaysWhereAStartFailed)
{
    scalable(host + ",nodeb", 2, 2);
    start_zrgmd();
    up("nodeb");
    held_on("nodeb");
    fail("start", "web", 1);
    zrtest::RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 1);
    EXPECT_EQ(on.err, "zrctl: resource group rg1 did not start on node " + host +
                          ": it gave its place to a spare node (the system log says why)\n");
    fail("start", "web", 0);
    clear_calls();
    zrtest::RunResult again = zrctl("online rg1");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "zrctl: resource group rg1 is online on 1 of its 2 desired primaries: its START failed on "
                         "node " + host + " (no spare until zrctl offline or zrctl switch names it)\n");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(rg_state(), "OFFLINE");
    // zrctl status tells it until the operator takes the group off that node.
    struct Case {
        int status;
        std::vector<std::string> problems;
    } cases[] = {
        {3, {"resource group rg1 is online on 1 of its 2 desired primaries",
             "resource group rg1 did not start on node " + host +
                 ": no spare until zrctl offline or zrctl switch names it"}},
        {3, {"resource group rg1 is online on 1 of its 2 desired primaries"}},
    };
    for (const auto &c : cases) {
        zrtest::RunResult st = zrctl("status -o json");
        EXPECT_EQ(st.status, c.status) << st.out;
        nlohmann::json doc = nlohmann::json::parse(st.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << st.out;
        EXPECT_EQ(doc["problems"], nlohmann::json(c.problems));
        must("offline rg1 " + host);
    }
}

// The operator's zrctl offline says where the group is to be: no refill
// after it, and the nodes it names (every node of the Nodelist without a
// NODE) are spares again though a START failed there or the group was
// given over from there.
TEST_F(ScalableTest, ZrctlOfflineEndsARefillAndForgetsFailedStarts)
{
    scalable(host + ",nodeb,nodec", 3, 3);
    struct Case {
        const char *args;
        bool failed_nodeb_after;
    } cases[] = {
        {"offline rg1 nodec", true},
        {"offline rg1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        mark(true, "nodeb", true);
        mark(true, "nodec", true);
        zrtest::RunResult off = zrctl(c.args);
        EXPECT_EQ(off.status, 0) << off.err;
        EXPECT_FALSE(refill(false));
        EXPECT_FALSE(start_failed("nodec", false));
        EXPECT_FALSE(gave_over("nodec", false));
        EXPECT_EQ(start_failed("nodeb", c.failed_nodeb_after), c.failed_nodeb_after);
        EXPECT_EQ(gave_over("nodeb", c.failed_nodeb_after), c.failed_nodeb_after);
    }
}

// A group marked for a refill, short already, whose fault monitor gives it
// over on this node (the first spare of the Nodelist once it went
// offline): the place goes to the spare asked to take it, and no refill
// takes the group back here, neither meanwhile nor once the spare holds
// it, until the operator's zrctl online brings it here.
TEST_F(ScalableTest, AGiveoverOfAGroupShortOfItsPrimariesIsNotTakenBackByTheGivingNode)
{
    scalable(host + ",nodeb,nodec", 3, 3);
    start_zrgmd();
    up("nodeb");
    up("nodec");
    held_on("nodeb");
    ASSERT_EQ(ask("ONLINE"), "done");
    mark(true); // a third primary was lost
    clear_calls();
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "web"), 0);
    EXPECT_EQ(rg_state(), "OFFLINE");
    EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 moves from node " + host + " to node nodec"));
    std::vector<std::string> stops = {"mstop -R web -T ZT.app -G rg1", "stop -R web -T ZT.app -G rg1",
                                      "stop -R lh -T ZT.addr -G rg1"};
    struct Phase {
        const char *what;
        bool nodec_holds;
    } phases[] = {{"nodec's ONLINE request waits", false}, {"nodec holds it", true}};
    for (const auto &ph : phases) {
        SCOPED_TRACE(ph.what);
        if (ph.nodec_holds) {
            play({"nodec"});
            ASSERT_TRUE(
                zrtest::wait_until([&] { return state("group", "rg1", "RG_state", "nodec") == "ONLINE"; }, 20000));
        }
        for (int turn = 0; turn < 3; ++turn)
            one_turn();
        EXPECT_EQ(rg_state(), "OFFLINE");
        EXPECT_EQ(calls(), stops);
        EXPECT_FALSE(logged_starting(LOG_NOTICE, "resource group rg1 is held on"));
        EXPECT_TRUE(refill(true));
        EXPECT_TRUE(gave_over(host, true));
        // zrctl status names the node, so the operator sees why no spare came.
        std::string on = ph.nodec_holds ? "2 of its 3 desired primaries (nodeb, nodec)" : "1 of its 3 desired primaries (nodeb)";
        zrtest::RunResult st = zrctl("status rg1");
        EXPECT_EQ(st.status, 3);
        EXPECT_NE(st.out.find("Resource group rg1 is online on " + on + "; Gave_over@" + host + "\n"),
                  std::string::npos)
            << st.out;
        st = zrctl("status -o json rg1");
        nlohmann::json doc = nlohmann::json::parse(st.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << st.out;
        EXPECT_EQ(doc["groups"][0]["gave_over"], nlohmann::json::array({host}));
        EXPECT_EQ(doc["problems"],
                  nlohmann::json::array({"resource group rg1 is online on " + on.substr(0, on.find(" (")),
                                         "resource group rg1 was given over by a fault monitor on node " + host +
                                             ": no refill brings it back there until zrctl online, zrctl offline "
                                             "or zrctl switch does"}));
    }
    zrtest::RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "resource group rg1 is online on node " + host + "\n");
    EXPECT_EQ(rg_state(), "ONLINE");
    EXPECT_FALSE(refill(false));
    EXPECT_FALSE(gave_over(host, false));
    zrtest::RunResult st = zrctl("status -o json rg1");
    nlohmann::json doc = nlohmann::json::parse(st.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << st.out;
    EXPECT_EQ(doc["groups"][0]["gave_over"], nlohmann::json::array());
}

// A fault monitor's give-over on one primary: the group goes offline here
// and a spare node is asked to bring it online; with no spare it stays.
TEST_F(ScalableTest, AGiveoverOfOnePrimaryGoesToASpareNode)
{
    scalable(host + ",nodeb,nodec", 2, 2);
    start_zrgmd();
    ASSERT_EQ(ask("ONLINE"), "done");
    up("nodeb");
    held_on("nodeb");
    // nodec is not up: nowhere to go.
    clear_calls();
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "web"), ZRHA_ERR_NOTARGET);
    EXPECT_EQ(rg_state(), "ONLINE");
    EXPECT_TRUE(calls().empty());
    up("nodec");
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "web"), 0);
    EXPECT_EQ(rg_state(), "OFFLINE");
    std::vector<zr::Request> asked;
    ASSERT_EQ(s->read([&] { return s->requests("nodec", "new", asked); }), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tag, "ONLINE");
    std::vector<zr::Request> none;
    ASSERT_EQ(s->read([&] { return s->requests("nodeb", "new", none); }), 0);
    EXPECT_TRUE(none.empty()); // nodeb holds it already
    EXPECT_TRUE(logged(LOG_NOTICE, "resource group rg1 moves from node " + host + " to node nodec"));
}

// zrctl online brings the group up on Desired_primaries nodes, offline
// GROUP NODE takes it off one, and status lists the primaries. nodeb is
// played by a thread: it carries out its requests as its zrgmd would.
TEST_F(ScalableTest, ZrctlOnlineOfflineAndStatusGoByPrimaries)
{
    scalable(host + ",nodeb,nodec", 3, 2);
    start_zrgmd();
    up("nodeb");
    play({"nodeb"});
    zrtest::RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "resource group rg1 is online on node " + host + "\nresource group rg1 is online on node nodeb\n");
    zrtest::RunResult again = zrctl("online rg1");
    EXPECT_EQ(again.out, "resource group rg1 is online on nodes " + host + ", nodeb already\n");
    zrtest::RunResult st = zrctl("status -o json");
    EXPECT_EQ(st.status, 0) << st.out;
    nlohmann::json doc = nlohmann::json::parse(st.out);
    const auto &g = doc["groups"][0];
    EXPECT_EQ(g["desired_primaries"], 2);
    EXPECT_EQ(g["maximum_primaries"], 3);
    EXPECT_EQ(g["primaries"], nlohmann::json::array({host, "nodeb"}));
    EXPECT_NE(zrctl("status").out.find("Resource group rg1 is online on 2 of its 2 desired primaries (" + host +
                                       ", nodeb)\n"),
              std::string::npos);
    // Off one node: the other stays, and status says a primary is missing.
    zrtest::RunResult off = zrctl("offline rg1 " + host);
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "resource group rg1 is offline on node " + host + "\n");
    EXPECT_EQ(rg_state(), "OFFLINE");
    EXPECT_EQ(state("group", "rg1", "RG_state", "nodeb"), "ONLINE");
    st = zrctl("status -o json");
    EXPECT_EQ(st.status, 3);
    doc = nlohmann::json::parse(st.out);
    EXPECT_EQ(doc["problems"], nlohmann::json::array({"resource group rg1 is online on 1 of its 2 desired primaries"}));
    EXPECT_EQ(zrctl("offline rg1 nodez").err, "zrctl: node nodez is not in the Nodelist of resource group rg1\n");
    // With no third node up, online stops short of Desired_primaries and says why.
    must("group set rg1 -p Desired_primaries=3");
    zrtest::RunResult short_of = zrctl("online rg1");
    EXPECT_EQ(short_of.status, 1);
    EXPECT_EQ(short_of.out, "resource group rg1 is online on node " + host + "\n");
    EXPECT_EQ(short_of.err, "zrctl: resource group rg1 is online on 2 of its 3 desired primaries: no other node of its "
                            "Nodelist runs a resource group manager (zrctl node start starts one)\n");
    // Off every node.
    EXPECT_EQ(zrctl("offline rg1").out, "resource group rg1 is offline\n");
    EXPECT_EQ(state("group", "rg1", "RG_state", "nodeb"), "OFFLINE");
}

// zrctl switch GROUP NODE... makes exactly the nodes named the primaries
// of a scalable group, within Maximum_primaries: offline on the others
// first, then online where it is not; the nodes named are spares again
// though a START failed there, and no refill follows. nodeb and nodec are
// played.
TEST_F(ScalableTest, ZrctlSwitchMakesTheNodesNamedThePrimaries)
{
    scalable(host + ",nodeb,nodec", 2, 2);
    start_zrgmd();
    up("nodeb");
    up("nodec");
    play({"nodeb", "nodec"});
    must("online rg1");
    struct Case {
        const char *nodes;
        int status;
        const char *out; // HOST: this node
        const char *err;
        std::vector<const char *> online; // afterwards, in Nodelist order
    } cases[] = {
        {"nodeb nodec", 0,
         "resource group rg1 is offline on node HOST\nresource group rg1 is online on node nodec\n", "",
         {"nodeb", "nodec"}},
        {"nodec nodeb", 0, "resource group rg1 is online on nodes nodeb, nodec already\n", "", {"nodeb", "nodec"}},
        {"HOST nodeb nodec", 1, "",
         "zrctl: resource group rg1 has at most 2 primaries (Maximum_primaries): 3 nodes are named\n",
         {"nodeb", "nodec"}},
        {"nodeb nodeb", 2, "", "zrctl: node nodeb is named twice\n", {"nodeb", "nodec"}},
        {"nodez", 1, "", "zrctl: node nodez is not in the Nodelist of resource group rg1\n", {"nodeb", "nodec"}},
        {"HOST", 0,
         "resource group rg1 is offline on node nodeb\nresource group rg1 is offline on node nodec\n"
         "resource group rg1 is online on node HOST\n",
         "", {"HOST"}},
        {"HOST", 0, "resource group rg1 is online on node HOST already\n", "", {"HOST"}},
    };
    auto hosted = [&](std::string text) {
        for (size_t p = text.find("HOST"); p != std::string::npos; p = text.find("HOST"))
            text.replace(p, 4, host);
        return text;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nodes);
        mark(true, "nodec"); // a refill wanted, and nodec no spare: the operator's word ends both
        zrtest::RunResult sw = zrctl("switch rg1 " + hosted(c.nodes));
        EXPECT_EQ(sw.status, c.status) << sw.err;
        EXPECT_EQ(sw.out, hosted(c.out));
        EXPECT_EQ(sw.err, c.err);
        std::vector<std::string> want, online;
        for (const char *n : c.online)
            want.push_back(hosted(n));
        for (const auto &n : {host, std::string("nodeb"), std::string("nodec")})
            if (state("group", "rg1", "RG_state", n) == "ONLINE")
                online.push_back(n);
        EXPECT_EQ(online, want);
        bool refused = c.status != 0;
        bool nodec_kept = refused || std::string(c.nodes).find("nodec") == std::string::npos;
        EXPECT_EQ(refill(refused), refused);
        EXPECT_EQ(start_failed("nodec", nodec_kept), nodec_kept);
    }
    // A failover group has one node.
    must("offline rg1");
    must("group set rg1 -p RG_mode=Failover -p Maximum_primaries=1 -p Desired_primaries=1");
    zrtest::RunResult fo = zrctl("switch rg1 nodeb nodec");
    EXPECT_EQ(fo.status, 1);
    EXPECT_EQ(fo.err, "zrctl: resource group rg1 is a failover group, online on one node: zrctl switch rg1 NODE names "
                      "one\n");
}

// A group comes online only after the groups of its RG_dependencies, and
// those stay online while it is.
class DependencyTest : public RgmTest {
protected:
    void SetUp() override
    {
        RgmTest::SetUp();
        must("group create sa -p Nodelist=" + host);
        must("resource create addr -g sa -t ZT.addr");
        must("group set rg1 -p RG_dependencies=sa");
        clear_calls();
    }
};

TEST_F(DependencyTest, AGroupComesOnlineAfterTheGroupsItDependsOnWhichStayOnline)
{
    start_zrgmd();
    // zrgmd alone refuses it while sa is offline.
    int64_t id = ask("ONLINE", "rg1");
    ASSERT_NE(id, 0);
    EXPECT_EQ(ended(id), "refused");
    EXPECT_TRUE(logged(LOG_ERR, "resource group rg1 not brought online on node " + host +
                                    ": it depends on resource group sa, which is online on no node"));
    EXPECT_TRUE(calls().empty());
    // zrctl brings sa online first.
    zrtest::RunResult on = zrctl("online rg1");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "resource group sa is online on node " + host + "\nresource group rg1 is online on node " + host + "\n");
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls()[0], "start -R addr -T ZT.addr -G sa");
    // sa stays while rg1 is online.
    zrtest::RunResult off = zrctl("offline sa");
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "zrctl: resource group sa is not taken offline: resource group rg1 depends on it and is online on "
                       "node " + host + " (take it offline first)\n");
    EXPECT_EQ(state("group", "sa", "RG_state"), "ONLINE");
    must("offline rg1");
    must("offline sa");
    // A circle of dependencies is refused before anything runs.
    must("group set sa -p RG_dependencies=rg1");
    clear_calls();
    zrtest::RunResult circle = zrctl("online rg1");
    EXPECT_EQ(circle.status, 1);
    EXPECT_NE(circle.err.find("zrctl: resource group sa is not brought online: its RG_dependencies go round in a circle "
                              "(rg1, sa, rg1)\n"),
              std::string::npos)
        << circle.err;
    EXPECT_TRUE(calls().empty());
}

// A node that held both is down: the group depended on comes online here
// first, then the one that depends on it.
TEST_F(DependencyTest, ATakeoverBringsTheGroupDependedOnOnlineFirst)
{
    must("node add nodeb 2");
    for (const char *g : {"rg1", "sa"}) {
        must(std::string("group set ") + g + " -p Nodelist=nodeb," + host);
        must(std::string("group set ") + g + " --force -p RG_state@nodeb=ONLINE");
    }
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    int64_t last = zr::wall_ms() - s->presence_ttl_ms() - 1000;
    ASSERT_EQ(s->write([&] { return zr::rgm_beat(*s, "nodeb", 1, last); }), 0);
    clear_calls();
    start_zrgmd();
    ASSERT_TRUE(zrtest::wait_until([&] { return rg_state() == "ONLINE"; }, 20000)) << rg_state();
    EXPECT_EQ(state("group", "sa", "RG_state"), "ONLINE");
    std::vector<std::string> c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], "start -R addr -T ZT.addr -G sa");
}

} // namespace
