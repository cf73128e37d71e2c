// Extension property lookup: the command line first, then the cluster.
#include "test_props_store.h"

using props_test::DebugLevel;
using props_test::err_text;
using props_test::list_text;
using props_test::messages;

namespace {

// Looks up single extension properties, on the command line and through the cluster handles that a
// build leaves open. The tests therefore call build() first; it also supplies the words behind
// argc() and argv(). An option that matches ends the search, and the cluster is asked only when
// there is none. A return of 0 means found, 1 means no such property and 2 means an error. A value
// taken from an option is the caller's to free, while one from the cluster belongs to the handle.
class PropsExt : public props_test::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        must("group create web-rg -p Nodelist=" + me());
        must("resource create web -g web-rg -t ORNX.cvn -p Port_list=80/tcp -x Confdir_list=/c1,/c2");
        zrtest::syslog_clear();
    }
};

TEST_F(PropsExt, FirstOptionWinsWhileTheTableHoldsTheLast)
{
    // The two readers of the same words disagree by design of the test: the table applies each
    // option in turn and ends at 40, while the lookup stops at its first match, 30.
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg", {"-u", "-x", "Probe_timeout=30", "-x", "probe_timeout=40"})), 0);
    EXPECT_EQ(table->r_info->extprop->probe_timeout, 40);
    zrha_extprop_value_t *v = nullptr;
    // The name is in capitals, yet matches the option Probe_timeout, so the lookup ignores case.
    ASSERT_EQ(zrds_get_ext_prop(argc(), argv(), "PROBE_TIMEOUT", ZRHA_PTYPE_INT, &v), 0);
    EXPECT_EQ(v->prop_type, ZRHA_PTYPE_INT);
    EXPECT_EQ(v->val.val_int, 30);
    zrds_free_ext_prop(v);
}

TEST_F(PropsExt, ValuesConvertByTheTypeCode)
{
    // Integers take their leading digits: "12abc" gives 12, an empty value gives 0, and "abc" is
    // an error. For a boolean, "yes" gives 0 and not an error. An option without "=" is refused.
    struct Case {
        const char *option;
        int type;
        int rc;
        std::string value; // rendered
    };
    const Case cases[] = {
        {"Label=some text", ZRHA_PTYPE_STRING, 0, "some text"},
        {"Label=FAST", ZRHA_PTYPE_ENUM, 0, "FAST"},
        {"Label=", ZRHA_PTYPE_STRING, 0, ""},
        {"Label=12abc", ZRHA_PTYPE_INT, 0, "12"},
        {"Label=", ZRHA_PTYPE_INT, 0, "0"},
        {"Label=abc", ZRHA_PTYPE_INT, 2, ""},
        {"Label=true", ZRHA_PTYPE_BOOLEAN, 0, "1"},
        {"Label=yes", ZRHA_PTYPE_BOOLEAN, 0, "0"},
        {"Label=/a,/b", ZRHA_PTYPE_STRINGARRAY, 0, "[/a|/b]"},
        {"Label=", ZRHA_PTYPE_STRINGARRAY, 0, "none"},
        {"Label=x", 5, 2, ""},
        {"Label", ZRHA_PTYPE_STRING, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " type " + std::to_string(c.type));
        zrtest::syslog_clear();
        // No opcode is given, so the table ignores these options, even the malformed ones, and the
        // build succeeds; the lookup still searches them. Other=1 stands first to make the search
        // pass over a different name.
        ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg", {"-x", "Other=1", "-x", c.option})), 0);
        // Any non-null address will do as a marker: a failing lookup has to reset it to null. It
        // must not be dereferenced.
        zrha_extprop_value_t *v = reinterpret_cast<zrha_extprop_value_t *>(this);
        EXPECT_EQ(zrds_get_ext_prop_from_args(argc(), argv(), "label", c.type, &v), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(v, nullptr);
            std::vector<std::string> want;
            // An unknown type code is the one failure here that is logged; a bad value or a
            // missing "=" returns 2 in silence.
            if (c.type == 5)
                want.push_back("INTERNAL ERROR: Invalid property type.");
            EXPECT_EQ(messages(LOG_ERR), want);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->prop_type, c.type);
        std::string got;
        switch (c.type) {
        case ZRHA_PTYPE_STRING:
        case ZRHA_PTYPE_ENUM:
            got = v->val.val_str;
            break;
        case ZRHA_PTYPE_INT:
            got = std::to_string(v->val.val_int);
            break;
        case ZRHA_PTYPE_BOOLEAN:
            got = std::to_string(v->val.val_boolean);
            break;
        default:
            // Just string arrays arrive here, since the unknown type 5 has already left the loop
            // as a failure.
            got = list_text(v->val.val_strarray);
        }
        EXPECT_EQ(got, c.value);
        zrds_free_ext_prop(v);
    }
}

TEST_F(PropsExt, WithoutAnOptionTheClustersValueIsUsed)
{
    // Raises the debug level for the type, because the notice about the missing property is logged
    // at LOG_DEBUG.
    level_file("ORNX.cvn", 9);
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg")), 0);
    zrha_extprop_value_t *v = nullptr;
    ASSERT_EQ(zrds_get_ext_prop(argc(), argv(), "Confdir_list", ZRHA_PTYPE_STRINGARRAY, &v), 0);
    EXPECT_EQ(v->prop_type, ZRHA_PTYPE_STRINGARRAY);
    EXPECT_EQ(list_text(v->val.val_strarray), "[/c1|/c2]"); // the handle's value: not freed here
    zrtest::syslog_clear();
    v = nullptr;
    // An undefined property returns 1 and logs no error, so a caller can tell it from a failed
    // lookup, which returns 2.
    EXPECT_EQ(zrds_get_ext_prop(argc(), argv(), "No_such_prop", ZRHA_PTYPE_INT, &v), 1);
    EXPECT_EQ(messages(LOG_DEBUG), std::vector<std::string>{"<No_such_prop> is not a resource extension property\n"});
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

TEST_F(PropsExt, FailuresOfEitherHalf)
{
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg")), 0);
    // Armed after the build, which reads Probe_timeout itself and would use up the single fault.
    zrtest::fault_add("zrha_resource_get", "Probe_timeout", ZRHA_ERR_INTERNAL, 1);
    zrha_extprop_value_t *v = nullptr;
    EXPECT_EQ(zrds_get_ext_prop(argc(), argv(), "Probe_timeout", ZRHA_PTYPE_INT, &v), 2);
    // Both halves refuse a null output address, each with the same message, which is why that line
    // is expected twice below.
    EXPECT_EQ(zrds_get_ext_prop_from_args(argc(), argv(), "Probe_timeout", ZRHA_PTYPE_INT, nullptr), 2);
    EXPECT_EQ(zrds_get_ext_prop_from_conf("Probe_timeout", nullptr), 2);
    // The option -q is not known, so the lookup fails with the usage line instead of going on to
    // the cluster.
    props_test::Args bad{"cvn_update", "-R", "web", "-T", "ORNX.cvn", "-G", "web-rg", "-q"};
    EXPECT_EQ(zrds_get_ext_prop(bad.argc(), bad.argv(), "Probe_timeout", ZRHA_PTYPE_INT, &v), 2);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "NULL value returned for the extension property Probe_timeout.",
                  "INTERNAL ERROR: Failed to retrieve the extension property: Invalid address.",
                  "INTERNAL ERROR: Failed to retrieve the extension property: Invalid address.",
                  "Usage: cvn_update [-c|-u] -R <resource-name> -T <type-name> -G <group-name> [-r "
                  "sys_def_prop=values ...] [-x ext_prop=values ...]."}));
}

TEST_F(PropsExt, CleanupClosesTheHandlesTheLookupReadsThrough)
{
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg")), 0);
    zrha_extprop_value_t *v = nullptr;
    ASSERT_EQ(zrds_get_ext_prop_from_conf("Probe_timeout", &v), 0);
    EXPECT_EQ(v->val.val_int, 30);
    // Cleanup closes the handles that the cluster half reads through, so the lookup that worked
    // just above must now fail with 2.
    zrds_cleanup(table);
    // Cleared so that nothing uses the table again after its cleanup.
    table = nullptr;
    v = nullptr;
    EXPECT_EQ(zrds_get_ext_prop_from_conf("Probe_timeout", &v), 2);
    EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{"NULL value returned for the extension property Probe_timeout."});
}

} // namespace
