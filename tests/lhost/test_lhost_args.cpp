// The method command line and the host names a resource proposes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netaddr.h"
#include "zrtest_run.h"

namespace {

// The rows use designated initializers, which must keep the order of these members; a member left
// out takes its default, so a plain row expects no reason and neither flag.
struct ArgsCase {
    const char *name;
    std::vector<std::string> argv; // after the program's name
    bool ok;
    const char *why = "";
    bool creating = false;
    bool updating = false;
};

// Puts a program name in front, because parsing starts after argv[0]. The word list and the argv
// built from it end with this call, while the tests read inv later, so inv must not point into
// them.
bool parse(const std::vector<std::string> &args, netaddr::Invocation &inv, std::string &why)
{
    std::vector<std::string> words = {"lhost_start"};
    words.insert(words.end(), args.begin(), args.end());
    zrtest::Argv argv(words);
    return netaddr::parse_args(argv.argc(), argv.argv(), inv, why);
}

TEST(LhostArgs, MethodCommandLines)
{
    // -g has two uses: followed by another option it is a bare flag, as in "group update", and
    // followed by name=value it carries a property of the group. A bad option is reported before
    // missing ones: "-R lh -q" complains of -q although -T and -G are absent too.
    const ArgsCase cases[] = {
        {.name = "plain", .argv = {"-R", "lh", "-T", "ORNX.lhost", "-G", "rg"}, .ok = true},
        {.name = "creating", .argv = {"-c", "-R", "lh", "-T", "t", "-G", "rg"}, .ok = true, .creating = true},
        {.name = "updating", .argv = {"-R", "lh", "-u", "-T", "t", "-G", "rg"}, .ok = true, .updating = true},
        {.name = "group update", .argv = {"-g", "-R", "lh", "-T", "t", "-G", "rg"}, .ok = true},
        {.name = "group properties",
         .argv = {"-c", "-R", "lh", "-T", "t", "-G", "rg", "-g", "Nodelist=n1,n2", "-g", "RG_mode=Failover"},
         .ok = true,
         .creating = true},
        {.name = "unknown option", .argv = {"-R", "lh", "-q"}, .ok = false, .why = "unknown option -q"},
        {.name = "value missing", .argv = {"-R", "lh", "-T"}, .ok = false, .why = "option -T needs a value"},
        {.name = "no name=value",
         .argv = {"-R", "lh", "-T", "t", "-G", "rg", "-x", "HostnameList"},
         .ok = false,
         .why = "option -x takes name=value, not HostnameList"},
        {.name = "empty name", .argv = {"-R", "lh", "-r", "=1"}, .ok = false, .why = "option -r takes name=value, not =1"},
        {.name = "no group", .argv = {"-R", "lh", "-T", "t"}, .ok = false, .why = "-R, -T and -G are required"},
        {.name = "nothing", .argv = {}, .ok = false, .why = "-R, -T and -G are required"},
    };
    for (const auto &c : cases) {
        // A new Invocation for each row, so that a flag set by one row cannot show up in the next.
        netaddr::Invocation inv;
        std::string why;
        EXPECT_EQ(parse(c.argv, inv, why), c.ok) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        // Checked for refused rows as well; none of them has -c or -u, so both flags must still be
        // false.
        EXPECT_EQ(inv.creating, c.creating) << c.name;
        EXPECT_EQ(inv.updating, c.updating) << c.name;
    }
}

TEST(LhostArgs, OptionsKeepTheirValuesInOrder)
{
    netaddr::Invocation inv;
    std::string why;
    // HostnameList is given twice on purpose: parsing keeps both entries in order and leaves the
    // choice between them to hostnames().
    ASSERT_TRUE(parse({"-R", "lh", "-T", "ORNX.lhost", "-G", "rg", "-r", "Retry_count=2", "-x", "HostnameList=a,b",
                       "-x", "HostnameList=c=d"},
                      inv, why))
        << why;
    EXPECT_EQ(inv.resource, "lh");
    EXPECT_EQ(inv.type, "ORNX.lhost");
    EXPECT_EQ(inv.group, "rg");
    using KV = std::vector<std::pair<std::string, std::string>>;
    // System properties (-r) and extension properties (-x) land in separate lists. A list of
    // pairs, unlike a map, can hold a name twice and keeps the order given.
    EXPECT_EQ(inv.sys, (KV{{"Retry_count", "2"}}));
    // Only the first '=' splits: the rest belongs to the value.
    EXPECT_EQ(inv.ext, (KV{{"HostnameList", "a,b"}, {"HostnameList", "c=d"}}));

    // VALIDATE of a new resource gets its group's properties with -g.
    netaddr::Invocation v;
    // Here -g comes with values, and they must go to grp without mixing with the -x entry. The
    // comma in Nodelist=n1,n2 is not split at this stage.
    ASSERT_TRUE(parse({"-c", "-R", "sa", "-T", "ORNX.sharedaddr", "-G", "rg", "-g", "Nodelist=n1,n2", "-g",
                       "Desired_primaries=1", "-x", "HostnameList=a"},
                      v, why))
        << why;
    EXPECT_EQ(v.grp, (KV{{"Nodelist", "n1,n2"}, {"Desired_primaries", "1"}}));
    EXPECT_EQ(v.ext, (KV{{"HostnameList", "a"}}));
    EXPECT_TRUE(v.creating);
}

// A proposed HostnameList (the last one given) wins, and no cluster is read.
TEST(LhostArgs, ProposedHostnamesNeedNoCluster)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> ext;
        std::vector<std::string> want;
    };
    // ",a,,b," has five items, three of them empty, which leaves a and b. An empty list is no
    // error here: the call succeeds with no names, and VALIDATE is what refuses it. In "last wins"
    // the entry named Other is passed over.
    const Case cases[] = {
        {.name = "one", .ext = {{"HostnameList", "10.0.0.1"}}, .want = {"10.0.0.1"}},
        {.name = "list", .ext = {{"HostnameList", "a,b,c"}}, .want = {"a", "b", "c"}},
        {.name = "empty items dropped", .ext = {{"HostnameList", ",a,,b,"}}, .want = {"a", "b"}},
        {.name = "empty list", .ext = {{"HostnameList", ""}}, .want = {}},
        {.name = "last wins", .ext = {{"HostnameList", "a"}, {"Other", "x"}, {"HostnameList", "b"}}, .want = {"b"}},
    };
    for (const auto &c : cases) {
        // Filled by hand instead of through parse_args(), so that a row tests the choice of names
        // alone.
        netaddr::Invocation inv;
        inv.resource = "lh";
        inv.group = "rg";
        inv.ext = c.ext;
        // Starts with an old entry to show that the call replaces the list and does not append to
        // it; for the empty list the result must really be empty.
        std::vector<std::string> got = {"left over"};
        std::string why;
        EXPECT_TRUE(netaddr::hostnames(inv, got, why)) << c.name << ": " << why;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

} // namespace
