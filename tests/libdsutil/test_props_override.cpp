// Command-line overrides: names, value conversions, ignored names, failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "test_props_support.h"
#include "zrds.h"

using props_test::Args;
using props_test::DebugLevel;
using props_test::list_text;
using props_test::messages;

namespace {

// Applies name=value overrides to a hand-built property table and reads the converted fields back.
// Table gets its table from zrds_init_ptable, hangs zeroed records with a few preset values on it,
// and sends each override to the resource, extension or group parser by option letter. The case
// tables pair an override with a function that renders the affected field as text, so numbers,
// lists and strings share one comparison. Further tests check the error lines, the handling of
// unknown names and the replacement of earlier values. Cases run on a fresh Table, while the
// replacement test deliberately reuses one.
std::string entries_text(const zrds_sysdef_prop_t *s)
{
    // The entries can be absent while the list exists: "Port_list=" leaves an empty list and no
    // entries, which the ports case expects as "[] none".
    if (s->port_entries == nullptr)
        return "none";
    std::string out;
    // The entry array carries no length of its own. It runs parallel to port_list, so that count
    // is the bound, and the two must be replaced together.
    for (uint32_t i = 0; i < s->port_list->count; i++) {
        if (i > 0)
            out += ",";
        out += std::to_string(s->port_entries[i].port);
        out += "/";
        // This is the IP protocol number, so "80/tcp,81/UDP" renders as "80/6,81/17".
        out += std::to_string(s->port_entries[i].proto);
    }
    return out;
}

// A table as a method program holds it before its overrides: records on
// the heap, released with the table, some values as if read from the cluster.
struct Table {
    Args args{"cvn_update", "-R", "r", "-T", "ORNX.cvn", "-G", "rg", "-u"};
    zrds_ptable_t *t = nullptr;
    Table()
    {
        EXPECT_EQ(zrds_init_ptable(args.argc(), args.argv(), &t), 0);
        // The records come from calloc because zrds_free_ptable releases them with the table.
        // Zeroing also gives the cases a known start: lists are null and numbers are 0 until an
        // override sets them.
        t->r_info = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
        t->r_info->sysdef = static_cast<zrds_sysdef_prop_t *>(calloc(1, sizeof(zrds_sysdef_prop_t)));
        t->r_info->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
        t->rg_info = static_cast<zrds_rg_info_t *>(calloc(1, sizeof(zrds_rg_info_t)));
        // Non-zero presets make a kept value visible: "Retry_count=" must still read 3 and
        // "Probe_timeout=" must still read 30, which a zeroed field could not tell from a reset.
        t->r_info->sysdef->retry_count = 3;
        t->r_info->extprop->probe_timeout = 30;
        // This list lives inside the Table object, not on the heap, so releasing the table must
        // not free it. It also shows that a Resource_list override is ignored: "Resource_list=a,b"
        // still reads "[me]".
        t->rg_info->resource_list = &cluster_list;
    }
    // The body runs before the members are destroyed, so the argument strings and cluster_list
    // still exist while the table is released.
    ~Table() { zrds_free_ptable(t); }
    // A copy would release the same table twice, and its resource_list would point into the other
    // object.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    zrds_sysdef_prop_t *s() const { return t->r_info->sysdef; }
    zrds_extprop_t *x() const { return t->r_info->extprop; }
    zrds_rg_info_t *g() const { return t->rg_info; }
    // Hands the parser the address of the record pointer inside the table and returns its status,
    // 0 or -1, unchanged. Any letter other than 'r' and 'x' goes to the group parser.
    int apply(char opt, const char *text)
    {
        switch (opt) {
        case 'r':
            return zrds_process_sysdef_prop(text, &t->r_info->sysdef);
        case 'x':
            return zrds_process_common_extprop(text, &t->r_info->extprop);
        default:
            return zrds_process_rg_prop(text, &t->rg_info);
        }
    }
    // The list type takes writable char pointers, so the name sits in an array, sized for two
    // letters and the terminator, and not in a literal.
    char rl[3] = "me";
    char *rlv[1] = {rl};
    zrha_str_array_t cluster_list{1, 0, rlv};
};

struct Case {
    char opt;
    const char *text;
    // Receives the whole table and not one field, so a case can combine several, as the ports
    // function does with the list and its entries.
    std::function<std::string(const Table &)> field;
    std::string want;
};

std::string num(int v) { return std::to_string(v); }

TEST(PropsOverride, ValuesConvertIntoTheirFields)
{
    auto retry = [](const Table &t) { return num(t.s()->retry_count); };
    auto fomode = [](const Table &t) { return num(t.s()->failover_mode); };
    auto scalable = [](const Table &t) { return num(t.s()->scalable); };
    auto deps = [](const Table &t) { return list_text(t.s()->resource_dependencies); };
    auto rgmode = [](const Table &t) { return num(t.g()->rg_mode); };
    auto ports = [](const Table &t) { return list_text(t.s()->port_list) + " " + entries_text(t.s()); };
    // Numbers skip leading blanks and stop at the first non-digit: "12abc" gives 12 and " -7"
    // gives -7, while an empty or blank value keeps the old number. Booleans know only the word
    // true, in any case, so "Scalable=1" gives 0. Lists split at every comma and keep empty
    // elements and blanks: "a,,b" has three elements. An empty value yields no list, except for
    // Port_list, which becomes an empty one. The value starts after the first equals sign, so
    // "Paramtable_version=a=b" stores "a=b".
    const Case cases[] = {
        {'r', "retry_count=4", retry, "4"},
        {'r', "RETRY_COUNT=5", retry, "5"},
        {'r', "Retry_count=12abc", retry, "12"},
        {'r', "Retry_count= -7", retry, "-7"},
        {'r', "Retry_count=", retry, "3"},
        {'r', "Retry_count=  ", retry, "3"},
        {'r', "Failover_mode=none", fomode, "0"},
        {'r', "Failover_mode=Hard", fomode, "1"},
        {'r', "Failover_mode=SOFT", fomode, "2"},
        {'r', "Failover_mode=", fomode, "2"},
        {'r', "Scalable=true", scalable, "1"},
        {'r', "Scalable=1", scalable, "0"},
        {'r', "Scalable=", scalable, "0"},
        {'r', "Resource_dependencies=a,,b", deps, "[a||b]"},
        {'r', "Resource_dependencies=a,", deps, "[a|]"},
        {'r', "Resource_dependencies=,a", deps, "[|a]"},
        {'r', "Resource_dependencies= a , b", deps, "[ a | b]"},
        {'r', "Resource_dependencies=", deps, "none"},
        {'r', "resource_dependencies_weak=w", [](const Table &t) { return list_text(t.s()->resource_dependencies_weak); },
         "[w]"},
        {'r', "Network_resources_used=lh1,lh2", [](const Table &t) { return list_text(t.s()->network_resources_used); },
         "[lh1|lh2]"},
        {'r', "Cheap_probe_interval=15", [](const Table &t) { return num(t.s()->cheap_probe_interval); }, "15"},
        {'r', "Thorough_probe_interval=45", [](const Table &t) { return num(t.s()->thorough_probe_interval); }, "45"},
        {'r', "Retry_interval=900", [](const Table &t) { return num(t.s()->retry_interval); }, "900"},
        {'r', "start_timeout=120", [](const Table &t) { return num(t.s()->start_timeout); }, "120"},
        {'r', "STOP_TIMEOUT=90", [](const Table &t) { return num(t.s()->stop_timeout); }, "90"},
        {'r', "MONITOR_STOP_TIMEOUT=60", [](const Table &t) { return num(t.s()->monitor_stop_timeout); }, "60"},
        {'r', "Port_list=", ports, "[] none"},
        {'r', "Port_list=80/tcp,81/UDP", ports, "[80/tcp|81/UDP] 80/6,81/17"},
        {'x', "Confdir_list=", [](const Table &t) { return list_text(t.x()->confdir_list); }, "none"},
        {'x', "confdir_list=/a,/b", [](const Table &t) { return list_text(t.x()->confdir_list); }, "[/a|/b]"},
        {'x', "Paramtable_version=a=b", [](const Table &t) { return std::string(t.x()->paramtable_version); }, "a=b"},
        {'x', "Paramtable_version=", [](const Table &t) { return std::to_string(strlen(t.x()->paramtable_version)); },
         "0"},
        {'x', "probe_timeout=45", [](const Table &t) { return num(t.x()->probe_timeout); }, "45"},
        {'x', "Probe_timeout=", [](const Table &t) { return num(t.x()->probe_timeout); }, "30"},
        {'x', "Monitor_retry_count=6", [](const Table &t) { return num(t.x()->monitor_retry_count); }, "6"},
        {'x', "Monitor_retry_interval=7", [](const Table &t) { return num(t.x()->monitor_retry_interval); }, "7"},
        {'g', "RG_mode=failover", rgmode, "1"},
        {'g', "RG_mode=anything", rgmode, "1"},
        {'g', "rg_mode=SCALABLE", rgmode, "2"},
        {'g', "Nodelist=n1,n2", [](const Table &t) { return list_text(t.g()->nodelist); }, "[n1|n2]"},
        {'g', "Global_resources_used=*", [](const Table &t) { return list_text(t.g()->global_resources_used); }, "[*]"},
        {'g', "Maximum_primaries=2", [](const Table &t) { return num(t.g()->maximum_primaries); }, "2"},
        {'g', "Desired_primaries=2", [](const Table &t) { return num(t.g()->desired_primaries); }, "2"},
        {'g', "Implicit_network_dependencies=True", [](const Table &t) { return num(t.g()->implicit_network_dependencies); },
         "1"},
        {'g', "Pathprefix=/global/web", [](const Table &t) { return std::string(t.g()->pathprefix); }, "/global/web"},
        {'g', "Pingpong_interval=3600", [](const Table &t) { return num(t.g()->pingpong_interval); }, "3600"},
        {'g', "Resource_list=a,b", [](const Table &t) { return list_text(t.g()->resource_list); }, "[me]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("-") + c.opt + " " + c.text);
        zrtest::syslog_clear();
        // The log is cleared before the table is built, so an error logged during construction
        // would also fail the case.
        Table t;
        EXPECT_EQ(t.apply(c.opt, c.text), 0);
        EXPECT_EQ(c.field(t), c.want);
        EXPECT_TRUE(messages(LOG_ERR).empty());
    }
}

TEST(PropsOverride, MalformedOverridesFailWithTheirMessage)
{
    struct Bad {
        char opt;
        const char *text;
        std::vector<std::string> errors;
    };
    // Text without any digits is an error, unlike a blank value, and so is a missing equals sign,
    // for which each parser has its own wording. In the Port_list case "80/tcp" is well formed, so
    // the message names only the element "90".
    const Bad bad[] = {
        {'r', "Retry_count=abc", {"INTERNAL ERROR: Failed to convert string abc to int."}},
        {'x', "Probe_timeout=x1", {"INTERNAL ERROR: Failed to convert string x1 to int."}},
        {'g', "Pingpong_interval=-", {"INTERNAL ERROR: Failed to convert string - to int."}},
        {'r', "Retry_count", {"INTERNAL ERROR: Invalid argument Retry_count."}},
        {'x', "Probe_timeout", {"INTERNAL ERROR: Invalid argument for extension property: Probe_timeout."}},
        {'g', "Nodelist", {"INTERNAL ERROR: Invalid argument for resource group property: Nodelist."}},
        {'r', "Port_list=80/tcp,90",
         {"This list element in System property Port_list is missing a protocol: 90."}},
    };
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.text);
        zrtest::syslog_clear();
        Table t;
        EXPECT_EQ(t.apply(c.opt, c.text), -1);
        EXPECT_EQ(messages(LOG_ERR), c.errors);
    }
    Table t;
    // A null text is refused with -1 as well; only the return code is checked here.
    EXPECT_EQ(zrds_process_sysdef_prop(nullptr, &t.t->r_info->sysdef), -1);
}

TEST(PropsOverride, UnknownNamesAreIgnoredWithADebugLineForResourceAndExtension)
{
    // The level is raised before the overrides run because the expected lines are debug output.
    DebugLevel level(9);
    // An unknown name is not a failure: all three parsers return 0. The group parser differs in
    // that it logs nothing.
    const std::pair<char, std::vector<std::string>> cases[] = {
        {'r', {"Ignore system defined property <Some_property> for when parsing argument list\n"}},
        {'x', {"Ignore extension property <Some_property> for when parsing argument list\n"}},
        {'g', {}},
    };
    for (const auto &[opt, lines] : cases) {
        SCOPED_TRACE(opt);
        zrtest::syslog_clear();
        Table t;
        EXPECT_EQ(t.apply(opt, "Some_property=1"), 0);
        EXPECT_EQ(messages(LOG_DEBUG), lines);
        // The preset 3 shows that the ignored override left this field alone.
        EXPECT_EQ(t.s()->retry_count, 3);
    }
}

TEST(PropsOverride, ALaterOverrideReplacesAnEarlierOne)
{
    Table t;
    EXPECT_EQ(t.apply('r', "Port_list=80/tcp,127.0.0.1/81/tcp"), 0);
    EXPECT_EQ(t.apply('r', "Port_list=90/udp"), 0);
    // The count comes from the list and the numbers from the entries, so this catches a half-done
    // replacement: a new list over the old entries would print "80/6" here.
    EXPECT_EQ(entries_text(t.s()), "90/17");
    EXPECT_EQ(t.apply('x', "Paramtable_version=1"), 0);
    EXPECT_EQ(t.apply('x', "Paramtable_version=2"), 0);
    EXPECT_STREQ(t.x()->paramtable_version, "2");
    EXPECT_EQ(t.apply('g', "Nodelist=a"), 0);
    EXPECT_EQ(t.apply('g', "Nodelist="), 0);
    // An empty value removes a list that an earlier override set, whereas an empty number would
    // leave the earlier value in place.
    EXPECT_EQ(t.g()->nodelist, nullptr);
}

} // namespace
