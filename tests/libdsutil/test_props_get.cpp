// Reading the resource's, group's and type's properties into the table:
// values, read order, the properties that may be undefined, retries.
#include "test_props_store.h"

using props_test::err_text;
using props_test::list_text;
using props_test::messages;

namespace {

// A type with only the properties the table needs and no optional one.
const char *min_type = R"(type TEST.min
rt RT_basedir string /opt/min
rt START string min_start
rt STOP string min_stop
rt Single_instance boolean TRUE
rt Init_nodes int 1
rt Installed_nodes stringarray n1,n2
rt Failover boolean TRUE
rt API_version int 3
resource Failover_mode enum(NONE|HARD|SOFT) HARD
resource START_TIMEOUT int 11
resource STOP_TIMEOUT int 12
resource MONITOR_STOP_TIMEOUT int 13
)";

// Reads two resources of opposite kinds into the table. The resource web has ports, a dependency,
// directories and a status of its own, while bare belongs to a type that defines no optional
// property and so shows the defaults. TEST.min must be registered before bare is created. The
// tests then make single reads fail, using a list of properties in read order, to find out which
// may be undefined, where each stands, and which failures lead to a second attempt.
class PropsGet : public props_test::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        register_text("TEST.min", min_type);
        must("group create web-rg -p Nodelist=" + me() + ",nodeb -p Pathprefix=/global/web");
        must("resource create web -g web-rg -t ORNX.cvn -p Port_list=80/tcp,127.0.0.1/8080/udp"
             " -p Resource_dependencies=st1 -x Confdir_list=/a,/b --force -p Status@" + me() + "=DEGRADED");
        must("resource create bare -g web-rg -t TEST.min");
        zrtest::syslog_clear();
    }
};

TEST_F(PropsGet, EveryPropertyOfTheThreeRecords)
{
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg")), 0);
    const zrds_r_info_t *r = table->r_info;
    EXPECT_EQ(r->on_off_switch, 1);
    EXPECT_EQ(r->monitored_switch, 1);
    // The set-up forced DEGRADED for this node alone; the plain status and the per-node one must
    // both show it.
    EXPECT_EQ(r->status, ZRHA_RSTATUS_DEGRADED);
    EXPECT_EQ(r->status_node, ZRHA_RSTATUS_DEGRADED);
    EXPECT_EQ(r->resource_state, ZRHA_RSTATE_OFFLINE);
    EXPECT_EQ(r->resource_state_node, ZRHA_RSTATE_OFFLINE);
    const zrds_sysdef_prop_t *s = r->sysdef;
    EXPECT_EQ(list_text(s->resource_dependencies), "[st1]");
    // No elements and no list are different results: the weak dependencies come back as an empty
    // list, the network resources as a null pointer. Code that walks these fields has to allow for
    // both.
    EXPECT_EQ(list_text(s->resource_dependencies_weak), "[]");
    EXPECT_EQ(s->network_resources_used, nullptr);
    EXPECT_EQ(s->failover_mode, ZRHA_FOMODE_SOFT);
    EXPECT_EQ(s->cheap_probe_interval, 30);
    EXPECT_EQ(s->thorough_probe_interval, 60);
    EXPECT_EQ(s->retry_count, 2);
    EXPECT_EQ(s->retry_interval, 300);
    EXPECT_EQ(s->scalable, 0);
    EXPECT_EQ(list_text(s->port_list), "[80/tcp|127.0.0.1/8080/udp]");
    // The entries are indexed next, so a null array must end the test here.
    ASSERT_NE(s->port_entries, nullptr);
    EXPECT_EQ(s->port_entries[0].port, 80);
    EXPECT_EQ(s->port_entries[0].has_host, 0);
    EXPECT_EQ(s->port_entries[1].port, 8080);
    EXPECT_EQ(s->port_entries[1].proto, 17);
    EXPECT_STREQ(s->port_entries[1].host_ip->host, "127.0.0.1");
    EXPECT_EQ(s->start_timeout, 300);
    EXPECT_EQ(s->stop_timeout, 300);
    EXPECT_EQ(s->monitor_stop_timeout, 300);
    const zrds_extprop_t *x = r->extprop;
    EXPECT_EQ(list_text(x->confdir_list), "[/a|/b]");
    EXPECT_STREQ(x->paramtable_version, "1.0");
    EXPECT_EQ(x->monitor_retry_count, 4);
    EXPECT_EQ(x->monitor_retry_interval, 2);
    EXPECT_EQ(x->probe_timeout, 30);
    const zrds_rg_info_t *g = table->rg_info;
    // The name of this node is known only at run time, so the expected text is put together here.
    std::string nodes = "[";
    nodes += me();
    nodes += "|nodeb]";
    EXPECT_EQ(list_text(g->nodelist), nodes);
    EXPECT_EQ(g->maximum_primaries, 1);
    EXPECT_EQ(g->desired_primaries, 1);
    EXPECT_EQ(list_text(g->global_resources_used), "[]");
    EXPECT_EQ(list_text(g->resource_list), "[web|bare]");
    EXPECT_EQ(g->rg_mode, ZRHA_RGMODE_FAILOVER);
    EXPECT_EQ(g->implicit_network_dependencies, 1);
    EXPECT_STREQ(g->pathprefix, "/global/web");
    EXPECT_EQ(g->pingpong_interval, 0); // never read from the cluster
    const zrds_rt_info_t *t = table->rt_info;
    EXPECT_STREQ(t->svc_name, "cvn");
    EXPECT_EQ(t->single_instance, 0);
    EXPECT_EQ(t->installed_nodes->count, 0u);
    EXPECT_EQ(t->api_version, 2);
    EXPECT_STREQ(t->rt_version, "1.0");
    // The base directory is expected beneath the root directory of the test, not at the bare path.
    EXPECT_EQ(std::string(t->rt_basedir), root->rooted("/opt/ORNX/cvn/bin"));
    EXPECT_STREQ(t->start_method, "cvn_svc_start");
    EXPECT_STREQ(t->stop_method, "cvn_svc_stop");
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

TEST_F(PropsGet, UndefinedOptionalPropertiesTakeTheirDefaults)
{
    ASSERT_EQ(build(line("bare", "TEST.min", "web-rg")), 0);
    const zrds_sysdef_prop_t *s = table->r_info->sysdef;
    // An undefined system property becomes zero, or null for this list, and the read goes on.
    EXPECT_EQ(s->network_resources_used, nullptr);
    EXPECT_EQ(s->cheap_probe_interval, 0);
    EXPECT_EQ(s->thorough_probe_interval, 0);
    EXPECT_EQ(s->retry_count, 0);
    EXPECT_EQ(s->retry_interval, 0);
    EXPECT_EQ(s->scalable, 0);
    ASSERT_NE(s->port_list, nullptr);
    // An undefined port list turns into an empty list and not a null one, but there are no parsed
    // entries to go with it.
    EXPECT_EQ(s->port_list->count, 0u);
    EXPECT_EQ(s->port_entries, nullptr);
    EXPECT_EQ(s->failover_mode, ZRHA_FOMODE_HARD);
    // This timeout and the failover mode above are defined in the text of TEST.min, as 11 and
    // HARD, so they show that its own values are used.
    EXPECT_EQ(s->start_timeout, 11);
    const zrds_extprop_t *x = table->r_info->extprop;
    EXPECT_EQ(x->confdir_list, nullptr);
    EXPECT_EQ(x->paramtable_version, nullptr);
    // Extension integers become PROP_UNSET where the system ones become 0, so a caller can tell an
    // undefined value from a configured zero.
    EXPECT_EQ(x->monitor_retry_count, PROP_UNSET);
    EXPECT_EQ(x->monitor_retry_interval, PROP_UNSET);
    EXPECT_EQ(x->probe_timeout, PROP_UNSET);
    const zrds_rt_info_t *t = table->rt_info;
    EXPECT_STREQ(t->svc_name, "min");
    EXPECT_EQ(t->rt_version, nullptr);
    EXPECT_EQ(t->single_instance, 1);
    EXPECT_EQ(t->init_nodes, 1);
    EXPECT_EQ(list_text(t->installed_nodes), "[n1|n2]");
    EXPECT_EQ(t->failover, 1);
    EXPECT_EQ(t->api_version, 3);
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

TEST_F(PropsGet, ServiceNameIsTheTypeNameAfterItsFirstDot)
{
    std::string text = min_type;
    // Without a dot the whole type name is the service name. With several, the cut is at the
    // first, so "a.b.c" gives "b.c" and not "c".
    const std::pair<const char *, const char *> cases[] = {{"webtype", "webtype"}, {"a.b.c", "b.c"}};
    for (const auto &[type, svc] : cases) {
        SCOPED_TRACE(type);
        std::string t = text;
        // Replaces the eight characters of "TEST.min" in the first line. It works on a copy, so
        // the next case finds the name again.
        t.replace(t.find("TEST.min"), 8, type);
        register_text(type, t);
        must(std::string("resource create r-") + type + " -g web-rg -t " + type);
        ASSERT_EQ(build(line(std::string("r-") + type, type, "web-rg")), 0);
        EXPECT_STREQ(table->rt_info->svc_name, svc);
    }
}

// One property read: the library call, the key passed to it, and whether the table can do without
// it.
struct Prop {
    const char *call;
    const char *key;
    // True if ZRHA_ERR_PROP from this read is accepted and a default used; other error codes are a
    // separate matter.
    bool may_be_undefined;
};

// These three pointers serve as identities as well as names, since failure_lines() compares them
// by address. Rows must use them and not repeat the literal. They also have to stay above props,
// which copies their values when it is initialised.
const char *res_get = "zrha_resource_get";
const char *rg_get = "zrha_resourcegroup_get";
const char *rt_get = "zrha_resourcetype_get";

// In read order: type, resource, group.
const Prop props[] = {
    {rt_get, "Single_instance", false},
    {rt_get, "Init_nodes", false},
    {rt_get, "Installed_nodes", false},
    {rt_get, "Failover", false},
    {rt_get, "API_version", false},
    {rt_get, "RT_version", true},
    {rt_get, "RT_basedir", false},
    {rt_get, "START", false},
    {rt_get, "STOP", false},
    {res_get, "On_off_switch", false},
    {res_get, "Monitored_switch", false},
    {res_get, "Status", false},
    {res_get, "Status_Node", false},
    {res_get, "Resource_state", false},
    {res_get, "Resource_state_Node", false},
    {res_get, "Cheap_probe_interval", true},
    {res_get, "Thorough_probe_interval", true},
    {res_get, "Retry_count", true},
    {res_get, "Retry_interval", true},
    {res_get, "Failover_mode", false},
    {res_get, "Resource_dependencies", false},
    {res_get, "Resource_dependencies_weak", false},
    {res_get, "Network_resources_used", true},
    {res_get, "START_TIMEOUT", false},
    {res_get, "STOP_TIMEOUT", false},
    {res_get, "MONITOR_STOP_TIMEOUT", false},
    {res_get, "Scalable", true},
    {res_get, "Port_list", true},
    {res_get, "Paramtable_version", true},
    {res_get, "Confdir_list", true},
    {res_get, "Monitor_retry_count", true},
    {res_get, "Monitor_retry_interval", true},
    {res_get, "Probe_timeout", true},
    {rg_get, "Nodelist", false},
    {rg_get, "Maximum_primaries", false},
    {rg_get, "Desired_primaries", false},
    {rg_get, "Global_resources_used", false},
    {rg_get, "Resource_list", false},
    {rg_get, "RG_mode", false},
    {rg_get, "Implicit_network_dependencies", false},
    {rg_get, "Pathprefix", false},
};

// The messages of a failed read of `p` with `code`.
std::vector<std::string> failure_lines(const Prop &p, int code)
{
    // Compares addresses, not text, which holds because each Prop takes its call from one of the
    // three shared pointers.
    std::string what = p.call == res_get ? "resource" : p.call == rg_get ? "resource group" : "resource type";
    // The lines run from the inside out: the property, the record it belongs to, then the build as
    // a whole. A caller expecting a retry replaces the last one.
    return {"Failed to retrieve the " + what + " property " + p.key + ": " + err_text(code) + ".",
            "Failed to retrieve the " + what + " information.", "Failed to process the resource information."};
}

TEST_F(PropsGet, OnlySomePropertiesMayBeUndefined)
{
    for (const Prop &p : props) {
        SCOPED_TRACE(p.key);
        zrtest::fault_clear();
        // The fault reports the property as undefined, once, although the type of web does define
        // it.
        zrtest::fault_add(p.call, p.key, ZRHA_ERR_PROP, 1);
        zrtest::syslog_clear();
        int rc = build(line("web", "ORNX.cvn", "web-rg"));
        if (p.may_be_undefined) {
            // An optional property that is undefined must pass without an error line, not merely
            // let the build succeed.
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(messages(LOG_ERR).empty());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(table, nullptr);
            // Exactly these three lines: a required property that is undefined also ends the build
            // without a second attempt.
            EXPECT_EQ(messages(LOG_ERR), failure_lines(p, ZRHA_ERR_PROP));
        }
    }
}

TEST_F(PropsGet, PropertiesAreReadInTheirOrder)
{
    // With every read from position i on failing, the failure names the i-th.
    for (size_t i = 0; i < std::size(props); i++) {
        SCOPED_TRACE(props[i].key);
        zrtest::fault_clear();
        // Arms the later reads too, because a single fault would be reported whatever its place.
        // If Failover were read before Init_nodes, the round for Init_nodes would name Failover.
        for (size_t j = i; j < std::size(props); j++)
            zrtest::fault_add(props[j].call, props[j].key, ZRHA_ERR_INTERNAL, 1);
        zrtest::syslog_clear();
        // A failed Probe_timeout read means unset: the next read names itself.
        size_t named = std::string(props[i].key) == "Probe_timeout" ? i + 1 : i;
        EXPECT_EQ(build(line("web", "ORNX.cvn", "web-rg")), -1);
        // Optional properties are named here as well, since an internal error is not the same as
        // undefined. For Probe_timeout, at index 32, the expected row is 33, Nodelist; the group
        // rows after it keep that index in range.
        EXPECT_EQ(messages(LOG_ERR), failure_lines(props[named], ZRHA_ERR_INTERNAL));
    }
}

TEST_F(PropsGet, AChangedConfigurationDropsTheRecordAndReadsAgain)
{
    // At least one read from each of the three records, at the start, middle and end of them.
    // Monitor_retry_count is optional, and shows that a changed configuration is not taken for an
    // undefined property.
    const Prop cases[] = {
        {rt_get, "Single_instance", false},
        {res_get, "Status_Node", false},
        {res_get, "Monitor_retry_count", true},
        {rg_get, "Pathprefix", false},
    };
    for (const Prop &p : cases) {
        SCOPED_TRACE(p.key);
        zrtest::fault_clear();
        // Fires once, so the second attempt meets no fault.
        zrtest::fault_add(p.call, p.key, ZRHA_ERR_SEQID, 1);
        zrtest::syslog_clear();
        ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg")), 0);
        std::vector<std::string> want = failure_lines(p, ZRHA_ERR_SEQID);
        // The first two lines are those of a plain failure; only the last differs, as the build
        // goes round again instead of giving up.
        want.back() = "Retrying to retrieve the resource information.";
        EXPECT_EQ(messages(LOG_ERR), want);
        // Values from the group and the extension record show that the second attempt filled the
        // whole table, not just the record whose read had failed.
        EXPECT_STREQ(table->rg_info->pathprefix, "/global/web");
        EXPECT_EQ(table->r_info->extprop->monitor_retry_count, 4);
    }
}

TEST_F(PropsGet, ProbeTimeoutReadFailureMeansUnset)
{
    // An internal error fails the build for the other optional properties; for this one it has the
    // same effect as being undefined.
    zrtest::fault_add(res_get, "Probe_timeout", ZRHA_ERR_INTERNAL, 1);
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg")), 0);
    EXPECT_EQ(table->r_info->extprop->probe_timeout, PROP_UNSET);
    // The neighbouring property keeps its stored value, so the failed read affects one field and
    // not the whole extension record.
    EXPECT_EQ(table->r_info->extprop->monitor_retry_count, 4);
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

TEST_F(PropsGet, MalformedPortListFailsTheTable)
{
    // The store accepts this list; it is refused when the table is built. The first element is
    // well formed, so the error has to come from the second, whose protocol is sctp.
    must("resource set web -p Port_list=80/tcp,80/sctp");
    zrtest::syslog_clear();
    EXPECT_EQ(build(line("web", "ORNX.cvn", "web-rg")), -1);
    // A bad list found in the store fails the resource record, hence the middle line, which the
    // same kind of error in an override does not produce. There is no retry, as reading again
    // would give the same text.
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"This list element in System property Port_list has an invalid protocol: sctp.",
                                        "Failed to retrieve the resource information.",
                                        "Failed to process the resource information."}));
}

} // namespace
