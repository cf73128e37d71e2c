// Decisions after a probe cycle or a process death, over a controlled
// clock, with the resource status read back from the cluster store, the
// restart run through real method scripts under hatimerun, and the
// cluster's answers to CHECK_RESTART and GIVEOVER steered by fault rules.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_fault.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace {

// The time in seconds that the library sees. It moves only when a test assigns it, so the distance
// between two records is exact however slowly the methods run. The clock function takes no
// argument, hence a variable at file scope.
int fake_now = 0;
int fake_clock() { return fake_now; }

using zrtest::read_file;

// A resource rs of a small type in group rg of a private root. The type's
// STOP and START scripts append "stop" and "start" to a calls file; START
// exits with the number in its start_rc file.
class Cluster
{
  public:
    // Builds the fixture in the order its parts depend on: type, group, resource, their states,
    // the method scripts, and last the property table handed to the library. The store and the
    // table are separate: the commands create rs without a Retry_count or Failover_mode, while the
    // table carries the scenario's values.
    Cluster(int retry_count, int failover_mode)
    {
        std::string type = root_.rooted("/zt.fm");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before register_type() reads it.
        std::ofstream(type) << "type ZT.fm\n"
                               "rt RT_basedir string /opt/fm\n"
                               "rt START string startprog\n"
                               "rt STOP string stop_prog\n"
                               "resource START_TIMEOUT int 30\n"
                               "resource STOP_TIMEOUT int 30\n"
                               "resource Retry_count int 2\n"
                               "resource Retry_interval int 600\n"
                               "resource Failover_mode enum(NONE|HARD|SOFT) SOFT\n";
        root_.register_type(type);
        check(root_.zrctl("group create rg -p Nodelist=" + zrtest::hostname()));
        check(root_.zrctl("resource create rs -g rg -t ZT.fm"));
        // The cluster allows a restart only of a resource online here.
        check(root_.zrctl("group set rg --force -p RG_state@" + zrtest::hostname() + "=ONLINE"));
        check(root_.zrctl("resource set rs --force -p Resource_state@" + zrtest::hostname() + "=ONLINE"));

        basedir_ = root_.rooted("/opt/fm");
        zrtest::make_dirs(basedir_);
        script("stop_prog", "echo stop >> " + calls() + "\nexit 0");
        // START reads start_rc when it runs, so a step can change the exit status without writing
        // the script again.
        script("startprog", "echo start >> " + calls() + "\nexit $(cat " + basedir_ + "/start_rc)");
        // Gives START a number to read even when a test never calls set_start_exit().
        set_start_exit(0);

        sysdef_.stop_timeout = 30;
        sysdef_.start_timeout = 30;
        sysdef_.retry_count = retry_count;
        sysdef_.retry_interval = 600;
        sysdef_.failover_mode = failover_mode;
        // From here on the table points into this object: at sysdef_, r_info_ and rt_info_, and at
        // the characters of basedir_. A copied or moved Cluster would keep pointers to the old
        // one, and changing basedir_ could leave rt_basedir dangling.
        r_info_.sysdef = &sysdef_;
        rt_info_.rt_basedir = basedir_.data();
        // The fields are plain char pointers, hence the casts; nothing may write through them,
        // since they point at string literals.
        rt_info_.stop_method = const_cast<char *>("stop_prog");
        rt_info_.start_method = const_cast<char *>("startprog");
        pt_.r_info = &r_info_;
        pt_.rt_info = &rt_info_;
        pt_.r_name = "rs";
        pt_.rt_name = "ZT.fm";
        pt_.rg_name = "rg";
    }

    const zrds_ptable_t *table() const { return &pt_; }
    std::string calls() const { return basedir_ + "/calls"; }
    void set_start_exit(int rc) const { std::ofstream(basedir_ + "/start_rc") << rc << "\n"; }
    // "Not online" is stored as STOP_FAILED; what matters to the steps is that the state is no
    // longer ONLINE.
    void set_online(bool online) const
    {
        check(root_.zrctl("resource set rs --force -p Resource_state@" + zrtest::hostname() + "=" +
                          (online ? "ONLINE" : "STOP_FAILED")));
    }

    // A status no decision sets, so that a step that sets none is seen.
    void set_sentinel() const
    {
        ASSERT_EQ(zrha_resource_setstatus("rs", "rg", ZRHA_RSTATUS_UNKNOWN, "sentinel"), 0);
    }
    // The status code and message of rs on this node, read through the HA API.
    std::pair<int, std::string> status() const
    {
        zrha_resource_t h = nullptr;
        int code = -1;
        char *msg = nullptr;
        // Stays {-1, "?"} when the open or a read fails. No step expects that pair, so a failed
        // read shows up as a failed comparison.
        std::pair<int, std::string> out{-1, "?"};
        if (zrha_resource_open("rs", "rg", &h) == 0 && zrha_resource_get(h, "Status", &code) == 0 &&
            zrha_resource_get(h, "Status_msg", &msg) == 0)
            out = {code, msg != nullptr ? msg : ""};
        // By now the message has been copied into out, so the result does not depend on the
        // handle.
        zrha_resource_close(h);
        return out;
    }

  private:
    // ASSERT_EQ needs a function without a result, and on failure it leaves this helper alone: the
    // constructor goes on, with the test already marked as failed.
    static void check(const zrtest::RunResult &r) { ASSERT_EQ(r.status, 0) << r.err; }
    void script(const std::string &name, const std::string &body) const
    {
        std::string p = basedir_ + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
    }

    zrtest::PrivateRoot root_;
    std::string basedir_;
    zrds_sysdef_prop_t sysdef_{};
    zrds_r_info_t r_info_{};
    zrds_rt_info_t rt_info_{};
    zrds_ptable_t pt_{};
};

// Picks the entry point: probe calls zrds_fm_act_after_probe(), death calls
// zrds_fm_act_after_pmfaction().
enum class Path { probe, death };
// Holds for one step: the loop in Scenarios clears the fault rules and sets the resource's state
// anew before the next call.
enum class Answer {
    none,
    refuse_check_restart, // a fault rule refuses CHECK_RESTART
    not_online,           // the cluster refuses CHECK_RESTART: the resource is not online here
    accept_giveover,      // a fault rule accepts GIVEOVER
};

// One call of a scenario; what a row leaves out is the default here.
struct Step {
    Path path = Path::probe;
    int time = 0;
    // The weight of this failure. Weights add up in the history: 0.5 and then 1.5 make 2.0, which
    // reaches a Retry_count of 2.
    float status = 0.0f;
    Answer answer = Answer::none; // the cluster's answer, by fault rules
    int start_exit = 0;           // START's exit status
    // After a probe the rows expect 1 when nothing was done, 2 for a restart, 3 for a restart that
    // failed, 4 for a failover that returned success and 5 for one that failed. After a death they
    // expect 1 for a failover that returned success and 0 otherwise.
    int result = 0;               // what the call returns
    // 0 is online, 2 failed or daemon not running, 3 degraded.
    int last_after = 0;           // the caller's status value afterwards
    // With a code here, log must not be empty: the message expected in the cluster is taken from
    // its first line.
    int set_code = -1;            // the code set in the cluster by this step, -1 for none
    std::vector<std::string> log = {};
    std::string methods = {};     // what the methods recorded in this step
    bool history_empty = false;   // the history is empty afterwards
};

// The steps of one scenario share a cluster, a history and the caller's status value, so a later
// step depends on those before it.
struct Scenario {
    const char *name;
    int retry_count;
    int failover_mode;
    int last_status; // the caller's starting value
    std::vector<Step> steps;
};

// Captured log lines have the form "priority|ident|message", here with an empty ident; 6 is
// LOG_INFO and 3 is LOG_ERR. The part before the message is three characters long, which the
// substr(3) in Scenarios relies on.
const char kOnline[] = "6||Service is online.";
const char kDegraded[] = "3||Service is degraded.";
const char kFailed[] = "3||Service has failed.";
const char kIssuing[] = "3||Issuing failover request.";
const char kDaemon[] = "3||Service daemon not running.";
// Expected just in the rows where a fault rule accepts GIVEOVER: the request reports success, yet
// the caller is still running.
const char kNever[] = "3||INTERNAL ERROR: Failover succeeded. Should never get here.";
// STOP must come before START; the calls file keeps the order in which they ran.
const char kBoth[] = "stop\nstart\n";

// The log line of a failover request that no fault rule answers. The error text is asked of the
// library, so the expectation follows its wording.
std::string norgm()
{
    return std::string("3||Failover attempt failed: ") + zrds_error_string(ZRHA_ERR_NORGM) + ".";
}

// The sum of the weights within Retry_interval decides between restart and failover. With
// Retry_count 2, failures of 1.0 at times 0 and 10 add up to 2 and fail over; with 3 the same sum
// is below the limit and both restart. Deaths at 0 and 700 do not add up, because the first is
// older than the 600-second interval. A probe of weight 0.0 sets online and restarts nothing, even
// with earlier failures in the history.
std::vector<Scenario> scenarios()
{
    // A refused restart drops just its own record. In the "not online here" scenario the record
    // from time 0 survives the refusal at time 10, so the history is not empty. A failed failover
    // empties the whole history, and the next failure counts from zero: it restarts, or after a
    // death just sets the status. A failover that returns success leaves the history as it is.
    const Path P = Path::probe;
    const Path D = Path::death;
    // A probe sets the status in the cluster when it differs from the caller's last value: from 3
    // to 0 logs and sets online, from 0 to 0 does neither, and a second restart at 3 does not set
    // degraded again. A starting value of 4 matches no status, so the first cycle sets one. A
    // death sets 2 again even when the last value was already 2.
    return {
        {"healthy cycles set online once",
         2,
         ZRHA_FOMODE_HARD,
         3,
         {{.path = P, .time = 0, .status = 0.0f, .result = 1, .last_after = 0, .set_code = 0, .log = {kOnline}},
          {.path = P, .time = 10, .status = 0.0f, .result = 1, .last_after = 0}}},
        {"a starting value that is no status code sets the first status",
         2,
         ZRHA_FOMODE_HARD,
         4,
         {{.path = P, .time = 0, .status = 0.0f, .result = 1, .last_after = 0, .set_code = 0, .log = {kOnline}}}},
        {"a failed cycle that the cluster refuses to restart is dropped",
         2,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = P, .time = 0, .status = 1.0f, .answer = Answer::refuse_check_restart, .result = 1,
           .last_after = 0, .history_empty = true},
          {.path = P, .time = 10, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth}}},
        {"the cluster refuses restarts of a resource not online here",
         2,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = P, .time = 0, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth},
          {.path = P, .time = 10, .status = 0.5f, .answer = Answer::not_online, .result = 1, .last_after = 3},
          {.path = P, .time = 20, .status = 0.0f, .answer = Answer::not_online, .result = 1, .last_after = 0,
           .set_code = 0, .log = {kOnline}}}},
        {"two restarts in a row set degraded once and both restart",
         3,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = P, .time = 0, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth},
          {.path = P, .time = 10, .status = 1.0f, .result = 2, .last_after = 3, .methods = kBoth},
          {.path = P, .time = 20, .status = 0.0f, .result = 1, .last_after = 0, .set_code = 0, .log = {kOnline}}}},
        {"a failed restart returns 3 and stays degraded",
         2,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = P, .time = 0, .status = 1.0f, .start_exit = 1, .result = 3, .last_after = 3, .set_code = 3,
           .log = {kDegraded, "3||Start method failed. Error: 1.", "3||Failed to restart the service."},
           .methods = kBoth}}},
        {"Failover_mode NONE: refused, history emptied, next failure restarts",
         2,
         ZRHA_FOMODE_NONE,
         0,
         {{.path = P, .time = 0, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth},
          {.path = P, .time = 10, .status = 1.0f, .result = 5, .last_after = 2, .set_code = 2,
           .log = {kFailed, kIssuing, "6||Can't perform failover: Failover mode set to NONE.",
                   "3||Failover attempt has failed."},
           .history_empty = true},
          {.path = P, .time = 20, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth}}},
        {"a failover the cluster fails empties the history",
         2,
         ZRHA_FOMODE_HARD,
         3,
         {{.path = P, .time = 0, .status = 0.5f, .result = 1, .last_after = 0, .set_code = 0, .log = {kOnline}},
          {.path = P, .time = 10, .status = 1.5f, .result = 5, .last_after = 2, .set_code = 2,
           .log = {kFailed, kIssuing, norgm(), "3||Failover attempt has failed."}, .history_empty = true}}},
        {"a failover that returns success",
         2,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = P, .time = 0, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth},
          {.path = P, .time = 10, .status = 1.0f, .answer = Answer::accept_giveover, .result = 4, .last_after = 2,
           .set_code = 2, .log = {kFailed, kIssuing, kNever}}}},
        {"a death while the history decides restart only sets the status",
         2,
         ZRHA_FOMODE_HARD,
         2,
         {{.path = D, .time = 0, .status = 1.0f, .answer = Answer::refuse_check_restart, .result = 0,
           .last_after = 2, .set_code = 2, .log = {kDaemon}},
          {.path = D, .time = 700, .status = 1.0f, .result = 0, .last_after = 2, .set_code = 2, .log = {kDaemon}}}},
        {"deaths reaching Retry_count fail over; a failed request empties the history",
         2,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = D, .time = 0, .status = 1.0f, .result = 0, .last_after = 2, .set_code = 2, .log = {kDaemon}},
          {.path = D, .time = 10, .status = 1.0f, .result = 0, .last_after = 2, .set_code = 2,
           .log = {kDaemon, kIssuing, norgm(), "3||Failover attempt failed."}, .history_empty = true},
          {.path = D, .time = 20, .status = 1.0f, .result = 0, .last_after = 2, .set_code = 2, .log = {kDaemon}}}},
        {"a death whose failover returns success answers 1",
         2,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = D, .time = 0, .status = 1.0f, .result = 0, .last_after = 2, .set_code = 2, .log = {kDaemon}},
          {.path = D, .time = 10, .status = 1.0f, .answer = Answer::accept_giveover, .result = 1, .last_after = 2,
           .set_code = 2, .log = {kDaemon, kIssuing, kNever}}}},
        {"a probe after a death: faulted to degraded",
         3,
         ZRHA_FOMODE_HARD,
         0,
         {{.path = D, .time = 0, .status = 1.0f, .result = 0, .last_after = 2, .set_code = 2, .log = {kDaemon}},
          {.path = P, .time = 10, .status = 1.0f, .result = 2, .last_after = 3, .set_code = 3, .log = {kDegraded},
           .methods = kBoth}}},
    };
}

// Swaps the library's clock for the length of one test and puts the earlier one back, so that
// tests of the real time in the same program are not affected.
class FmDecide : public ::testing::Test
{
  protected:
    void SetUp() override { previous_ = zrds_fm_set_clock(fake_clock); }
    void TearDown() override { zrds_fm_set_clock(previous_); }

  private:
    zrds_fm_clock_fn previous_ = nullptr;
};

// Plays the scenarios step by step. After each call it compares the return value, the caller's
// status, the log, the status in the cluster, the methods that ran and whether the history is
// empty.
TEST_F(FmDecide, Scenarios)
{
    for (const Scenario &sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        // A new root and store for each scenario, so no state or status carries over from the one
        // before.
        Cluster c(sc.retry_count, sc.failover_mode);
        zrds_probe_summary_t *history = nullptr;
        ASSERT_EQ(zrds_fm_init(&history, c.table()), 0);
        // Passed by address: the library both reads it, to see whether the status changed, and
        // writes the new value into it.
        int last = sc.last_status;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step &st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            fake_now = st.time;
            c.set_start_exit(st.start_exit);
            c.set_sentinel();
            // Removed so that the file shows this step's methods alone; a step that runs none
            // leaves no file, and read_file() is then expected to give an empty text.
            std::remove(c.calls().c_str());
            zrtest::fault_clear();
            if (st.answer == Answer::refuse_check_restart)
                zrtest::fault_add("zrha_control", "CHECK_RESTART", ZRHA_ERR_STATE);
            // The rule answers 0 in place of the cluster, so the call succeeds and no group moves.
            if (st.answer == Answer::accept_giveover)
                zrtest::fault_add("zrha_control", "GIVEOVER", 0);
            // Here the refusal comes from the cluster's own check of the state and not from a
            // fault rule. Other steps set the resource online again, which undoes an earlier
            // not_online.
            c.set_online(st.answer != Answer::not_online);
            // Comes last in the preparation, so that lines logged while setting up are not counted
            // as the step's own.
            zrtest::syslog_clear();

            int rc = st.path == Path::probe
                         ? zrds_fm_act_after_probe(&history, st.status, 0.0f, c.table(), &last)
                         : zrds_fm_act_after_pmfaction(&history, st.status, 0.0f, c.table(), &last);

            EXPECT_EQ(rc, st.result);
            EXPECT_EQ(last, st.last_after);
            EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()), st.log);
            // The sentinel must survive a step that sets no status. Otherwise the first log line
            // gives the message: "3||Service is degraded." with code 3 becomes {3, "Service is
            // degraded."}. Later lines, such as the failover request, are logged without becoming
            // the status.
            std::pair<int, std::string> want{ZRHA_RSTATUS_UNKNOWN, "sentinel"};
            if (st.set_code >= 0)
                want = {st.set_code, st.log.front().substr(3)};
            EXPECT_EQ(c.status(), want);
            EXPECT_EQ(read_file(c.calls()), st.methods);
            // Guards the next line, which reads through the pointer. An empty history is a summary
            // without a list, not a null summary.
            ASSERT_NE(history, nullptr);
            EXPECT_EQ(history->s_list == nullptr, st.history_empty);
        }
        zrds_fm_close(&history);
    }
}

TEST_F(FmDecide, NullArguments)
{
    Cluster c(2, ZRHA_FOMODE_HARD);
    zrds_probe_summary_t *history = nullptr;
    ASSERT_EQ(zrds_fm_init(&history, c.table()), 0);
    // A null handle whose address is valid: this differs from passing no address at all, and the
    // probe must refuse both.
    zrds_probe_summary_t *none = nullptr;
    int last = 0;
    const std::string probe_null =
        "3||INTERNAL ERROR: Cannot set status for resource: Null value passed.";
    const std::string death_null =
        "3||INTERNAL ERROR: NULL property table or Null status value passed..";
    struct Case {
        const char *name;
        Path path;
        zrds_probe_summary_t **history;
        const zrds_ptable_t *table;
        int *last;
        int result;
        std::vector<std::string> log;
        int set_code;
    };
    // A probe checks its arguments first and sets nothing. A death with a null history has already
    // set code 2 and logged the daemon line before the missing handle is noticed, hence two log
    // lines and a set_code of 2.
    const std::vector<Case> cases = {
        {"probe: no table", Path::probe, &history, nullptr, &last, 6, {probe_null}, -1},
        {"probe: no last status", Path::probe, &history, c.table(), nullptr, 6, {probe_null}, -1},
        {"probe: no history pointer", Path::probe, nullptr, c.table(), &last, 6, {probe_null}, -1},
        {"probe: empty history pointer", Path::probe, &none, c.table(), &last, 6, {probe_null}, -1},
        {"death: no table", Path::death, &history, nullptr, &last, 0, {death_null}, -1},
        {"death: no last status", Path::death, &history, c.table(), nullptr, 0, {death_null}, -1},
        {"death: no history still sets the status",
         Path::death,
         &none,
         c.table(),
         &last,
         0,
         {kDaemon, "3||INTERNAL ERROR: NULL value passed for handle."},
         2},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Written anew for each row, because the last row changes the status.
        c.set_sentinel();
        zrtest::syslog_clear();
        int rc = tc.path == Path::probe
                     ? zrds_fm_act_after_probe(tc.history, 1.0f, 0.0f, tc.table, tc.last)
                     : zrds_fm_act_after_pmfaction(tc.history, 1.0f, 0.0f, tc.table, tc.last);
        EXPECT_EQ(rc, tc.result);
        EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()), tc.log);
        // Rows with -1 must leave the sentinel's code in place; the message is not compared here.
        EXPECT_EQ(c.status().first, tc.set_code >= 0 ? tc.set_code : ZRHA_RSTATUS_UNKNOWN);
    }
    EXPECT_EQ(history->s_list, nullptr); // nothing was recorded
    zrds_fm_close(&history);
}

TEST_F(FmDecide, FailedStatusUpdateChangesNothingElse)
{
    Cluster c(2, ZRHA_FOMODE_HARD);
    zrds_probe_summary_t *history = nullptr;
    ASSERT_EQ(zrds_fm_init(&history, c.table()), 0);
    c.set_sentinel();
    // Added after set_sentinel(), which uses the same call and would be refused as well.
    zrtest::fault_add("zrha_resource_setstatus", "rs", ZRHA_ERR_CLUSTER);
    zrtest::syslog_clear();
    // Differs from online (0), so that the probe does try to set the status.
    int last = 3;
    fake_now = 50;
    // The refused update changes neither the result nor the caller's value: 1 and 0 as in a
    // healthy cycle, with the online line logged, while the cluster keeps the sentinel.
    EXPECT_EQ(zrds_fm_act_after_probe(&history, 0.0f, 2.0f, c.table(), &last), 1);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()), std::vector<std::string>{kOnline});
    EXPECT_EQ(c.status(), (std::pair<int, std::string>{ZRHA_RSTATUS_UNKNOWN, "sentinel"}));
    zrds_fm_close(&history);
}

TEST_F(FmDecide, TracesTheResultAtLevelNine)
{
    Cluster c(2, ZRHA_FOMODE_HARD);
    // Comes after the Cluster is built, because std::string must not be given a null pointer and
    // ZR_ROOT therefore has to be set by now.
    zrtest::make_dirs(std::string(getenv("ZR_ROOT")) + "/var/cluster/rgm/rt/ZT.fm");
    std::ofstream(std::string(getenv("ZR_ROOT")) + "/var/cluster/rgm/rt/ZT.fm/loglevel") << "9\n";
    // Must follow the writing of the loglevel file, whose 9 turns on the trace lines expected
    // below.
    zrds_syslog_set_debug_level("ZT.fm");
    zrds_probe_summary_t *history = nullptr;
    ASSERT_EQ(zrds_fm_init(&history, c.table()), 0);
    int last = 0;
    fake_now = 100;
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_act_after_probe(&history, 0.0f, 3.0f, c.table(), &last), 1);
    EXPECT_EQ(zrds_fm_act_after_pmfaction(&history, 1.0f, 0.0f, c.table(), &last), 0);
    // Priority 7 is LOG_DEBUG. The probe finds the status unchanged at 0, so its trace is the sole
    // line it adds; the death logs its status first and its result after. The line end is part of
    // the trace text.
    EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()),
              (std::vector<std::string>{"7||Returning <1> from evaluate after probe\n", kDaemon,
                                        "7||Returning <0> from evaluate after pmf action\n"}));
    // Takes the type's level back, so that later tests, which compare the log exactly, do not meet
    // trace lines.
    zrds_syslog_set_debug_level(nullptr);
    zrds_fm_close(&history);
}

} // namespace
