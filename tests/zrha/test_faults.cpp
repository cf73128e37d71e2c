// Fault injection: planned error codes and hooked commands, in this process
// and in programs run as separate processes, with counts shared by both.
#include "zrha_fixture.h"
#include "zrtest_fault.h"

namespace zrtest {
namespace {

std::string tool() { return std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool"; }

// Folds the answer and the value into one int, so that a single EXPECT_EQ checks both: code 7
// comes back as -1007, a successful read as the value itself. Use it only for tags that store an
// int.
int read_int(zrha_resource_t h, const char *tag)
{
    int v = -1;
    int rc = zrha_resource_get(h, tag, &v);
    return rc != 0 ? -1000 - rc : v;
}

TEST_F(StoreTest, PlannedCodesAfterSkippedCalls)
{
    // The last two numbers are the calls to fail and the calls to let through first: 2 and 1 give
    // pass, fail, fail, pass. The Failover_mode read in between uses up neither, as its key
    // differs.
    fault_add("zrha_resource_get", "Retry_count", ZRHA_ERR_INTERNAL, 2, 1);
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    EXPECT_EQ(read_int(h, "Retry_count"), 2);                        // skipped
    EXPECT_EQ(read_int(h, "Retry_count"), -1000 - ZRHA_ERR_INTERNAL); // planned
    EXPECT_EQ(read_int(h, "Failover_mode"), ZRHA_FOMODE_SOFT);       // another key
    EXPECT_EQ(read_int(h, "Retry_count"), -1000 - ZRHA_ERR_INTERNAL);
    EXPECT_EQ(read_int(h, "Retry_count"), 2); // the plan is spent
    zrha_resource_close(h);
}

TEST_F(StoreTest, RulesMatchByCallAndKey)
{
    // Without numbers a rule fails one matching call and skips none, which is why the second
    // Probe_timeout read below succeeds.
    fault_add("zrha_resource_get", "Probe_timeout", ZRHA_ERR_PROP);
    fault_add("zrha_resourcegroup_open", "*", ZRHA_ERR_TIMEOUT);
    fault_add("zrha_control", "GIVEOVER", ZRHA_ERR_NOTARGET);
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    zrha_extprop_value_t *v = nullptr;
    // For an extension property the rule's key is the property's name, not the tag Extension, so
    // Confdir_list passes.
    EXPECT_EQ(zrha_resource_get(h, "Extension", "Confdir_list", &v), 0);
    EXPECT_EQ(zrha_resource_get(h, "Extension", "Probe_timeout", &v), ZRHA_ERR_PROP);
    EXPECT_EQ(zrha_resource_get(h, "Extension", "Probe_timeout", &v), 0);
    zrha_resource_close(h);

    // Starts non-null, so that the null check below shows that the failed open itself cleared the
    // handle.
    zrha_resourcegroup_t g = reinterpret_cast<zrha_resourcegroup_t>(1);
    EXPECT_EQ(zrha_resourcegroup_open("rg1", &g), ZRHA_ERR_TIMEOUT);
    EXPECT_EQ(g, nullptr);
    must("resource set r1 --force -p Resource_state@" + hostname() + "=ONLINE"); // a restart is allowed only then
    EXPECT_EQ(zrha_control("CHECK_RESTART", "rg1", "r1"), 0);
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "r1"), ZRHA_ERR_NOTARGET);

    // A planned 0 answers success without reaching the store.
    fault_add("zrha_resource_setstatus", "r1", 0);
    EXPECT_EQ(zrha_resource_setstatus("r1", "rg1", ZRHA_RSTATUS_FAULTED, "never stored"), 0);
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    char *msg = nullptr;
    ASSERT_EQ(zrha_resource_get(h, "Status_msg", &msg), 0);
    EXPECT_STREQ(msg, "");
    zrha_resource_close(h);

    // Five failures are planned and none is used before the clear; one left over would turn the
    // next 0 into ZRHA_ERR_CLUSTER.
    fault_add("zrha_resource_setstatus", "r1", ZRHA_ERR_CLUSTER, 5);
    fault_clear();
    EXPECT_EQ(zrha_resource_setstatus("r1", "rg1", 0, "fine"), 0);
}

TEST_F(StoreTest, ProgramsShareThePlansCounts)
{
    fault_add("zrha_resource_get", "Retry_count", ZRHA_ERR_SEQID, 1, 1);
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    EXPECT_EQ(read_int(h, "Retry_count"), 2); // this process used the skip
    zrha_resource_close(h);
    // The skip is already used up here, so the program's first read meets the planned failure and
    // prints code 7.
    RunResult first = root->run({tool(), "get", "r1", "Retry_count"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "7 -1\n");
    RunResult second = root->run({tool(), "get", "r1", "Retry_count"});
    EXPECT_EQ(second.out, "0 2\n");
}

TEST_F(StoreTest, HookChangesTheStoreUnderAnOpenHandle)
{
    fault_hook("zrha_resource_get", "Retry_count", root->path() + "/usr/cluster/bin/zrctl resource set r1 -p Retry_count=9");
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    // The handle was opened before the hook's command ran, so the very read that sets the command
    // off is already refused.
    EXPECT_EQ(read_int(h, "Retry_count"), -1000 - ZRHA_ERR_SEQID);
    zrha_resource_close(h);
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    EXPECT_EQ(read_int(h, "Retry_count"), 9); // the hook ran once
    zrha_resource_close(h);
}

} // namespace
} // namespace zrtest
