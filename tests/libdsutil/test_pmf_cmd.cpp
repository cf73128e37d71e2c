// The process monitor commands: exact pmfadm command lines (captured by a
// recording pmfadm at the fixed path under a private root), their messages,
// and the same operations against the real pmfd.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_util.h"

namespace {

using zrtest::read_lines;

// The temporary stream is destroyed at the end of its statement, so the text is written and the
// file closed before chmod runs. chmod sets the mode whatever the umask is; the pmfadm script
// needs its 0755 to be run.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A private root whose pmfadm records each command line ("$0 args...") in
// ROOT/calls and each argument in brackets in ROOT/words. "-q" exits with the
// next line of ROOT/q (1 when none is left); the others with ROOT/rc or 0.
class PmfCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the debug level is loaded, because the level file lies under this root.
        setenv("ZR_ROOT", root.c_str(), 1);
        for (const char *sub : {"/usr/cluster/bin", "/var/cluster/rgm/rt/T1"}) {
            zrtest::make_dirs(root + sub);
            ASSERT_TRUE(std::filesystem::is_directory(root + sub)) << root + sub;
        }
        // Level 9 for type T1, so that the priority 7 lines the tests compare are logged.
        write_file(root + "/var/cluster/rgm/rt/T1/loglevel", "9\n");
        zrds_syslog_set_debug_level("T1");
        pmfadm = root + "/usr/cluster/bin/pmfadm";
        // The script records first and decides afterwards, so a failing call leaves its line too.
        // For -q it takes the first line of ROOT/q as its exit status and deletes it: with answers
        // 0 and 1 the first query exits 0, the second 1, and a third 1 again because the file is
        // empty. Other options leave ROOT/q alone.
        write_file(pmfadm,
                   "#!/bin/sh\nr=" + root +
                       "\n{ printf '%s' \"$0\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> $r/calls\n"
                       "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> $r/words; echo >> $r/words\n"
                       "if [ \"$1\" = -q ]; then\n"
                       "  if [ -s $r/q ]; then s=$(head -n 1 $r/q); sed -i 1d $r/q; exit $s; fi\n"
                       "  exit 1\nfi\n"
                       "[ -s $r/rc ] && exit $(cat $r/rc)\nexit 0\n",
                   0755);
        // These two become "-n 4 -t 2" in the monitor's start line.
        x.monitor_retry_count = 4;
        x.monitor_retry_interval = 2;
        x.probe_timeout = PROP_UNSET;
        // The table holds pointers into the fixture, so a test can change x, rt or pt between
        // calls and the next call sees it.
        r.extprop = &x;
        // The fields are plain char pointers, so the literals need a cast; nothing may write
        // through them.
        rt.svc_name = const_cast<char *>("cvn");
        rt.rt_basedir = const_cast<char *>("/opt/base");
        pt.r_name = "rs1";
        pt.rt_name = "T1";
        pt.rg_name = "rg1";
        pt.r_info = &r;
        pt.rt_info = &rt;
        zrtest::syslog_clear();
    }
    void TearDown() override { unsetenv("ZR_ROOT"); }
    // The -q answers, in order.
    void answers(const std::string &q) { write_file(root + "/q", q); }
    // A missing file has to read as no lines: tests delete ROOT/calls and then expect 0 calls
    // where nothing may run.
    std::vector<std::string> calls() const { return read_lines(root + "/calls"); }
    // "priority|message" of what was logged.
    std::vector<std::string> logged() const
    {
        std::vector<std::string> out;
        for (const auto &rec : zrtest::syslog_records())
            out.push_back(std::to_string(rec.priority) + "|" + rec.message);
        return out;
    }

    // Comes before root, which is initialised from it.
    zrtest::TempDir dir{"pmfc"};
    std::string root = dir.path();
    std::string pmfadm;
    zrds_extprop_t x{};
    zrds_r_info_t r{};
    zrds_rt_info_t rt{};
    zrds_ptable_t pt{};
};

TEST_F(PmfCmd, TagsOfEachType)
{
    // A tag is group, resource and instance joined by commas, plus a suffix by type. Both service
    // types share .svc, so for the same instance they name the same tag.
    struct {
        int type;
        int instance;
        const char *tag;
    } cases[] = {{ZRDS_PMF_TYPE_SVC, 0, "rg1,rs1,0.svc"},
                 {ZRDS_PMF_TYPE_MON, 0, "rg1,rs1,0.mon"},
                 {ZRDS_PMF_TYPE_OTHER, 0, "rg1,rs1,0"},
                 {ZRDS_PMF_TYPE_SVC_LEVEL1, 2, "rg1,rs1,2.svc"}};
    for (const auto &c : cases) {
        char buf[ZRDS_PATH_BUF];
        EXPECT_EQ(zrds_pmf_get_tag_name(c.type, &pt, c.instance, sizeof buf, buf), 0) << c.tag;
        EXPECT_STREQ(buf, c.tag);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(PmfCmd, TagFailures)
{
    char buf[ZRDS_PATH_BUF];
    struct {
        int type;
        const zrds_ptable_t *table;
        char *buf;
        const char *line;
    } cases[] = {
        {0, nullptr, buf, "3|INTERNAL ERROR: Cannot create the tag: NULL property table passed ."},
        {0, &pt, nullptr, "3|INTERNAL ERROR: Cannot create the tag: NULL buffer passed."},
        {4, &pt, buf, "3|INTERNAL ERROR: Cannot create the tag: Invalid type passed."},
        {-1, &pt, buf, "3|INTERNAL ERROR: Cannot create the tag: Invalid type passed."},
    };
    for (const auto &c : cases) {
        // Cleared in each round, because the comparison below demands exactly one line per
        // failure.
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_pmf_get_tag_name(c.type, c.table, 0, sizeof buf, c.buf), -1) << c.line;
        EXPECT_EQ(logged(), std::vector<std::string>{c.line});
    }
}

// 1023 characters fit a 1024-byte buffer; 1024 do not.
TEST_F(PmfCmd, TagLengthLimit)
{
    std::string rg(1013, 'g'); // + ",rs1,0.svc" = 1023
    pt.rg_name = rg.c_str();
    char buf[ZRDS_PATH_BUF];
    EXPECT_EQ(zrds_pmf_get_tag_name(ZRDS_PMF_TYPE_SVC, &pt, 0, sizeof buf, buf), 0);
    EXPECT_EQ(strlen(buf), 1023u);
    // Growing the string may move its buffer, so pt.rg_name is set again. 1014 + 10 makes 1024
    // characters, which leaves no room for the terminating zero.
    rg += 'g';
    pt.rg_name = rg.c_str();
    EXPECT_EQ(zrds_pmf_get_tag_name(ZRDS_PMF_TYPE_SVC, &pt, 0, sizeof buf, buf), -1);
    // One line in all: the successful call before it logged nothing, even at debug level 9.
    EXPECT_EQ(logged(), std::vector<std::string>{"3|Resource group name or resource name is too long."});
}

TEST_F(PmfCmd, StatusQueryReadsTheExitStatus)
{
    // One answer for each query below, in order. 0 reads as running, 1 and 7 both as not running.
    answers("0\n1\n7\n3\n");
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0), ZRDS_PMF_RUNNING);
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0), ZRDS_PMF_NOT_RUNNING);
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_MON, &pt, 0), ZRDS_PMF_NOT_RUNNING);
    // 3: pmfd cannot be reached, which says nothing of the tag.
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0), ZRDS_PMF_STATUS_ERROR);
    EXPECT_EQ(calls(), (std::vector<std::string>{pmfadm + " -q rg1,rs1,0.svc", pmfadm + " -q rg1,rs1,0.svc",
                                                 pmfadm + " -q rg1,rs1,0.mon", pmfadm + " -q rg1,rs1,0.svc"}));
    auto l = logged();
    // Two lines per query, the command at even indexes and the outcome at odd ones. l[5] therefore
    // belongs to the third query, which got 7, and l[7] to the fourth.
    ASSERT_EQ(l.size(), 8u);
    EXPECT_EQ(l[0], "7|Checking status of tag under pmf: " + pmfadm + " -q rg1,rs1,0.svc\n");
    EXPECT_EQ(l[1], "7|The pmf tag status is <1>. pmf returned <0>");
    EXPECT_EQ(l[5], "7|The pmf tag status is <2>. pmf returned <7>");
    EXPECT_EQ(l[7], "3|Cannot query the process monitor facility: pmfd cannot be reached (" + pmfadm +
                        " -q rg1,rs1,0.svc exited with status 3).");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, nullptr, 0), ZRDS_PMF_STATUS_ERROR);
    // The bad type logs two lines, one from building the tag and one from the query; the null
    // table is caught earlier and logs one.
    EXPECT_EQ(zrds_pmf_get_tag_status(9, &pt, 0), ZRDS_PMF_STATUS_ERROR);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "3|INTERNAL ERROR: Cannot retrieve the process monitor facility tag status: NULL property "
                            "table passed.",
                            "3|INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
                            "3|Failed to retrieve process monitor facility tag."}));
    // Still the four calls from above: neither bad argument gets as far as pmfadm.
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(PmfCmd, StartLinesByType)
{
    // The service types add the action program, and the monitor its retry limits from x. A null
    // monitor command stands for the probe built from rt_basedir and svc_name with -R, -T and -G;
    // a given command replaces all of that. The other type adds nothing.
    struct {
        int type;
        const char *cmd;
        std::string line;
    } cases[] = {
        {ZRDS_PMF_TYPE_SVC, "/bin/sh -c \"/d/start 2>/dev/null\"",
         " -c rg1,rs1,0.svc -a /opt/base/cvn_pmf_action /bin/sh -c \"/d/start 2>/dev/null\""},
        {ZRDS_PMF_TYPE_SVC_LEVEL1, "cmd x", " -c rg1,rs1,0.svc -C 1 -a /opt/base/cvn_pmf_action cmd x"},
        {ZRDS_PMF_TYPE_MON, nullptr, " -c rg1,rs1,0.mon -n 4 -t 2 -C 0 /opt/base/cvn_probe -R rs1 -T T1 -G rg1"},
        {ZRDS_PMF_TYPE_MON, "my probe", " -c rg1,rs1,0.mon -n 4 -t 2 -C 0 my probe"},
        {ZRDS_PMF_TYPE_OTHER, "sleep 5", " -c rg1,rs1,0 sleep 5"},
    };
    for (const auto &c : cases) {
        // The recorder appends, so without this the calls of the previous case would shift the
        // indexes.
        unlink((root + "/calls").c_str());
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_pmf_start(c.type, &pt, 0, c.cmd), 0) << c.line;
        auto got = calls();
        // No answers are set, so -q exits 1, the tag counts as not running and the start goes on:
        // got[0] is the query, got[1] the start.
        ASSERT_EQ(got.size(), 2u) << c.line;
        // The recorder sees the words the shell made of the line: no quotes.
        std::string words = c.line;
        words.erase(std::remove(words.begin(), words.end(), '"'), words.end());
        EXPECT_EQ(got[1], pmfadm + words);
        EXPECT_EQ(logged().back(), "7|Starting command under pmf: " + pmfadm + c.line + "\n");
    }
    // From here the start itself exits 5. That status is returned unchanged, while -1 stands for a
    // refusal by the library.
    write_file(root + "/rc", "5\n");
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_OTHER, &pt, 0, "x"), 5); // pmfadm's exit status
}

TEST_F(PmfCmd, StartRefusals)
{
    const std::string huge(2000, 'c'); // the line passes 2047 characters
    struct {
        int type;
        const char *cmd;
        // A 0 makes the tag look as if it were running already; an empty file makes -q exit 1, so
        // the refusal has to come from another check.
        const char *q;       // -q answers
        int monitor_interval;
        // 0 for the null command, which is caught before the query; 1 for the others, which stop
        // after it.
        size_t calls;
        const char *message;
    } cases[] = {
        {ZRDS_PMF_TYPE_SVC, "x", "0\n", 2, 1, "3|Resource is already online."},
        {ZRDS_PMF_TYPE_SVC_LEVEL1, "x", "0\n", 2, 1, "3|Resource is already online."},
        {ZRDS_PMF_TYPE_MON, nullptr, "0\n", 2, 1, "3|Fault monitor is already running."},
        {ZRDS_PMF_TYPE_OTHER, "x", "0\n", 2, 1, "3|Fault monitor is already running."},
        {ZRDS_PMF_TYPE_MON, nullptr, "", PROP_UNSET, 1, "3|Monitor_retry_count or Monitor_retry_interval is not set."},
        {ZRDS_PMF_TYPE_MON, "x", "", PROP_UNSET, 1, "3|Monitor_retry_count or Monitor_retry_interval is not set."},
        {ZRDS_PMF_TYPE_SVC, nullptr, "", 2, 0, "3|INTERNAL ERROR: Unable to start the service: NULL command string passed."},
        {ZRDS_PMF_TYPE_SVC, huge.c_str(), "", 2, 1, "3|Resource group name or resource name is too long."},
    };
    for (const auto &c : cases) {
        unlink((root + "/calls").c_str());
        answers(c.q);
        // Read through pt, r and x, so the assignment reaches the next start. A command of the
        // caller's does not lift the need for it: both monitor cases with PROP_UNSET are refused.
        x.monitor_retry_interval = c.monitor_interval;
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_pmf_start(c.type, &pt, 0, c.cmd), -1) << c.message;
        EXPECT_EQ(calls().size(), c.calls) << c.message; // the -q at most: no -c line
        // Compares the last line alone, as the query before it may log debug lines of its own.
        EXPECT_EQ(logged().back(), c.message);
    }
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_SVC, nullptr, 0, "x"), -1);
    EXPECT_EQ(logged(), std::vector<std::string>{"3|INTERNAL ERROR: Unable to start the service: NULL property table passed."});
}

TEST_F(PmfCmd, StopEscalation)
{
    const std::string tag = " rg1,rs1,0.svc";
    // The full course is a query, -k with 18, -s with the caller's signal, a query, -s with 9, and
    // a last query. The waits are 80 and 15 percent of the timeout in whole seconds: 240 and 45 of
    // 300, while for 7 the 5.6 and 1.05 are cut to 5 and 1. The stop ends with 0 at the first
    // query that finds the tag gone and with -1 if the last one still finds it.
    struct {
        int timeout;
        // With -1 the -s line carries neither wait nor signal, and no query follows it.
        int signal;
        const char *q;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {300, 15, "1\n", 0, {"-q" + tag}},
        {300, 15, "0\n0\n1\n", 0, {"-q" + tag, "-k" + tag + " 18", "-s" + tag + " -w 240 15", "-q" + tag,
                                   "-s" + tag + " -w 45 9", "-q" + tag}},
        {300, 15, "0\n1\n", 0, {"-q" + tag, "-k" + tag + " 18", "-s" + tag + " -w 240 15", "-q" + tag}},
        {0, 15, "0\n0\n0\n", -1, {"-q" + tag, "-k" + tag + " 18", "-s" + tag + " -w 0 15", "-q" + tag,
                                  "-s" + tag + " -w 0 9", "-q" + tag}},
        {7, 2, "0\n0\n1\n", 0, {"-q" + tag, "-k" + tag + " 18", "-s" + tag + " -w 5 2", "-q" + tag,
                                "-s" + tag + " -w 1 9", "-q" + tag}},
        {300, -1, "0\n", 0, {"-q" + tag, "-k" + tag + " 18", "-s" + tag}},
    };
    for (const auto &c : cases) {
        unlink((root + "/calls").c_str());
        answers(c.q);
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_SVC, &pt, 0, c.signal, c.timeout), c.result) << c.timeout << " " << c.q;
        std::vector<std::string> want;
        for (const auto &l : c.lines)
            want.push_back(pmfadm + " " + l);
        EXPECT_EQ(calls(), want) << c.timeout << " " << c.q;
        // Six calls mean that the first -s left the tag running. The retry is announced with the
        // command that failed, want[2], the third call.
        if (c.lines.size() == 6) {
            std::string line = "6|Failed to stop the process with : " + want[2] + ". Retry with SIGKILL.";
            auto l = logged();
            EXPECT_NE(std::find(l.begin(), l.end(), line), l.end()) << line;
        }
    }
    unlink((root + "/calls").c_str());
    // What is not running counts as stopped, so the result is 0 and a debug line says why.
    answers("1\n");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_MON, &pt, 0, 15, 30), 0);
    EXPECT_EQ(logged().back(), "7|Fault monitor of resource <rs1> is not running\n");
    write_file(root + "/rc", "4\n");
    answers("0\n");
    // Without a signal no query decides the result, so the 4 comes through and is not turned into
    // -1.
    EXPECT_EQ(zrds_pmf_stop(ZRDS_PMF_TYPE_MON, &pt, 0, -1, 30), 4); // pmfadm's exit status
    EXPECT_EQ(logged().back(), "7|Stopping monitoring command under pmf: " + pmfadm + " -s rg1,rs1,0.mon\n");
}

TEST_F(PmfCmd, SignalLine)
{
    write_file(root + "/rc", "1\n");
    EXPECT_EQ(zrds_pmf_signal(ZRDS_PMF_TYPE_SVC, &pt, 1, 1, 3), 1);
    // No query precedes the signal: the -k line is the one call made, and its exit status 1 is the
    // result above.
    EXPECT_EQ(calls(), std::vector<std::string>{pmfadm + " -k rg1,rs1,1.svc -w 3 1"});
    EXPECT_EQ(logged().back(), "7|Signaling command under pmf: " + pmfadm + " -k rg1,rs1,1.svc -w 3 1\n");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_pmf_signal(ZRDS_PMF_TYPE_SVC, nullptr, 1, 1, 3), -1);
    EXPECT_EQ(zrds_pmf_signal(7, &pt, 1, 1, 3), -1);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "3|INTERNAL ERROR: Failed to send signal to process: NULL property table passed..",
                            "3|INTERNAL ERROR: Cannot create the tag: Invalid type passed.",
                            "3|Failed to retrieve process monitor facility tag."}));
}

// Names with characters outside the safe set are quoted: they stay one
// word each and run nothing.
TEST_F(PmfCmd, UnsafeNamesAreQuoted)
{
    // Unquoted, the semicolon would end the command and the rest would create the file that the
    // last check looks for.
    std::string evil = "r;touch " + root + "/pwned";
    pt.r_name = evil.c_str();
    pt.rg_name = "rg 1";
    rt.rt_basedir = const_cast<char *>("/opt/my base");
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_MON, &pt, 0, nullptr), 0);
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_SVC, &pt, 0, "cmd"), 0);
    auto c = calls();
    ASSERT_EQ(c.size(), 4u);
    // This record keeps the argument borders that ROOT/calls loses: "rg 1" shows as [rg 1] when it
    // is one argument and as [rg][1] when it was split.
    auto w = read_lines(root + "/words");
    std::string tag_mon = "[rg 1," + evil + ",0.mon]";
    EXPECT_EQ(w[1], "[-c]" + tag_mon + "[-n][4][-t][2][-C][0][/opt/my base/cvn_probe][-R][" + evil + "][-T][T1][-G][rg 1]");
    EXPECT_EQ(w[3], "[-c][rg 1," + evil + ",0.svc][-a][/opt/my base/cvn_pmf_action][cmd]");
    EXPECT_NE(access((root + "/pwned").c_str(), F_OK), 0);
}

// Without a root prefix the command is the fixed path.
TEST_F(PmfCmd, FixedPathWithoutRoot)
{
    // The debug level was loaded in SetUp and stays in force, so the query line is still logged.
    unsetenv("ZR_ROOT");
    int status = zrds_pmf_get_tag_status(ZRDS_PMF_TYPE_SVC, &pt, 0);
    // What answers at the fixed path depends on the machine, so both states pass, but not
    // ZRDS_PMF_STATUS_ERROR.
    EXPECT_TRUE(status == ZRDS_PMF_NOT_RUNNING || status == ZRDS_PMF_RUNNING);
    EXPECT_EQ(logged().front(), "7|Checking status of tag under pmf: /usr/cluster/bin/pmfadm -q rg1,rs1,0.svc\n");
}

TEST_F(PmfCmd, CommandLineLimitIs2047Characters)
{
    // The root's path has no fixed length, so the filler is measured against it: head and fits
    // together make exactly 2047 characters.
    std::string head = pmfadm + " -c rg1,rs1,0 ";
    std::string fits(2047 - head.size(), 'x');
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_OTHER, &pt, 0, fits.c_str()), 0);
    EXPECT_EQ(calls().back(), head + fits);
    std::string over = fits + "x";
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_pmf_start(ZRDS_PMF_TYPE_OTHER, &pt, 0, over.c_str()), -1);
    // An overlong command line gives the same message as an overlong tag.
    EXPECT_EQ(logged().back(), "3|Resource group name or resource name is too long.");
    EXPECT_EQ(calls().size(), 3u); // -q, -c, -q: the long line is not run
}

} // namespace
