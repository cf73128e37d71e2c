// Restart through the methods under the real hatimerun, with real method
// scripts in a temporary RT_basedir: lines run, exit statuses, the length
// limit, quoting of names.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_fault.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace {

using zrtest::read_file;

// The stream is closed at the end of its statement, before the script can be started; a file still
// open for writing may be refused by exec.
void write_script(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// A private root: ROOT/usr/cluster/bin/hatimerun is the built runner, the
// type T1 logs at debug level 9, the methods live in ROOT/opt/base.
class Root
{
  public:
    // Builds the tree first, then points ZR_ROOT at it, and loads the level of T1 last because its
    // file is looked up under the root.
    Root()
    {
        for (const char *d : {"/usr/cluster/bin", "/opt/base", "/var/cluster/rgm/rt/T1"})
            zrtest::make_dirs(path_ + d);
        // The link puts the built runner at the path that the command lines name.
        symlink(ZR_BUILD_DIR "/src/platform/hatimerun/hatimerun",
                (path_ + "/usr/cluster/bin/hatimerun").c_str());
        std::ofstream(path_ + "/var/cluster/rgm/rt/T1/loglevel") << "9\n";
        // Copied into old_root_ because setenv may invalidate what getenv returned. had_root_
        // keeps an unset variable apart from an empty one.
        const char *old = getenv("ZR_ROOT");
        had_root_ = old != nullptr;
        if (had_root_)
            old_root_ = old;
        setenv("ZR_ROOT", path_.c_str(), 1);
        zrds_syslog_set_debug_level("T1");
    }
    // This body runs before the members are destroyed, so ZR_ROOT no longer names the tree when
    // tmp_ goes.
    ~Root()
    {
        if (had_root_)
            setenv("ZR_ROOT", old_root_.c_str(), 1);
        else
            unsetenv("ZR_ROOT");
        zrds_syslog_set_debug_level(nullptr);
    }
    const std::string &path() const { return path_; }
    std::string basedir() const { return path_ + "/opt/base"; }
    std::string calls() const { return path_ + "/calls"; }

  private:
    // Declared before path_, which is initialised from it.
    zrtest::TempDir tmp_{"pmr"};
    std::string path_ = tmp_.path();
    std::string old_root_;
    bool had_root_ = false;
};

// A property table with what the restart reads.
struct Table {
    // The braces zero each structure, so fields the constructor leaves out are 0 or null.
    zrds_sysdef_prop_t sysdef{};
    zrds_r_info_t r_info{};
    zrds_rt_info_t rt_info{};
    zrds_ptable_t pt{};
    std::string basedir;
    std::string r_name = "rs1";
    // The table points into this object's own members and strings, so a Table must not be copied:
    // the copy would still point at the first one.
    Table(const std::string &base, int stop_timeout = 300, int start_timeout = 300) : basedir(base)
    {
        sysdef.stop_timeout = stop_timeout;
        sysdef.start_timeout = start_timeout;
        sysdef.failover_mode = ZRHA_FOMODE_HARD;
        r_info.sysdef = &sysdef;
        // data() gives the writable pointer the field wants, into the member and not into the
        // argument, which may be a temporary.
        rt_info.rt_basedir = basedir.data();
        // Both method names have nine characters, so with equal timeouts the STOP and START lines
        // are equally long. The length test needs that: a longer START line would be refused where
        // STOP still fits.
        rt_info.stop_method = const_cast<char *>("stop_prog");
        rt_info.start_method = const_cast<char *>("startprog");
        pt.r_info = &r_info;
        pt.rt_info = &rt_info;
        pt.r_name = r_name.c_str();
        pt.rt_name = "T1";
        pt.rg_name = "rg1";
    }
    // Assigning may move the string's buffer, so the pointer in pt has to be set again.
    void set_r_name(const std::string &n)
    {
        r_name = n;
        pt.r_name = r_name.c_str();
    }
};

// Each script appends its name and its arguments, one [word] each, to calls.
std::string recorder(const std::string &calls, const std::string &name, const std::string &then)
{
    // "for a" without a list walks the script's arguments: called with -R rs1, the script named
    // stop writes "stop [-R] [rs1]". The brackets show where each argument ends. The part in then
    // comes last, so a method that fails or overruns has already left its record.
    return "printf '" + name + "' >> " + calls + "; for a; do printf ' [%s]' \"$a\" >> " + calls +
           "; done; echo >> " + calls + "\n" + then;
}

std::vector<std::string> lines() { return zrtest::syslog_lines(zrtest::syslog_records()); }

TEST(PmfRestart, MethodsUnderTheRunner)
{
    struct Case {
        const char *name;
        std::string stop_then;  // what the STOP script does after recording
        std::string start_then; // what the START script does after recording
        // Becomes the runner's -t for STOP; START keeps the 300 of the Table constructor.
        int stop_timeout;
        int result;
        bool start_runs;
        const char *failure; // the LOG_ERR line, or "" on success
    };
    // The number in a failure line is the exit status of the method's command line: 2 and 5 come
    // from the scripts, 99 appears when STOP overruns its limit. In the signal case the fourth
    // field of /proc/PID/stat is a parent's process id, so the script goes from its own parent,
    // the runner, to the shell above it.
    const std::vector<Case> cases = {
        {"both exit 0", "exit 0", "exit 0", 300, 0, true, ""},
        {"STOP exits 2: no START", "exit 2", "exit 0", 300, -1, false,
         "3||Stop method failed. Error: 2."},
        {"START exits 5", "exit 0", "exit 5", 300, -1, true, "3||Start method failed. Error: 5."},
        // The START script kills the shell that runs its line: the wait
        // status is non-zero while its exit-status bits are 0.
        {"START's shell ended by a signal", "exit 0",
         "read -r _ _ _ shell _ < /proc/$PPID/stat; kill -KILL $shell; exit 0", 300, -1, true,
         "3||Start method failed. Error: 0."},
        {"STOP overruns STOP_TIMEOUT", "sleep 30", "exit 0", 1, -1, false,
         "3||Stop method failed. Error: 99."},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new root for each case, so that the record starts empty.
        Root root;
        write_script(root.basedir() + "/stop_prog", recorder(root.calls(), "stop", tc.stop_then));
        write_script(root.basedir() + "/startprog", recorder(root.calls(), "start", tc.start_then));
        Table t(root.basedir(), tc.stop_timeout);
        // Placed after the root and the table are built, so that the comparison sees the restart's
        // lines and no others.
        zrtest::syslog_clear();

        EXPECT_EQ(zrds_svc_restart(&t.pt), tc.result);

        std::string runner = root.path() + "/usr/cluster/bin/hatimerun";
        // The order is runner, limit, method path, then resource, type and group; the same line is
        // both run and logged.
        std::string stop_line = runner + " -t " + std::to_string(tc.stop_timeout) + " " +
                                root.basedir() + "/stop_prog -R rs1 -T T1 -G rg1";
        std::string start_line =
            runner + " -t 300 " + root.basedir() + "/startprog -R rs1 -T T1 -G rg1";
        std::vector<std::string> want = {"7||Restarting resource <rs1>\n",
                                         "7||Calling stop method: " + stop_line + "\n"};
        std::string calls = "stop [-R] [rs1] [-T] [T1] [-G] [rg1]\n";
        // Log and record grow together: when STOP fails, neither may mention START.
        if (tc.start_runs) {
            want.push_back("7||Calling start method: " + start_line + "\n");
            calls += "start [-R] [rs1] [-T] [T1] [-G] [rg1]\n";
        }
        // The last line tells the outcome: a failing method's error takes the place of the success
        // line.
        if (tc.result == 0)
            want.push_back("7||Successfully restarted resource <rs1>\n");
        else
            want.push_back(tc.failure);
        EXPECT_EQ(lines(), want);
        EXPECT_EQ(read_file(root.calls()), calls);
    }
}

TEST(PmfRestart, DocumentedLineWithoutRoot)
{
    // With the real root the line is exactly the documented one; no runner
    // is installed on this machine's /usr/cluster, so the shell answers 127.
    Root root; // for the debug level
    // Undone by the destructor of root, which puts back the value found before the test.
    unsetenv("ZR_ROOT");
    Table t("/opt/base");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_svc_restart(&t.pt), -1);
    std::vector<std::string> got = lines();
    // got[0] announces the restart and got[1] is the STOP line; the assertion keeps the index
    // within the vector.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "7||Calling stop method: /usr/cluster/bin/hatimerun -t 300 "
                      "/opt/base/stop_prog -R rs1 -T T1 -G rg1\n");
}

TEST(PmfRestart, NamesWithShellSyntaxAreOneWord)
{
    Root root;
    write_script(root.basedir() + "/stop_prog", recorder(root.calls(), "stop", "exit 0"));
    write_script(root.basedir() + "/startprog", recorder(root.calls(), "start", "exit 0"));
    Table t(root.basedir());
    std::string marker = root.path() + "/pwned";
    // A space, a semicolon, a single quote and a command substitution: seen bare by the shell,
    // they would split the word, end the command or run something.
    t.set_r_name("rs 1;touch " + marker + ";'$(x)");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_svc_restart(&t.pt), 0);
    // Single quotes keep everything literal except a single quote, so that one is written by
    // closing the quotes, adding an escaped quote and opening them again.
    std::string quoted = "'rs 1;touch " + marker + ";'\\''$(x)'";
    EXPECT_EQ(lines()[1], "7||Calling stop method: " + root.path() +
                              "/usr/cluster/bin/hatimerun -t 300 " + root.basedir() +
                              "/stop_prog -R " + quoted + " -T T1 -G rg1\n");
    // Both methods receive the name unchanged as one argument, so the quoting holds through the
    // shell and the runner.
    EXPECT_EQ(read_file(root.calls()), "stop [-R] [rs 1;touch " + marker +
                                           ";'$(x)] [-T] [T1] [-G] [rg1]\n"
                                           "start [-R] [rs 1;touch " +
                                           marker + ";'$(x)] [-T] [T1] [-G] [rg1]\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(PmfRestart, LineOf1023CharactersRunsAnd1024IsRefused)
{
    for (size_t length : {size_t{1023}, size_t{1024}}) {
        SCOPED_TRACE(length);
        Root root;
        write_script(root.basedir() + "/stop_prog", recorder(root.calls(), "stop", "exit 0"));
        write_script(root.basedir() + "/startprog", "exit 0");
        Table t(root.basedir());
        // The STOP line with an empty name, hence the two spaces after -R. Its length varies with
        // the root's path, so the name has to fill the rest.
        std::string fixed = root.path() + "/usr/cluster/bin/hatimerun -t 300 " + root.basedir() +
                            "/stop_prog -R  -T T1 -G rg1";
        ASSERT_LT(fixed.size(), length);
        // The letter r needs no quoting, so each one adds exactly one character to the line.
        t.set_r_name(std::string(length - fixed.size(), 'r'));
        zrtest::syslog_clear();
        int rc = zrds_svc_restart(&t.pt);
        std::vector<std::string> got = lines();
        ASSERT_GE(got.size(), 2u);
        if (length == 1023) {
            EXPECT_EQ(rc, 0);
            // The logged text is the prefix, the 1023 characters of the line and a newline:
            // nothing was cut.
            EXPECT_EQ(got[1].size(), std::string("7||Calling stop method: \n").size() + 1023);
            EXPECT_EQ(read_file(root.calls()).rfind("stop [-R] [rrr", 0), 0u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(got[1], "3||Resource group name or resource name is too long.");
            // The refusal ends the restart before STOP runs, so no line follows it and the record,
            // which was never created, reads as empty.
            EXPECT_EQ(got.size(), 2u);
            EXPECT_EQ(read_file(root.calls()), "");
        }
    }
}

TEST(PmfRestart, NullTable)
{
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_svc_restart(nullptr), -1);
    // The table is checked before the restart is announced, so the error is the one line logged.
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "3||INTERNAL ERROR: Cannot restart service: NULL property table passed."});
}

// The cluster's requests, against a resource rs in group rg of a private
// root's store; its answers steered by fault rules on zrha_control.
class PmfRequests : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string type = root_.rooted("/zt.req");
        std::ofstream(type) << "type ZT.req\n"
                               "resource Failover_mode enum(NONE|HARD|SOFT) SOFT\n";
        // Registered before the resource is created from it; the group likewise has to exist
        // before the resource is put into it.
        root_.register_type(type);
        ASSERT_EQ(root_.zrctl("group create rg -p Nodelist=" + zrtest::hostname()).status, 0);
        ASSERT_EQ(root_.zrctl("resource create rs -g rg -t ZT.req").status, 0);
        table_.pt.r_name = "rs";
        table_.pt.rg_name = "rg";
        table_.pt.rt_name = "ZT.req";
        zrtest::syslog_clear();
    }

    zrtest::PrivateRoot root_;
    // Keeps failover mode HARD from its constructor although the type's default is SOFT: the
    // library goes by the mode in the table.
    Table table_{"/opt/base"};
};

TEST_F(PmfRequests, Failover)
{
    // Built with zrds_error_string, so the test pins which error is reported and not its wording.
    const std::string norgm =
        std::string("3||Failover attempt failed: ") + zrds_error_string(ZRHA_ERR_NORGM) + ".";
    struct Case {
        const char *name;
        int mode;
        const char *rg; // group name in the table
        const char *r;  // resource name in the table
        bool accept;    // the cluster accepts GIVEOVER
        int result;
        std::vector<std::string> log;
    };
    // The two cases with a null name would have their request accepted, so their -1 comes from the
    // library's own check.
    const std::vector<Case> cases = {
        {"accepted", ZRHA_FOMODE_HARD, "rg", "rs", true, 0, {"3||Issuing failover request."}},
        {"soft mode accepted",
         ZRHA_FOMODE_SOFT,
         "rg",
         "rs",
         true,
         0,
         {"3||Issuing failover request."}},
        {"no resource group manager",
         ZRHA_FOMODE_HARD,
         "rg",
         "rs",
         false,
         -1,
         {"3||Issuing failover request.", norgm}},
        {"unknown group",
         ZRHA_FOMODE_HARD,
         "nosuchrg",
         "rs",
         false,
         -1,
         {"3||Issuing failover request.",
          std::string("3||Failover attempt failed: ") + zrds_error_string(ZRHA_ERR_RG) + "."}},
        {"no group name",
         ZRHA_FOMODE_HARD,
         nullptr,
         "rs",
         true,
         -1,
         {"3||Issuing failover request.",
          "3||INTERNAL ERROR: Unable to failover the service: resource group name is NULL ."}},
        {"no resource name",
         ZRHA_FOMODE_HARD,
         "rg",
         nullptr,
         true,
         -1,
         {"3||Issuing failover request.",
          "3||INTERNAL ERROR: Unable to failover the service: resource name is NULL ."}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The null-name cases leave their rule unused, and it would otherwise answer a later
        // request.
        zrtest::fault_clear();
        // The rule lets a GIVEOVER succeed. Without it the request gets the cluster's own answer:
        // ZRHA_ERR_RG for the unknown group, ZRHA_ERR_NORGM for the known one.
        if (tc.accept)
            zrtest::fault_add("zrha_control", "GIVEOVER", 0);
        // Mode and both names are set in every round, because the table is shared and would keep
        // the values of the case before.
        table_.sysdef.failover_mode = tc.mode;
        table_.pt.rg_name = tc.rg;
        table_.pt.r_name = tc.r;
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_zrha_failover(&table_.pt), tc.result);
        EXPECT_EQ(lines(), tc.log);
    }
}

TEST_F(PmfRequests, FailoverModeNoneAsksNothing)
{
    // The cluster would accept one GIVEOVER: the refusal must not use it up.
    zrtest::fault_add("zrha_control", "GIVEOVER", 0);
    table_.sysdef.failover_mode = ZRHA_FOMODE_NONE;
    EXPECT_EQ(zrds_zrha_failover(&table_.pt), -1);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"3||Issuing failover request.",
                                        "6||Can't perform failover: Failover mode set to NONE."}));
    // With the mode back at HARD the request needs the rule to succeed; that it does shows the
    // refused attempt never reached zrha_control.
    table_.sysdef.failover_mode = ZRHA_FOMODE_HARD;
    EXPECT_EQ(zrds_zrha_failover(&table_.pt), 0);
}

TEST_F(PmfRequests, FailoverWithNullTableStillAnnouncesTheRequest)
{
    // The announcement comes before the check of the table, so even this call logs two lines.
    EXPECT_EQ(zrds_zrha_failover(nullptr), -1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "3||Issuing failover request.",
                           "3||INTERNAL ERROR: NULL property table passed to zrha-api failover."}));
}

TEST_F(PmfRequests, Restart)
{
    const std::string norgm =
        std::string("3||Failed to restart the service: ") + zrds_error_string(ZRHA_ERR_NORGM) + ".";
    struct Case {
        const char *name;
        // false passes a null pointer in place of the table.
        bool table;
        const char *rg;
        const char *r;
        bool accept;
        int result;
        std::vector<std::string> log;
    };
    // Unlike failover, a restart checks table and names before it announces anything, so those
    // failures log the error alone. The announcement has priority 6 here, not 3.
    const std::vector<Case> cases = {
        {"accepted", true, "rg", "rs", true, 0, {"6||Issuing a restart request."}},
        {"no resource group manager",
         true,
         "rg",
         "rs",
         false,
         -1,
         {"6||Issuing a restart request.", norgm}},
        {"no table",
         false,
         "rg",
         "rs",
         true,
         -1,
         {"3||INTERNAL ERROR: NULL property table passed to zrha-api restart."}},
        {"no group name",
         true,
         nullptr,
         "rs",
         true,
         -1,
         {"3||INTERNAL ERROR: Unable to restart the service: resource group name is NULL ."}},
        {"no resource name",
         true,
         "rg",
         nullptr,
         true,
         -1,
         {"3||INTERNAL ERROR: Unable to restart the service: resource name is NULL ."}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        zrtest::fault_clear();
        if (tc.accept)
            zrtest::fault_add("zrha_control", "RESTART", 0);
        table_.pt.rg_name = tc.rg;
        table_.pt.r_name = tc.r;
        zrtest::syslog_clear();
        // The failover mode plays no part in these cases; it stays as the Table constructor set
        // it.
        EXPECT_EQ(zrds_zrha_restart(tc.table ? &table_.pt : nullptr), tc.result);
        EXPECT_EQ(lines(), tc.log);
    }
}

} // namespace
