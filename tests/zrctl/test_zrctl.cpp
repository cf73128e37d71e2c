// zrctl as an administrator meets it: help, bad input refused with one
// clear line and nothing changed, registration files with mistakes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "zrha_fixture.h"
#include "zrtest_util.h"

namespace zrtest {
namespace {

// The zrctl of the build tree, for tests that put the argument vector together themselves instead
// of handing one string to root->zrctl.
std::string zrctl_path() { return std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl"; }

// Whether a table has a row of exactly these cells.
bool has_row(const std::string &table, const std::vector<std::string> &cells)
{
    // Splits each line at white space, so column widths do not matter. A text of several words
    // becomes several cells: the message "Service is online." has to be given as three. The
    // comparison is exact, and a row with one cell more or less is no match.
    std::stringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream ls(line);
        std::vector<std::string> got;
        std::string w;
        while (ls >> w)
            got.push_back(w);
        if (got == cells)
            return true;
    }
    return false;
}

// Everything a person can see of the store.
std::string everything(const PrivateRoot &root)
{
    // Joins just the standard output of the three commands and leaves their exit status aside; two
    // results are meant to be compared with each other, not read.
    return root.zrctl("status").out + root.zrctl("group show rg1").out + root.zrctl("resource show r1").out;
}

// Each row is one bad command with its exit status and message. Status 2 goes to malformed command
// lines and values of the wrong type, 1 to unknown names, names already taken and properties that
// may not be set; a node id of 0 gives 1 as well.
TEST_F(StoreTest, BadInputIsRefusedWithOneLineAndChangesNothing)
{
    // Two rows put a valid Retry_count=3 in front of a bad setting. Were settings stored one by
    // one, the 3 would stay behind and the comparison with the earlier output would fail. A null
    // message stands for a text that is not compared word by word.
    struct Case {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"resource set nope -p Retry_count=1", 1, "no resource nope"},
        {"resource show nope", 1, "no resource nope"},
        {"resource delete nope", 1, "no resource nope"},
        {"group set nope -p Pathprefix=/x", 1, "no resource group nope"},
        {"resource set r1 -p Retry_count=3 -p Retry_count=abc", 2,
         "value \"abc\" of property Retry_count is not an integer"},
        {"resource set r1 -p Retry_count=3 -p Scalable=maybe", 2,
         "value \"maybe\" of property Scalable is not TRUE or FALSE"},
        {"resource set r1 -p Failover_mode=SOMETIMES", 2,
         "value \"SOMETIMES\" of property Failover_mode is not one of (NONE|HARD|SOFT)"},
        {"resource set r1 -x Probe_timeout=soon", 2, "value \"soon\" of property Probe_timeout is not an integer"},
        {"resource set r1 -x No_such=1", 1, "resource type TEST.web has no extension property No_such"},
        {"resource set r1 -p No_such=1", 1, "resource r1 has no property No_such"},
        {"resource set r1 -p Type=OTHER.type", 1, "property Type is kept by the cluster and cannot be set"},
        {"resource set r1 -p Resource_state@ghost=ONLINE", 1, "node ghost is not in the cluster"},
        {"resource set r1 -p Retry_count@nodeb=4", 1, "property Retry_count is not kept per node (drop @nodeb)"},
        {"group set rg1 -p Nodelist=nodeb,ghost", 1, "node ghost of Nodelist is not in the cluster"},
        {"group set rg1 -p Resource_list=r1", 1, "property Resource_list is kept by the cluster and cannot be set"},
        {"group create rg2 -p Maximum_primaries=many", 2,
         "value \"many\" of property Maximum_primaries is not an integer"},
        {"group create rg1", 1, "resource group rg1 exists already"},
        {"group create a;b", 1, "resource group name \"a;b\" is not valid (letters, digits, '_', '-', '.')"},
        {"group delete rg1", 1, "resource group rg1 still holds resources (r1)"},
        {"resource create r1 -g rg1 -t TEST.web", 1, "resource r1 exists already"},
        {"resource create r9 -g rg1 -t NO.type", 1, "no resource type NO.type"},
        {"resource create r9 -g nope -t TEST.web", 1, "no resource group nope"},
        {"resource create r9 -g rg1 -t TEST.web -x Probe_timeout=x", 2,
         "value \"x\" of property Probe_timeout is not an integer"},
        {"node add nodeb 7", 1, "node name nodeb or id 7 is taken"},
        {"node add nodec 0", 1, "node id \"0\" is not a positive number"},
        {"cluster create again", 1, nullptr}, // names the existing store's path
        {"type register /nonexistent/file", 1, "cannot read the registration file /nonexistent/file"},
        {"resource set r1 --bogus", 2, "unknown option or argument \"--bogus\""},
        {"resource set r1 -p", 2, "option -p needs a value"},
        {"resource set r1 -p Retry_count", 2, "option -p needs name=value, not \"Retry_count\""},
        {"resource create r9 -g rg1", 2, "resource create needs -g GROUP and -t TYPE"},
        {"group create rg2 -x Foo=1", 2, "resource groups have no extension properties (-x)"},
        {"frobnicate", 2, "unknown command \"frobnicate\" (zrctl --help lists them)"},
        {"status --now", 2,
         "usage: zrctl status [GROUP|RESOURCE] [-o table|json] [--watch [--interval SECONDS] [--count N]]"},
    };
    // Taken once, before the first case. Comparing after each command, and not just at the end,
    // ties a change to the command that made it.
    std::string before = everything(*root);
    for (const auto &c : cases) {
        RunResult res = root->zrctl(c.args);
        EXPECT_EQ(res.status, c.status) << c.args;
        EXPECT_TRUE(res.out.empty()) << c.args;
        if (c.message != nullptr)
            EXPECT_EQ(res.err, std::string("zrctl: ") + c.message + "\n") << c.args;
        else
            EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << c.args << ": " << res.err;
        EXPECT_EQ(everything(*root), before) << c.args;
    }
    // The snapshot is built around rg1 and r1, so the refused creations of rg2 are checked here by
    // asking for the group itself.
    RunResult res = root->zrctl("group show rg2");
    EXPECT_EQ(res.err, "zrctl: no resource group rg2\n");
}

// A plain TEST, not one on the StoreTest fixture, because the root has to be without a store. It
// therefore sets up the environment and runs the program itself.
TEST(ZrctlNoStore, EveryCommandSaysThereIsNoStore)
{
    zrtest::TempDir tmp("zrn");
    // The child started by popen inherits ZR_ROOT and so looks for its store in the empty
    // temporary directory.
    setenv("ZR_ROOT", tmp.path().c_str(), 1);
    std::string want = "zrctl: no cluster store at " + tmp.path() +
                       "/var/cluster/zr/cluster.db (zrctl cluster create makes one)\n";
    for (const char *args : {"status", "node add n1 1", "group create rg", "resource show r"}) {
        std::vector<std::string> argv = {zrctl_path()};
        std::stringstream in(args);
        std::string w;
        while (in >> w)
            argv.push_back(w);
        std::string cmd;
        for (const auto &a : argv)
            cmd += a + " ";
        // popen gives the test just the child's standard output, while the messages go to stderr;
        // without this redirection the buffer would stay empty.
        cmd += "2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = "";
        // Reads at most 511 bytes, which leaves room in the 512 for the terminating zero written
        // next. A longer message would be cut and the comparison would fail.
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        buf[n] = '\0';
        // pclose waits for the child and returns its wait status, from which WEXITSTATUS takes the
        // exit code.
        int st = pclose(p);
        EXPECT_EQ(WEXITSTATUS(st), 1) << args;
        EXPECT_EQ(std::string(buf), want) << args;
    }
    // A nonzero result of access means that the path is absent: a failing command, "node add" and
    // "group create" included, must not leave the start of a store behind.
    EXPECT_NE(access((tmp.path() + "/var").c_str(), F_OK), 0) << "nothing is made";
    // The variable belongs to the whole test process. Left set, it would point later tests at a
    // directory that is gone.
    unsetenv("ZR_ROOT");
}

TEST_F(StoreTest, HelpSaysWhatEachCommandDoes)
{
    RunResult all = root->zrctl("--help");
    EXPECT_EQ(all.status, 0);
    for (const char *cmd : {"cluster create", "node add", "type register", "group create", "resource create", "status"})
        EXPECT_NE(all.out.find(cmd), std::string::npos) << cmd;
    for (const char *cmd : {"cluster", "node", "type", "group", "resource", "status"}) {
        RunResult one = root->zrctl(std::string(cmd) + " --help");
        EXPECT_EQ(one.status, 0) << cmd;
        // rfind with position 0 can match at the start of the text alone, so this asks whether the
        // help begins with the usage line and not whether it contains it.
        EXPECT_EQ(one.out.rfind(std::string("usage: zrctl ") + cmd, 0), 0u) << one.out;
    }
}

TEST_F(StoreTest, RegistrationMistakesNameTheirLine)
{
    struct Case {
        const char *text;
        const char *why;
    } cases[] = {
        {"rt A string x\n", "line 0: no type line"},
        {"type T.a\nfoo A int\n", "line 2: unknown keyword \"foo\""},
        {"type T.a\n\n# c\nresource A number 1\n", "line 4: unknown property type \"number\""},
        {"type T.a\nextension A int many\n", "line 2: value \"many\" of property A is not an integer"},
        {"type T.a\nextension A enum(X|Y) Z\n", "line 2: value \"Z\" of property A is not one of (X|Y)"},
        {"type T.a\nresource A int\nresource A int\n", "line 3: property A declared twice"},
        {"type T.a\ntype T.b\n", "line 2: a second type line"},
    };
    for (const auto &c : cases) {
        std::string file = root->path() + "/bad.reg";
        // Opening the stream truncates the file, so nothing of the case before remains, and its
        // destruction at the end of the statement closes the file before zrctl reads it.
        std::ofstream(file) << c.text;
        RunResult res = root->run({zrctl_path(), "type", "register", file});
        EXPECT_EQ(res.status, 1) << c.text;
        EXPECT_EQ(res.err, "zrctl: " + file + ": " + c.why + "\n") << c.text;
    }
    // The file itself is in order here; it is refused because its type TEST.web is registered
    // already.
    RunResult res = root->run({zrctl_path(), "type", "register", root->path() + "/test.reg"});
    EXPECT_EQ(res.err, "zrctl: resource type TEST.web is registered already\n");
}

// Sets values in three ways, by zrctl, by zrctl with --force for state, and by the library, then
// looks for them in both displays. The state goes to nodeb and the status to this host, so that a
// mix-up of the two nodes would show.
TEST_F(StoreTest, ShowAndStatusPrintWhatWasSet)
{
    std::string self = hostname();
    must("resource set r1 -p Retry_count=4 -x Mode=FAST");
    must("resource set r1 --force -p Resource_state@nodeb=ONLINE");
    must("group set rg1 --force -p RG_state@nodeb=ONLINE");
    // Called in the test process, not through zrctl. It names no node; the status ends up with the
    // node the test runs on, as Status@ and Status_msg@ of self show below.
    ASSERT_EQ(zrha_resource_setstatus("r1", "rg1", ZRHA_RSTATUS_OK, "Service is online."), 0);
    RunResult show = root->zrctl("resource show r1");
    EXPECT_EQ(show.status, 0);
    // Also covers values not set in this test: a property without a value is shown as (unset), and
    // a list is joined with commas.
    for (const std::string &line : std::vector<std::string>{"  -p Type=TEST.web\n", "  -p Retry_count=4\n", "  -x Mode=FAST\n",
                                   "  -p Resource_state@nodeb=ONLINE\n", "  -p Status@" + self + "=OK\n",
                                   "  -p Status_msg@" + self + "=Service is online.\n",
                                   "  -p Network_resources_used=(unset)\n", "  -x Confdir_list=/a,/b\n"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << show.out;
    RunResult status = root->zrctl("status");
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("Cluster zrt\n"), std::string::npos) << status.out;
    EXPECT_TRUE(has_row(status.out, {"rg1", "nodeb", "ONLINE"})) << status.out;
    EXPECT_TRUE(has_row(status.out, {"rg1", self, "OFFLINE"})) << status.out;
    // The cells are resource, group, node, state and status. On nodeb the state was forced to
    // ONLINE, but no status was set there, so the last cell stays OFFLINE.
    EXPECT_TRUE(has_row(status.out, {"r1", "rg1", "nodeb", "ONLINE", "OFFLINE"})) << status.out;
    EXPECT_TRUE(has_row(status.out, {"r1", "rg1", self, "OFFLINE", "OK", "Service", "is", "online."})) << status.out;
    // Online on nodeb: not deleted until it is offline there.
    RunResult refused = root->zrctl("resource delete r1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zrctl: resource r1 is ONLINE on node nodeb: take it offline first\n");
    EXPECT_EQ(root->zrctl("resource show r1").status, 0);
    // The order is needed: r1 has to be offline before it can be deleted, and rg1 has to be empty
    // before the group can go.
    must("resource set r1 --force -p Resource_state@nodeb=OFFLINE");
    must("resource delete r1");
    must("group delete rg1");
    EXPECT_EQ(root->zrctl("group show rg1").status, 1);
}

} // namespace
} // namespace zrtest
