// The probe history over a controlled clock: window, threshold, smoothing,
// pruning, the debug dump.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_util.h"

namespace {

// The tests move time by assigning this variable before a call, so no test sleeps and the age of a
// record is exact to the second. It keeps its value from one test to the next, so each test sets
// it before its first evaluation.
int fake_now = 0;
int fake_clock() { return fake_now; }

// A property table holding only what the history reads.
struct Table {
    // The pointers in pt and r_info lead to members of this same object. A copied Table would
    // still point into the one it was copied from, so build it in place and keep it alive while
    // the history may read it.
    zrds_sysdef_prop_t sysdef{};
    zrds_r_info_t r_info{};
    zrds_ptable_t pt{};
    Table(int retry_count, int retry_interval)
    {
        sysdef.retry_count = retry_count;
        sysdef.retry_interval = retry_interval;
        r_info.sysdef = &sysdef;
        pt.r_info = &r_info;
        pt.r_name = "rs1";
        pt.rt_name = "T1";
        pt.rg_name = "rg1";
    }
};

// Swaps the library's clock for the fake one around each test and starts with an empty log
// capture, so a test can compare the whole captured log with what it expects.
class FmHistory : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        previous_ = zrds_fm_set_clock(fake_clock);
        zrtest::syslog_clear();
    }
    // Puts back the clock that SetUp got in return for its own. This also undoes a test that
    // installed a second clock in its body, even when an ASSERT left that test early.
    void TearDown() override { zrds_fm_set_clock(previous_); }

  private:
    zrds_fm_clock_fn previous_ = nullptr;
};

int count_records(const zrds_probe_summary_t *s)
{
    int n = 0;
    // The bound of 1000 ends the walk if a broken link makes the list circular, so the test fails
    // on the count instead of hanging.
    for (const zrds_probe_record_t *r = s->s_list; r != nullptr && n < 1000; r = r->p_next)
        ++n;
    return n;
}

// The list is linked both ways and ends at s_oldest.
void expect_linked(const zrds_probe_summary_t *s)
{
    // prev trails one record behind r, so each back link is compared with the record just left,
    // and the newest record must have a null p_prev. When the walk ends prev is the last record,
    // or null for an empty list, which is what s_oldest must hold.
    const zrds_probe_record_t *prev = nullptr;
    const zrds_probe_record_t *r = s->s_list;
    for (int i = 0; r != nullptr && i < 1000; ++i) {
        EXPECT_EQ(r->p_prev, prev);
        prev = r;
        r = r->p_next;
    }
    EXPECT_EQ(s->s_oldest, prev);
}

// One call of zrds_fm_evaluate and the state expected right after it. The decisions are written as
// numbers: 1 asks nothing, 2 is restart, 3 is failover.
struct Step {
    int time;
    float status;
    float response;
    int decision;
    float current; // s_current afterwards
    float perf;    // s_perf afterwards
    int records;   // records held afterwards
};

// The steps run in order on one history, so the sums, averages and record counts of a step depend
// on the steps before it.
struct Scenario {
    const char *name;
    int retry_count;
    int retry_interval;
    std::vector<Step> steps;
};

TEST_F(FmHistory, Scenarios)
{
    const std::vector<Scenario> scenarios = {
        {"second failure 100 s later fails over",
         2,
         600,
         {{0, 1.0f, 5, 2, 0.0f, 5, 1}, {100, 1.0f, 5, 3, 2.0f, 5, 2}}},
        {"failures 700 s apart: the first has left the window",
         2,
         600,
         {{0, 1.0f, 5, 2, 0.0f, 5, 1}, {700, 1.0f, 5, 2, 1.0f, 5, 1}}},
        {"a record exactly 600 s older still counts",
         2,
         600,
         {{1000, 1.0f, 5, 2, 0.0f, 5, 1}, {1600, 1.0f, 5, 3, 2.0f, 5, 2}}},
        {"a record 601 s older does not",
         2,
         600,
         {{1000, 1.0f, 5, 2, 0.0f, 5, 1}, {1601, 1.0f, 5, 2, 1.0f, 5, 1}}},
        {"partial failures add up to restart, then failover",
         2,
         600,
         {{0, 0.5f, 5, 1, 0.0f, 5, 1},
          {10, 0.5f, 5, 2, 1.0f, 5, 2},
          {20, 0.5f, 5, 2, 1.5f, 5, 3},
          {30, 0.5f, 5, 3, 2.0f, 5, 4}}},
        {"first evaluation 0.5 asks nothing even with Retry_count 0",
         0,
         600,
         {{0, 0.5f, 5, 1, 0.0f, 5, 1}, {10, 0.5f, 5, 3, 1.0f, 5, 2}}},
        {"first evaluation 1.0 restarts with Retry_count 0, then every failure fails over",
         0,
         600,
         {{0, 1.0f, 5, 2, 0.0f, 5, 1}, {10, 0.5f, 5, 3, 1.5f, 5, 2}, {20, 0.0f, 5, 1, 1.5f, 5, 3}}},
        {"first evaluation 2.0 restarts with Retry_count 1",
         1,
         600,
         {{0, 2.0f, 5, 2, 0.0f, 5, 1}, {10, 1.0f, 5, 3, 3.0f, 5, 2}}},
        {"a sum above 1.0 from many probes in one cycle",
         5,
         600,
         {{0, 0.0f, 5, 1, 0.0f, 5, 1}, {10, 3.5f, 5, 2, 3.5f, 5, 2}, {20, 1.5f, 5, 3, 5.0f, 5, 3}}},
        {"a successful cycle asks nothing while old failures reach the threshold",
         2,
         600,
         {{0, 1.0f, 5, 2, 0.0f, 5, 1}, {10, 1.0f, 5, 3, 2.0f, 5, 2}, {20, 0.0f, 5, 1, 2.0f, 5, 3}}},
        {"smoothing of successful cycles only",
         3,
         600,
         {{0, 0.0f, 80, 1, 0.0f, 80, 1},
          {10, 0.0f, 160, 1, 0.0f, 90, 2},
          {20, 1.0f, 999, 2, 1.0f, 90, 3},
          {30, 0.5f, 999, 2, 1.5f, 90, 4}}},
        {"the first response time is taken whatever the status",
         3,
         600,
         {{0, 1.0f, 40, 2, 0.0f, 40, 1}, {10, 0.0f, 120, 1, 1.0f, 50, 2}}},
        {"an average that starts at 0.0 stays 0.0",
         3,
         600,
         {{0, 0.0f, 0, 1, 0.0f, 0, 1},
          {10, 0.0f, 100, 1, 0.0f, 0, 2},
          {20, 0.0f, 300, 1, 0.0f, 0, 3}}},
        {"clock set back: the later-stamped record leaves the window",
         2,
         600,
         {{1000, 1.0f, 5, 2, 0.0f, 5, 1}, {900, 1.0f, 5, 2, 1.0f, 5, 1}}},
        {"pruning keeps only the window",
         9,
         100,
         {{0, 0.5f, 5, 1, 0.0f, 5, 1},
          {50, 0.5f, 5, 2, 1.0f, 5, 2},
          {100, 0.5f, 5, 2, 1.5f, 5, 3},
          {151, 0.5f, 5, 2, 1.0f, 5, 2},
          {300, 0.5f, 5, 1, 0.5f, 5, 1}}},
    };
    for (const Scenario &sc : scenarios) {
        // The traces add the scenario name and step to a failure message, since all rows share the
        // same assertion lines.
        SCOPED_TRACE(sc.name);
        Table t(sc.retry_count, sc.retry_interval);
        zrds_probe_summary_t *s = nullptr;
        // A failed ASSERT leaves the whole test, so the remaining scenarios would not run; the
        // EXPECT checks below let them go on.
        ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step &st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at time " + std::to_string(st.time));
            fake_now = st.time;
            EXPECT_EQ(zrds_fm_evaluate(s, st.status, st.response), st.decision);
            EXPECT_FLOAT_EQ(s->s_current, st.current);
            EXPECT_FLOAT_EQ(zrds_fm_perf(s), st.perf);
            EXPECT_EQ(count_records(s), st.records);
            // The newest record is at the head of the list, so s_list must carry the time and
            // status just passed in.
            EXPECT_EQ(s->s_list->p_tstamp, static_cast<uint32_t>(st.time));
            EXPECT_FLOAT_EQ(s->s_list->p_status, st.status);
            expect_linked(s);
        }
        zrds_fm_close(&s);
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(FmHistory, InitFromTable)
{
    Table t(2, 600);
    // A non-null marker that is never dereferenced. It shows that init overwrites the caller's
    // pointer; starting from nullptr, the failure case below could not tell a reset pointer from
    // an untouched one.
    zrds_probe_summary_t *s = reinterpret_cast<zrds_probe_summary_t *>(0x1);
    ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->s_list, nullptr);
    EXPECT_EQ(s->s_oldest, nullptr);
    EXPECT_EQ(s->s_interval, 600);
    EXPECT_FLOAT_EQ(s->s_theresold, 2.0f);
    EXPECT_FLOAT_EQ(s->s_current, 0.0f);
    EXPECT_FLOAT_EQ(s->s_perf, 0.0f);
    zrds_fm_close(&s);

    zrds_probe_summary_t *none = reinterpret_cast<zrds_probe_summary_t *>(0x1);
    EXPECT_EQ(zrds_fm_init(&none, nullptr), -1);
    EXPECT_EQ(none, nullptr);
    // The whole capture since SetUp is compared, so this also requires that the successful init
    // and close above logged nothing.
    EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()),
              std::vector<std::string>{
                  "3||INTERNAL ERROR: Cannot create the probe history: NULL property table."});
}

TEST_F(FmHistory, CloseAndInitAgainStartsOver)
{
    Table t(2, 600);
    zrds_probe_summary_t *s = nullptr;
    ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
    fake_now = 0;
    EXPECT_EQ(zrds_fm_evaluate(s, 1.0f, 5), ZRDS_FM_RESTART);
    fake_now = 10;
    // 1.0 + 1.0 reaches the threshold of 2, which proves the history was in use before it is
    // closed.
    EXPECT_EQ(zrds_fm_evaluate(s, 1.0f, 5), ZRDS_FM_FAILOVER);
    EXPECT_EQ(zrds_fm_close(&s), 0);
    EXPECT_EQ(s, nullptr);
    // The time moves on by just 10 s, well inside the 600 s window. Had the old records survived
    // the close, the next failure would sum to 3.0 and fail over.
    ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
    fake_now = 20;
    // A first evaluation again: restart, not failover, s_current untouched.
    EXPECT_EQ(zrds_fm_evaluate(s, 1.0f, 7), ZRDS_FM_RESTART);
    EXPECT_FLOAT_EQ(s->s_current, 0.0f);
    EXPECT_FLOAT_EQ(zrds_fm_perf(s), 7.0f);
    EXPECT_EQ(count_records(s), 1);
    zrds_fm_close(&s);
}

TEST_F(FmHistory, AgedOutOldestRecordIsReused)
{
    Table t(5, 100);
    zrds_probe_summary_t *s = nullptr;
    ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
    fake_now = 0;
    zrds_fm_evaluate(s, 1.0f, 5);
    // Kept to compare addresses later: reuse shows as the same record moving from the tail to the
    // head.
    const zrds_probe_record_t *first = s->s_list;
    fake_now = 60;
    zrds_fm_evaluate(s, 0.5f, 5);
    const zrds_probe_record_t *second = s->s_list;
    fake_now = 101; // the first record has aged out: it becomes the newest
    zrds_fm_evaluate(s, 0.5f, 5);
    EXPECT_EQ(s->s_list, first);
    EXPECT_EQ(s->s_oldest, second);
    EXPECT_EQ(count_records(s), 2);
    // The reused record carries its new status: 0.5 from time 60 plus 0.5 from time 101. Had its
    // old 1.0 stayed, the sum would be 1.5.
    EXPECT_FLOAT_EQ(s->s_current, 1.0f);
    expect_linked(s);
    zrds_fm_close(&s);
}

// A clock that answers the given readings in turn, then the last one.
std::vector<int> readings;
size_t next_reading = 0;
int reading_clock()
{
    // Needs at least one reading, since size() - 1 wraps round on an empty vector. The index goes
    // on counting past the end, so next_reading tells how often the clock was read.
    int v = readings[next_reading < readings.size() ? next_reading : readings.size() - 1];
    ++next_reading;
    return v;
}

TEST_F(FmHistory, ClockIsReadForTheReuseTestAndAgainForTheStamp)
{
    Table t(5, 10);
    zrds_probe_summary_t *s = nullptr;
    ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
    fake_now = 0;
    zrds_fm_evaluate(s, 1.0f, 5);
    // At the reuse test (10) the old record is still inside the window, so a
    // new record is made; stamped 11, it leaves the old one outside.
    readings = {10, 11};
    next_reading = 0;
    // Installed after the first evaluation, so that the two readings are used up by the second one
    // alone. TearDown restores the earlier clock.
    zrds_fm_set_clock(reading_clock);
    // With an interval of 10, the record of time 0 is 10 s old at the first reading and stays,
    // then 11 s old at the stamp and is pruned. What remains is 0.5, below the 1.0 that asks for a
    // restart.
    EXPECT_EQ(zrds_fm_evaluate(s, 0.5f, 5), ZRDS_FM_NO_ACTION);
    EXPECT_EQ(next_reading, 2u);
    EXPECT_EQ(count_records(s), 1);
    EXPECT_EQ(s->s_list->p_tstamp, 11u);
    EXPECT_FLOAT_EQ(s->s_current, 0.5f);
    zrds_fm_close(&s);
}

// Sets the debug level to 9 through the type's level file under a private root.
class DebugLevel
{
  public:
    DebugLevel()
    {
        std::string d = dir_ + "/var/cluster/rgm/rt/T1";
        zrtest::make_dirs(d);
        // The temporary stream is closed at the end of this statement, so the level is on disk
        // before zrds_syslog_set_debug_level runs.
        std::ofstream(d + "/loglevel") << "9\n";
        const char *old = getenv("ZR_ROOT");
        // Remembers whether the variable was set at all, since an unset variable and an empty one
        // must be restored differently. The value is copied into a string because setenv may
        // invalidate what getenv returned.
        had_root_ = old != nullptr;
        if (had_root_)
            old_root_ = old;
        setenv("ZR_ROOT", dir_.c_str(), 1);
        zrds_syslog_set_debug_level("T1");
    }
    // The environment is restored before the level is reset, and the members are destroyed after
    // this body, so ZR_ROOT no longer names the temporary directory when that goes.
    ~DebugLevel()
    {
        if (had_root_)
            setenv("ZR_ROOT", old_root_.c_str(), 1);
        else
            unsetenv("ZR_ROOT");
        zrds_syslog_set_debug_level(nullptr);
    }

  private:
    // Must stay declared before dir_, whose initializer calls tmp_.path(); members are initialized
    // in declaration order.
    zrtest::TempDir tmp_{"fmh"};
    std::string dir_ = tmp_.path();
    std::string old_root_;
    bool had_root_ = false;
};

// Expected lines go through the platform's own %p, so the spelling of addresses and of null is not
// fixed here. Arguments the format does not use are ignored, and text beyond 255 characters is
// cut.
std::string fmt(const char *format, const void *a, const void *b = nullptr, const void *c = nullptr)
{
    char buf[256];
    snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// Checks the priority of each captured record on the way, so a message logged at another priority
// fails the test even if its text matches.
std::vector<std::string> debug_messages()
{
    std::vector<std::string> out;
    for (const auto &r : zrtest::syslog_records()) {
        EXPECT_EQ(r.priority, LOG_DEBUG);
        out.push_back(r.message);
    }
    return out;
}

TEST_F(FmHistory, DumpAfterFirstFailureAndAfterNextInsertion)
{
    DebugLevel level;
    Table t(2, 600);
    zrds_probe_summary_t *s = nullptr;
    ASSERT_EQ(zrds_fm_init(&s, &t.pt), 0);
    fake_now = 1000;
    zrds_fm_evaluate(s, 1.0f, 12.5f);
    // Drops whatever init and the evaluation logged at this debug level, leaving just the dump to
    // compare.
    zrtest::syslog_clear();
    zrds_fm_print_probe_summary(s, 7);
    const zrds_probe_record_t *r1 = s->s_list;
    std::vector<std::string> want = {
        fmt("Printing Probe Summary for <%p>\n", s),
        fmt("s_list <%p>:\n", r1),
        fmt("\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<1000>\tp_status=<1.0>\n", r1, nullptr,
            nullptr),
        fmt("s_oldest <%p>\n", r1),
        "s_interval <600>\n",
        "s_theresold <2.00>\n",
        "s_current <0.00>\n",
        "s_perf <12.50>\n",
    };
    EXPECT_EQ(debug_messages(), want);

    fake_now = 1010;
    // The sum becomes 1.0 + 0.5 = 1.50, while s_perf stays at 12.50 because a failed cycle does
    // not enter the average.
    zrds_fm_evaluate(s, 0.5f, 1.0f);
    const zrds_probe_record_t *r2 = s->s_list;
    zrtest::syslog_clear();
    // Level 9 equals the configured level and is still written; 10 further down is the first that
    // is not.
    zrds_fm_print_probe_summary(s, 9);
    want = {
        fmt("Printing Probe Summary for <%p>\n", s),
        fmt("s_list <%p>:\n", r2),
        fmt("\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<1010>\tp_status=<0.5>\n", r2, nullptr,
            r1),
        fmt("\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<1000>\tp_status=<1.0>\n", r1, r2,
            nullptr),
        fmt("s_oldest <%p>\n", r1),
        "s_interval <600>\n",
        "s_theresold <2.00>\n",
        "s_current <1.50>\n",
        "s_perf <12.50>\n",
    };
    EXPECT_EQ(debug_messages(), want);

    // Above the debug level nothing is written.
    zrtest::syslog_clear();
    zrds_fm_print_probe_summary(s, 10);
    EXPECT_TRUE(zrtest::syslog_records().empty());
    zrds_fm_close(&s);
}

TEST_F(FmHistory, DumpOfNullSummary)
{
    // Raises the level to 9 so that a message at level 1 is written and can be compared.
    DebugLevel level;
    zrds_fm_print_probe_summary(nullptr, 1);
    EXPECT_EQ(debug_messages(), std::vector<std::string>{"Probe Summary is NULL\n"});
}

} // namespace
