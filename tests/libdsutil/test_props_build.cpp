// A whole property table from a method command line against a real store:
// overrides by opcode, the create table, retries on a changed configuration.
#include "test_props_store.h"

using props_test::err_text;
using props_test::list_text;
using props_test::messages;

namespace {

// Builds property tables from command lines and checks the fields of the table together with the
// exact syslog text. The fixture creates the group web-rg on this node and nodeb, with one
// resource, web, that has a single port and a single configuration directory. Each test puts words
// together with line(), runs build(), then reads table and messages(). Faults and hooks are armed
// before the build, so that a chosen read fails or the configuration changes in the middle of it.
class PropsBuild : public props_test::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        must("group create web-rg -p Nodelist=" + me() + ",nodeb");
        must("resource create web -g web-rg -t ORNX.cvn -p Port_list=80/tcp -x Confdir_list=/a");
        // Drops what the set-up commands logged, because the tests compare the whole list of
        // errors.
        zrtest::syslog_clear();
    }
    // The syslog ident expected on messages of a build for web: type, group, resource and method
    // name, in that order.
    std::string tag() const { return "ZR[ORNX.cvn,web-rg,web,cvn_validate]"; }
};

TEST_F(PropsBuild, OverridesApplyOnlyWithAnOpcodeAndTheLastOneWins)
{
    // Retry_count is given in two spellings on purpose: the 7 can win over the 5 only if names are
    // matched without regard to case.
    const std::vector<std::string> overrides = {"-r", "Retry_count=5", "-r", "retry_count=7", "-x", "Probe_timeout=30",
                                                "-x", "Probe_timeout=40", "-g", "Pathprefix=/p"};
    // With no opcode the stored values 2 and 30 and the empty path stay. With one, the later of
    // each pair applies: 7 rather than 5, and 40 rather than 30.
    struct Case {
        const char *opcode; // nullptr: none
        int retry_count, probe_timeout;
        const char *pathprefix;
    };
    const Case cases[] = {
        {nullptr, 2, 30, ""},
        {"-u", 7, 40, "/p"},
        {"-g", 7, 40, "/p"}, // -g itself carries the group override
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode != nullptr ? c.opcode : "none");
        std::vector<std::string> more = overrides;
        // The -g row adds nothing here, because the list already ends with a -g option.
        if (c.opcode != nullptr && std::string(c.opcode) == "-u")
            more.insert(more.begin(), "-u");
        // Cuts the last two words, "-g" and "Pathprefix=/p", so ten words become eight and none of
        // them selects an opcode.
        if (c.opcode == nullptr)
            more.resize(more.size() - 2); // a -g would set an opcode
        ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg", more)), 0);
        EXPECT_EQ(table->r_info->sysdef->retry_count, c.retry_count);
        EXPECT_EQ(table->r_info->extprop->probe_timeout, c.probe_timeout);
        EXPECT_STREQ(table->rg_info->pathprefix, c.pathprefix);
        // No row overrides the port list, so the stored one must come through unchanged beside the
        // overridden properties.
        EXPECT_EQ(list_text(table->r_info->sysdef->port_list), "[80/tcp]");
    }
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

TEST_F(PropsBuild, CreateTableHoldsOnlyOverridesAndTheGroupsResourceList)
{
    // Turns on debug output for the type; the table dump further down is looked for among the
    // LOG_DEBUG messages.
    level_file("ORNX.cvn", 1);
    // The resource newr does not exist in the store. With -c the build must succeed all the same,
    // taking the resource's values from the command line alone.
    ASSERT_EQ(build(line("newr", "ORNX.cvn", "web-rg",
                         {"-c", "-r", "Retry_count=3", "-x", "Confdir_list=/x,/y", "-g", "Resource_list=fake"})),
              0);
    EXPECT_EQ(table->method_opcode, ZRDS_OP_CREATE_R);
    const zrds_sysdef_prop_t *s = table->r_info->sysdef;
    EXPECT_EQ(s->retry_count, 3);
    // A property missing from the command line stays zero or null in a create table; the type's
    // own default is not filled in.
    EXPECT_EQ(s->thorough_probe_interval, 0);
    EXPECT_EQ(s->port_list, nullptr);
    EXPECT_EQ(s->port_entries, nullptr);
    EXPECT_EQ(list_text(table->r_info->extprop->confdir_list), "[/x|/y]");
    // Zero here, not PROP_UNSET: that marker is for a read that found the property undefined, and
    // a create table does not read it.
    EXPECT_EQ(table->r_info->extprop->monitor_retry_count, 0);
    EXPECT_EQ(table->r_info->extprop->probe_timeout, 0);
    EXPECT_EQ(table->rg_info->nodelist, nullptr);
    // The list comes from the cluster and replaces the "fake" given with -g. It lacks newr, which
    // has not been created yet.
    EXPECT_EQ(list_text(table->rg_info->resource_list), "[web]");
    EXPECT_STREQ(table->rt_info->svc_name, "cvn");

    // Drops the messages of the build, so that the lines found below can come only from the dump.
    zrtest::syslog_clear();
    zrds_print_ptable(1, table);
    auto dump = messages(LOG_DEBUG);
    for (const char *l : {"Method_Opcode: Create_R\n", "Port_list: NULL\n", "ConfDirList: /x,/y\n",
                          "ZRDS_EXTPROP_MONITOR_RETRY_COUNT: 0\n", "ZRDS_EXTPROP_MONITOR_RETRY_INTERVAL: 0\n",
                          "Probe_Timeout: 0\n", "Retry_count: 3\n"})
        EXPECT_NE(std::find(dump.begin(), dump.end(), l), dump.end()) << l;
}

TEST_F(PropsBuild, CreateReadsTheResourceListAfterTheOverrides)
{
    // A malformed override ends the build before the list is read.
    zrtest::fault_add("zrha_resourcegroup_get", "Resource_list", ZRHA_ERR_INTERNAL, 1);
    // The fault on Resource_list is already armed, yet the error is about the string x, so the
    // overrides were handled first and the fault is still unused.
    EXPECT_EQ(build(line("newr", "ORNX.cvn", "web-rg", {"-c", "-r", "Retry_count=x"})), -1);
    EXPECT_EQ(messages(LOG_ERR), (std::vector<std::string>{"INTERNAL ERROR: Failed to convert string x to int.",
                                                           "Failed to process the resource information."}));
    zrtest::syslog_clear();
    // The same fault now strikes: with no override to refuse, the build gets as far as reading the
    // list.
    EXPECT_EQ(build(line("newr", "ORNX.cvn", "web-rg", {"-c"})), -1);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"Failed to retreive the resource group property Resource_list: " +
                                            err_text(ZRHA_ERR_INTERNAL) + ".",
                                        "Failed to process the resource information."}));
    EXPECT_EQ(table, nullptr);
}

TEST_F(PropsBuild, ChangedConfigurationIsReadAgainUntilItHolds)
{
    // Two changes by another process, each while the handles are open.
    zrtest::fault_hook("zrha_resource_get", "Retry_count",
                       zrctl_cmd("resource set web -p Retry_count=9 -x Probe_timeout=77"));
    // Retry_count is read before Probe_timeout, so the first attempt stops at the first hook and
    // this one is not reached until the second attempt. The third attempt finds the configuration
    // at rest.
    zrtest::fault_hook("zrha_resource_get", "Probe_timeout",
                       zrctl_cmd("resource set web -p Retry_count=11 -p Port_list=8080/tcp"));
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg", {"-u", "-x", "Monitor_retry_count=6"})), 0);
    // The final table mixes three sources: 11 and port 8080 from the second change, 77 from the
    // first, and 6 from the command line, whose override must survive both retries.
    EXPECT_EQ(table->r_info->sysdef->retry_count, 11);
    EXPECT_EQ(table->r_info->extprop->probe_timeout, 77);
    EXPECT_EQ(table->r_info->extprop->monitor_retry_count, 6);
    EXPECT_EQ(list_text(table->r_info->sysdef->port_list), "[8080/tcp]");
    // The parsed entries must be rebuilt along with the list; entries kept from an earlier attempt
    // would still say 80.
    EXPECT_EQ(table->r_info->sysdef->port_entries[0].port, 8080);
    const std::string changed = err_text(ZRHA_ERR_SEQID);
    // Each change costs three lines: the property, the record and the retry notice. The third
    // attempt adds none.
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"Failed to retrieve the resource property Retry_count: " + changed + ".",
                                        "Failed to retrieve the resource information.",
                                        "Retrying to retrieve the resource information.",
                                        "Failed to retrieve the resource property Probe_timeout: " + changed + ".",
                                        "Failed to retrieve the resource information.",
                                        "Retrying to retrieve the resource information."}));
    // The ident has to hold for messages of the repeated attempts as well as the first.
    for (const auto &r : zrtest::syslog_records())
        EXPECT_EQ(r.ident, tag()) << r.message;
}

TEST_F(PropsBuild, ChangeMetByTheCreateTablesListReadIsRetried)
{
    // The hook adds a second resource to the group at the moment the list is read, which makes
    // that read fail with ZRHA_ERR_SEQID.
    zrtest::fault_hook("zrha_resourcegroup_get", "Resource_list",
                       zrctl_cmd("resource create other -g web-rg -t ORNX.cvn"));
    ASSERT_EQ(build(line("newr", "ORNX.cvn", "web-rg", {"-c"})), 0);
    // Both names show that the list was read afresh after the change, and not kept from before it.
    EXPECT_EQ(list_text(table->rg_info->resource_list), "[web|other]");
    // There is no line about the resource information as a whole here, because this read is not
    // part of filling the resource record.
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"Failed to retreive the resource group property Resource_list: " +
                                            err_text(ZRHA_ERR_SEQID) + ".",
                                        "Retrying to retrieve the resource information."}));
}

TEST_F(PropsBuild, ObjectsThatCannotBeOpenedFailTheBuild)
{
    // Each row has exactly one wrong name, so the error tells which of the three handles could not
    // be opened.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {line("web", "ORNX.cvn", "nogroup"), "Failed to retrieve the resource group handle: " + err_text(ZRHA_ERR_RG) + "."},
        {line("web", "NO.type", "web-rg"), "Failed to retrieve the resource type handle: " + err_text(ZRHA_ERR_RT) + "."},
        {line("nores", "ORNX.cvn", "web-rg"), "Failed to retrieve the resource handle: " + err_text(ZRHA_ERR_RSRC) + "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        zrtest::syslog_clear();
        EXPECT_EQ(build(c.words), -1);
        EXPECT_EQ(table, nullptr);
        // A failed open logs its own line and nothing else: no summary and no retry notice.
        EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{c.error});
    }
}

TEST_F(PropsBuild, FailedReadOrOverrideEndsWithoutRetry)
{
    // The fault fires once, so a second attempt would succeed. The result -1 therefore shows that
    // an internal error is not retried.
    zrtest::fault_add("zrha_resourcetype_get", "START", ZRHA_ERR_INTERNAL, 1);
    EXPECT_EQ(build(line("web", "ORNX.cvn", "web-rg")), -1);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"Failed to retrieve the resource type property START: " +
                                            err_text(ZRHA_ERR_INTERNAL) + ".",
                                        "Failed to retrieve the resource type information.",
                                        "Failed to process the resource information."}));
    zrtest::syslog_clear();
    // The second list element, "/udp", has nothing before its slash. The port number quoted in the
    // message is therefore empty, and the text ends in "number: .".
    EXPECT_EQ(build(line("web", "ORNX.cvn", "web-rg", {"-u", "-r", "Port_list=80/tcp,/udp"})), -1);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"This list element in System property Port_list has an invalid port number: .",
                                        "Failed to process the resource information."}));
}

TEST_F(PropsBuild, EveryFailingReadEndsInADocumentedFailureAndEveryChangeInSuccess)
{
    // Fail the n-th read of each kind, for n = 1, 2, ... until a build meets
    // no fault: each build fails with its summary line, and leaves nothing
    // behind (the sanitizer run checks); a changed configuration instead is
    // always read again to success.
    const std::vector<std::string> words = line("web", "ORNX.cvn", "web-rg", {"-u", "-r", "Port_list=8080/tcp"});
    for (const char *call : {"zrha_resource_get", "zrha_resourcegroup_get", "zrha_resourcetype_get"}) {
        bool clean = false;
        // The limit of 100 keeps the loop finite should a build fail for some other reason at
        // every n.
        for (int n = 0; n < 100 && !clean; n++) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(n + 1));
            zrtest::fault_clear();
            // The star matches any property, and the last argument is the number of matching reads
            // to let through: n = 0 fails the first read, n = 1 the second.
            zrtest::fault_add(call, "*", ZRHA_ERR_INTERNAL, 1, n);
            zrtest::syslog_clear();
            // Success normally means that fewer than n + 1 reads of this kind were made. A failed
            // Probe_timeout read also lets the build succeed, as it counts as unset, and ends the
            // loop too.
            if (build(words) == 0) {
                clean = true;
                EXPECT_EQ(table->r_info->sysdef->port_entries[0].port, 8080);
                continue;
            }
            EXPECT_EQ(table, nullptr);
            auto errors = messages(LOG_ERR);
            // Needed before errors.back(), which is undefined on an empty vector.
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(), "Failed to process the resource information.");

            zrtest::fault_clear();
            // The same read now reports a changed configuration, once, so the second attempt gets
            // past it.
            zrtest::fault_add(call, "*", ZRHA_ERR_SEQID, 1, n);
            EXPECT_EQ(build(words), 0);
            // The port comes from the command line; the store has 80. The override must thus be
            // applied again to the table that was read anew.
            EXPECT_EQ(table->r_info->sysdef->port_entries[0].port, 8080);
        }
        // Fails if the loop ran out at 100 without a successful build, which would otherwise pass
        // unnoticed.
        EXPECT_TRUE(clean) << call;
    }
}

} // namespace
