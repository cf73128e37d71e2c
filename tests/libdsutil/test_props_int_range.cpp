// Integers past what an int holds: refused as a failed conversion on the
// method command line (property table and extension lookup alike) and in
// what the HA API reads from the store, never wrapped into a small number.
#include "test_props_store.h"

#include "zr_store_config.h"
#include "zr_store.h"

using props_test::err_text;
using props_test::messages;

namespace {

class PropsIntRange : public props_test::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        must("group create web-rg -p Nodelist=" + me());
        must("resource create web -g web-rg -t ORNX.cvn -p Port_list=80/tcp -x Confdir_list=/a");
        zrtest::syslog_clear();
    }
};

TEST_F(PropsIntRange, OverridesPastAnIntFailTheTableWithTheConversionMessage)
{
    struct Case {
        const char *opt;
        const char *text;
        const char *value; // as the message names it
    };
    const Case cases[] = {
        {"-r", "Retry_count=4294967297", "4294967297"},         // wraps to 1
        {"-r", "START_TIMEOUT=4294967296", "4294967296"},       // wraps to 0
        {"-x", "Probe_timeout=-4294967295", "-4294967295"},     // wraps to 1
        {"-r", "Thorough_probe_interval=2147483648", "2147483648"},
        {"-x", "Monitor_retry_count=-2147483649", "-2147483649"},
        {"-g", "Maximum_primaries=99999999999999999999999", "99999999999999999999999"},
        {"-r", "Retry_interval= 9223372036854775808x", " 9223372036854775808x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        zrtest::syslog_clear();
        EXPECT_EQ(build(line("web", "ORNX.cvn", "web-rg", {"-u", c.opt, c.text})), -1);
        EXPECT_EQ(messages(LOG_ERR),
                  (std::vector<std::string>{std::string("INTERNAL ERROR: Failed to convert string ") + c.value +
                                                " to int.",
                                            "Failed to process the resource information."}));
    }
}

TEST_F(PropsIntRange, TheEdgesOfAnIntStillConvert)
{
    ASSERT_EQ(build(line("web", "ORNX.cvn", "web-rg",
                         {"-u", "-r", "Retry_count=2147483647", "-x", "Probe_timeout=-2147483648", "-r",
                          "Retry_interval=  +12abc"})),
              0);
    EXPECT_EQ(table->r_info->sysdef->retry_count, 2147483647);
    EXPECT_EQ(table->r_info->extprop->probe_timeout, -2147483648);
    EXPECT_EQ(table->r_info->sysdef->retry_interval, 12);
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

TEST_F(PropsIntRange, ExtensionLookupRefusesAnIntPastItsRangeWithoutAMessage)
{
    struct Case {
        const char *option;
        int rc;
        int value;
    };
    const Case cases[] = {
        {"Probe_timeout=-4294967295", 2, 0},
        {"Probe_timeout=4294967297", 2, 0},
        {"Probe_timeout=2147483647", 0, 2147483647},
        {"Probe_timeout=-2147483648", 0, -2147483648},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        props_test::Args args{"cvn_update", "-R", "web", "-T", "ORNX.cvn", "-G", "web-rg", "-u", "-x", c.option};
        zrtest::syslog_clear();
        zrha_extprop_value_t *v = nullptr;
        EXPECT_EQ(zrds_get_ext_prop_from_args(args.argc(), args.argv(), "Probe_timeout", ZRHA_PTYPE_INT, &v), c.rc);
        EXPECT_TRUE(messages(LOG_ERR).empty());
        if (c.rc != 0) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->val.val_int, c.value);
        free(v);
    }
}

// A store written by something else than the platform (by hand, an older
// tool) may hold any text: the HA API answers ZRHA_ERR_TYPE for a number
// that does not fit, and the table's read fails with that.
TEST_F(PropsIntRange, StoredValuesPastAnIntAreATypeErrorOfTheRead)
{
    struct Case {
        zr::Scope scope;
        const char *prop;
        const char *stored;
        const char *message;
        const char *restore; // the type's default, stored again afterwards
    };
    const Case cases[] = {
        {zr::Scope::System, "Retry_count", "4294967297", "Failed to retrieve the resource property Retry_count: ",
         "2"},
        {zr::Scope::System, "Failover_mode", "4294967297",
         "Failed to retrieve the resource property Failover_mode: ", "2"},
        {zr::Scope::Extension, "Probe_timeout", "-4294967295", nullptr, "30"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prop);
        std::unique_ptr<zr::Store> s;
        ASSERT_EQ(zr::open_store(false, s), 0);
        ASSERT_EQ(s->write([&] { return s->set_value(zr::Kind::Resource, "web", c.scope, c.prop, "", c.stored); }), 0);

        zrha_resource_t h = nullptr;
        ASSERT_EQ(zrha_resource_open("web", "web-rg", &h), 0);
        if (c.scope == zr::Scope::Extension) {
            zrha_extprop_value_t *v = nullptr;
            EXPECT_EQ(zrha_resource_get(h, "Extension", c.prop, &v), ZRHA_ERR_TYPE);
            EXPECT_EQ(v, nullptr);
        } else {
            int v = 42;
            EXPECT_EQ(zrha_resource_get(h, c.prop, &v), ZRHA_ERR_TYPE);
            EXPECT_EQ(v, 42);
        }
        zrha_resource_close(h);

        zrtest::syslog_clear();
        EXPECT_EQ(build(line("web", "ORNX.cvn", "web-rg")), c.message != nullptr ? -1 : 0);
        if (c.message != nullptr)
            EXPECT_EQ(messages(LOG_ERR),
                      (std::vector<std::string>{c.message + err_text(ZRHA_ERR_TYPE) + ".",
                                                "Failed to retrieve the resource information.",
                                                "Failed to process the resource information."}));
        else // an extension value that cannot be read is PROP_UNSET, as any failed read of it
            EXPECT_EQ(table->r_info->extprop->probe_timeout, PROP_UNSET);
        ASSERT_EQ(s->write([&] { return s->set_value(zr::Kind::Resource, "web", c.scope, c.prop, "", c.restore); }),
                  0);
    }
}

} // namespace
