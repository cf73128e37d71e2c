// zrctl's refusals that say what to do: the other option for a property of
// the other kind, a near name for a mistyped property or object, a value of
// the wrong type as a usage error that names the property and its type,
// and per-node state set by hand only with --force, then logged.
#include <syslog.h>

#include "zrha_fixture.h"

namespace zrtest {
namespace {

// Runs commands that are each refused and compares the whole of stderr, so a hint that is missing,
// changed or added where none belongs fails the test. The store must look the same afterwards.
TEST_F(StoreTest, RefusalsSayWhatToDo)
{
    // A property given with the wrong option is answered with the right one, and this comes before
    // any search for a near name. Near names cover a dropped letter (Probe_timout), swapped
    // letters (gr1 for rg1), an extra one (rr1) and a different case (retry_count). Status 2 is
    // left to values of the wrong type; a forced state still has to be one of the listed names.
    struct Case {
        const char *args;
        int status;
        const char *message;
    } cases[] = {
        {"resource set r1 -p Probe_timeout=3", 1,
         "resource r1 has no property Probe_timeout (Probe_timeout is an extension property of type TEST.web: "
         "use -x Probe_timeout=...)"},
        {"resource create r9 -g rg1 -t TEST.web -p Confdir_list=/x", 1,
         "resource r9 has no property Confdir_list (Confdir_list is an extension property of type TEST.web: "
         "use -x Confdir_list=...)"},
        {"resource set r1 -x Retry_count=3", 1,
         "resource type TEST.web has no extension property Retry_count (Retry_count is a system property: use "
         "-p Retry_count=...)"},
        {"resource set r1 -x Probe_timout=3", 1,
         "resource type TEST.web has no extension property Probe_timout (did you mean Probe_timeout?)"},
        {"resource set r1 -p retry_count=3", 1, "resource r1 has no property retry_count (did you mean Retry_count?)"},
        {"group set rg1 -p Nodlist=x", 1, "resource group rg1 has no property Nodlist (did you mean Nodelist?)"},
        {"resource show rr1", 1, "no resource rr1 (did you mean r1?)"},
        {"group show gr1", 1, "no resource group gr1 (did you mean rg1?)"},
        {"resource show r2", 1, "no resource r2"}, // one of a series, not a typo
        {"type show TEST.wbe", 1, "no resource type TEST.wbe (did you mean TEST.web?)"},
        {"resource create r9 -g rg1 -t TEST.wbe", 1, "no resource type TEST.wbe (did you mean TEST.web?)"},
        {"resource set r1 -x Probe_timeout=abc", 2, "value \"abc\" of property Probe_timeout is not an integer"},
        {"resource set r1 -x Secure=perhaps", 2, "value \"perhaps\" of property Secure is not TRUE or FALSE"},
        {"resource set r1 -x Mode=QUICK", 2, "value \"QUICK\" of property Mode is not one of (FAST|SLOW)"},
        {"resource set r1 -p Resource_state@nodeb=ONLINE", 1,
         "Resource_state is state that the cluster keeps: set by hand it makes status say what is not (add "
         "--force to set it anyway)"},
        {"resource set r1 -p Status=FAULTED", 1,
         "Status is state that the cluster keeps: set by hand it makes status say what is not (add --force to "
         "set it anyway)"},
        {"group set rg1 -p RG_state@nodeb=ONLINE", 1,
         "RG_state is state that the cluster keeps: set by hand it makes status say what is not (add --force to "
         "set it anyway)"},
        {"resource set r1 --force -p Resource_state@nodeb=UP", 2,
         "value \"UP\" of property Resource_state is not one of (ONLINE|OFFLINE|START_FAILED|STOP_FAILED|"
         "MONITOR_FAILED|ONLINE_NOT_MONITORED|STARTING|STOPPING)"},
    };
    // Compared once after the loop, unlike the messages: a difference says that some command
    // changed r1 or rg1, not which one.
    std::string before = root->zrctl("resource show r1").out + root->zrctl("group show rg1").out;
    for (const auto &c : cases) {
        RunResult res = root->zrctl(c.args);
        EXPECT_EQ(res.status, c.status) << c.args;
        EXPECT_EQ(res.err, std::string("zrctl: ") + c.message + "\n") << c.args;
        EXPECT_EQ(res.out, "") << c.args;
    }
    EXPECT_EQ(root->zrctl("resource show r1").out + root->zrctl("group show rg1").out, before);
    // r9 is not part of the snapshot, so the refused creations are checked on their own.
    EXPECT_EQ(root->zrctl("resource show r9").status, 1);
}

TEST_F(StoreTest, StateSetByHandWithForceIsLogged)
{
    // Drops what was logged while the fixture was set up, so that the count below starts from
    // zero.
    root->syslog_clear();
    must("resource set r1 --force -p Resource_state@nodeb=ONLINE");
    // Here --force stands after the setting and above before it; both places must work.
    must("group set rg1 -p RG_state@nodeb=ONLINE --force");
    // Keeps the warnings that zrctl itself logged; records of other programs or priorities do not
    // disturb the count or the order.
    std::vector<std::string> warnings;
    for (const auto &r : root->syslog())
        if (r.ident == "zrctl" && r.priority == LOG_WARNING)
            warnings.push_back(r.message);
    // EXPECT reports any number other than two. The ASSERT after it ends the test when there are
    // fewer, because the two elements are then indexed.
    EXPECT_EQ(warnings.size(), 2u);
    ASSERT_GE(warnings.size(), 2u);
    // The message names the user who forced the state, so the expected text is built from the uid
    // of the test, which zrctl runs under too.
    std::string uid = std::to_string(getuid());
    EXPECT_EQ(warnings[0], "Resource_state of resource r1 on node nodeb set by hand to \"ONLINE\" (--force, uid " +
                               uid + ")");
    EXPECT_EQ(warnings[1], "RG_state of resource group rg1 on node nodeb set by hand to \"ONLINE\" (--force, uid " +
                               uid + ")");
    // The warning comes in addition to the change and does not replace it: the forced state is
    // stored.
    EXPECT_NE(root->zrctl("resource show r1").out.find("  -p Resource_state@nodeb=ONLINE\n"), std::string::npos);
}

} // namespace
} // namespace zrtest
