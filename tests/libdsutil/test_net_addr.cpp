// Network address discovery against a real cluster store: which resources
// are examined, their addresses and primaries, skips, failures, retries.
#include <arpa/inet.h>

#include "test_props_store.h"

using props_test::DebugLevel;
using props_test::err_text;
using props_test::messages;

namespace {

// A string array over test-owned strings.
using Names = props_test::StrArray;

// "name@node:ip,ip;" per entry; "null" for no list.
std::string render(const zrds_net_resource_list_t *l)
{
    // A null list and a list without entries must render differently, as "null" and as an empty
    // string, because the cases below expect one or the other.
    if (l == nullptr)
        return "null";
    std::string out;
    for (int i = 0; i < l->num_entries; i++) {
        const zrds_net_resource_t &r = l->entries[i];
        out += std::string(r.name) + "@" + std::to_string(r.nodeid) + ":";
        for (int j = 0; j < r.num_ip; j++) {
            struct in_addr a;
            // The addresses are held in network byte order, so they go into s_addr without
            // conversion.
            a.s_addr = r.ips[j];
            if (j > 0)
                out += ",";
            // inet_ntoa returns a static buffer that its next call overwrites, so the text is
            // appended to out before the loop goes on.
            out += inet_ntoa(a);
        }
        out += ";";
    }
    return out;
}

// A table holding only what discovery reads.
struct Table {
    zrds_sysdef_prop_t sysdef{};
    zrds_r_info_t r{};
    zrds_rg_info_t rg{};
    zrds_ptable_t t{};
    // The arrays are borrowed and must outlive the table; the const_casts are there because the
    // structures hold non-const pointers. t points at the sibling members r and rg, and r at
    // sysdef, so a copied Table would still refer to the one it was copied from.
    Table(const zrha_str_array_t *used, int scalable, const zrha_str_array_t *rlist)
    {
        sysdef.network_resources_used = const_cast<zrha_str_array_t *>(used);
        sysdef.scalable = scalable;
        r.sysdef = &sysdef;
        rg.resource_list = const_cast<zrha_str_array_t *>(rlist);
        t.r_info = &r;
        t.rg_info = &rg;
    }
};

// Sets up two groups that differ in where they run. web-rg is online on this node, so its host lh1
// is reported with node id 1, while net-rg is online nowhere, so lh2 gets -1. web belongs to
// web-rg but is no network resource and has to be passed over.
class NetAddr : public props_test::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        must("group create web-rg -p Nodelist=" + me() + ",nodeb --force -p RG_state@" + me() + "=ONLINE");
        must("resource create lh1 -g web-rg -t ORNX.lhost -x HostnameList=localhost,10.1.1.1");
        must("resource create web -g web-rg -t ORNX.cvn -p Port_list=80/tcp -x Confdir_list=/a");
        must("group create net-rg -p Nodelist=" + me() + ",nodeb");
        must("resource create lh2 -g net-rg -t ORNX.lhost -x HostnameList=10.2.2.2");
        // The tests compare whole message lists, so whatever the setup commands logged has to go
        // first.
        zrtest::syslog_clear();
    }
};

const char *scalable_refusal = "INTERNAL ERROR: No SharedAddress resources were specified for property "
                               "Network_resources_used for a scalable resource..";

// A non-empty Network_resources_used decides the result for failover and scalable resources alike.
// If it is unset or empty, a failover resource falls back to its group's resource list, and a
// scalable one is refused with an error. A group whose resources are all of other kinds gives an
// empty list, whereas a missing resource list gives a null one; both return 0.
TEST_F(NetAddr, NetworkResourcesUsedWinsOverTheGroupsResourceList)
{
    Names lh2({"lh2"}), none({}), rlist({"lh1", "web"}), only_web({"web"});
    struct Case {
        const char *name;
        const zrha_str_array_t *used;
        int scalable;
        const zrha_str_array_t *rlist;
        int rc;
        std::string list;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"used, failover", &lh2.a, 0, &rlist.a, 0, "lh2@-1:10.2.2.2;", {}},
        {"used, scalable", &lh2.a, 1, &rlist.a, 0, "lh2@-1:10.2.2.2;", {}},
        {"unset, failover", nullptr, 0, &rlist.a, 0, "lh1@1:127.0.0.1,10.1.1.1;", {}},
        {"empty, failover", &none.a, 0, &rlist.a, 0, "lh1@1:127.0.0.1,10.1.1.1;", {}},
        {"unset, scalable", nullptr, 1, &rlist.a, -1, "null", {scalable_refusal}},
        {"empty, scalable", &none.a, 1, &rlist.a, -1, "null", {scalable_refusal}},
        {"group without network resources", nullptr, 0, &only_web.a, 0, "", {}},
        {"no resource list", nullptr, 0, nullptr, 0, "null", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case keeps one case's refusal out of the next case's expected errors.
        zrtest::syslog_clear();
        Table t(c.used, c.scalable, c.rlist);
        // The pointer starts out non-null and aimed at something that is no list. A "null" result
        // therefore shows that the call itself reset it, on failure as well as when there is no
        // resource list.
        zrds_net_resource_list_t *list = reinterpret_cast<zrds_net_resource_list_t *>(&t);
        EXPECT_EQ(zrds_get_ipaddrs_to_use(&t.t, &list), c.rc);
        EXPECT_EQ(render(list), c.list);
        EXPECT_EQ(messages(LOG_ERR), c.errors);
        // Some cases arrive here with a null list, which the free function has to accept.
        zrds_free_net_resource_list(list);
    }
    EXPECT_EQ(zrds_get_ipaddrs_to_use(nullptr, nullptr), -1);
}

// Fixes the order of the work: a resource is first tested for being a network resource, and the
// primary of its group is looked up after that. This is why web produces no message about its
// group.
TEST_F(NetAddr, DiscoveryTellsWhatItExaminesInTheDebugLog)
{
    Names rlist({"lh1", "web"});
    Table t(nullptr, 0, &rlist.a);
    DebugLevel level(9, root->path());
    zrtest::syslog_clear();
    zrds_net_resource_list_t *list = nullptr;
    ASSERT_EQ(zrds_get_ipaddrs_to_use(&t.t, &list), 0);
    // Asks for level 1, which the level of 9 set above lets through, so the dump joins the
    // discovery's own messages.
    zrds_print_snrl(1, list);
    EXPECT_EQ(messages(LOG_DEBUG),
              (std::vector<std::string>{"Gathering network addresses from the resource list\n",
                                        "Resource <lh1> is a network resource\n",
                                        "RG <web-rg> is online on nodeid <1>\n",
                                        "Resource <web> is not a network resource\n",
                                        "Returning <0> from get ip address to use\n",
                                        "Net Resource List contains <1> entries:\n",
                                        "[0]\tName <lh1>\tNodeId <1>\tNumIP <2>:\n",
                                        "\t\t\t<2130706433>\t<127.0.0.1>\n",
                                        "\t\t\t<167837953>\t<10.1.1.1>\n"}));
    zrds_free_net_resource_list(list);
}

// Separates two degrees of failure. A resource that cannot be opened (nosuch) or whose type cannot
// be classified (plain) gets no entry, while one with a bad or empty host list keeps its entry
// with the addresses that remain, possibly none. Neither makes the discovery fail.
TEST_F(NetAddr, UnreadableResourcesAreSkippedAndBadHostsLeftOut)
{
    // The type declares neither of the network flags, so reading Is_Logical_hostname from it fails
    // with a property error.
    register_text("TEST.plain", "type TEST.plain\nrt RT_basedir string /opt/plain\n");
    must("resource create plain -g net-rg -t TEST.plain");
    must("resource create lh3 -g net-rg -t ORNX.lhost -x HostnameList=bad.invalid,10.3.3.3");
    must("resource create lh4 -g net-rg -t ORNX.lhost -x HostnameList=");
    zrtest::syslog_clear();
    Names used({"nosuch", "plain", "lh3", "lh4"});
    // No group resource list is needed even though the resource is scalable, because the names in
    // use are given.
    Table t(&used.a, 1, nullptr);
    zrds_net_resource_list_t *list = nullptr;
    ASSERT_EQ(zrds_get_ipaddrs_to_use(&t.t, &list), 0);
    EXPECT_EQ(render(list), "lh3@-1:10.3.3.3;lh4@-1:;");
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to retrieve the resource handle: " + err_text(ZRHA_ERR_RSRC) + ".",
                  "Failed to retrieve the resource type property Is_Logical_hostname: " + err_text(ZRHA_ERR_PROP) +
                      ".",
                  "Failed to check whether the resource is a network address resource.",
                  "Failed to retrieve the host information for bad.invalid: Unknown host.",
                  "Conversion of hostnames failed."}));
    zrds_free_net_resource_list(list);
}

// Unlike an unreadable resource, a group that may have more than one primary stops everything. lh1
// comes first and is good, yet its entry is not handed out either: the result is -1 and a null
// list.
TEST_F(NetAddr, AGroupWithTwoPrimariesFailsTheWholeDiscovery)
{
    must("group set net-rg -p Maximum_primaries=2");
    Names used({"lh1", "lh2"});
    Table t(&used.a, 0, nullptr);
    zrds_net_resource_list_t *list = nullptr;
    EXPECT_EQ(zrds_get_ipaddrs_to_use(&t.t, &list), -1);
    EXPECT_EQ(list, nullptr);
    // The messages run from the innermost check outwards, as the primary lookup's refusal is
    // followed by one line from each stage that passes the failure on.
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{"Maximum Primaries is 2. It should be 1.",
                                        "Failed to retrieve the current primary node.",
                                        "Failed to get host names from the resource."}));
}

// The kind comes from the two flags of the resource's type, and the logical hostname flag takes
// precedence when both are set. A type with neither flag true, such as that of web, is reported as
// not a network resource, with return value 0.
TEST_F(NetAddr, KindFollowsTheTypesFlags)
{
    register_text("TEST.both", "type TEST.both\nrt Is_Logical_hostname boolean TRUE\n"
                               "rt Is_Shared_address boolean TRUE\nextension HostnameList stringarray\n");
    register_text("TEST.sa", "type TEST.sa\nrt Is_Logical_hostname boolean FALSE\n"
                             "rt Is_Shared_address boolean TRUE\nextension HostnameList stringarray\n");
    must("resource create both -g net-rg -t TEST.both");
    must("resource create sa -g net-rg -t TEST.sa");
    const std::pair<const char *, int> cases[] = {
        {"both", ZRDS_NET_LOGICAL_HOSTNAME},
        {"sa", ZRDS_NET_SHARED_ADDRESS},
        {"lh2", ZRDS_NET_LOGICAL_HOSTNAME},
        {"web", ZRDS_NET_NOT_NETWORK},
    };
    for (const auto &[name, want] : cases) {
        SCOPED_TRACE(name);
        zrha_resource_t h = nullptr;
        ASSERT_EQ(zrha_resource_open(name, nullptr, &h), 0);
        int kind = -1;
        EXPECT_EQ(zrds_get_net_resource_type(h, &kind), 0);
        EXPECT_EQ(kind, want);
        zrha_resource_close(h);
    }
    int kind = -1;
    EXPECT_EQ(zrds_get_net_resource_type(nullptr, &kind), -1);
    // Left uninitialised on purpose: the node id of -1 read afterwards must come from the failing
    // call. The other fields are not read, since nothing here shows them to be set.
    zrds_net_resource_t res;
    EXPECT_EQ(zrds_get_ipaddrs_from_r(nullptr, &res), -1);
    EXPECT_EQ(res.nodeid, -1);
    // The log was last cleared in SetUp, so this also proves that classifying the four resources
    // above logged no error.
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "INTERNAL ERROR: Failed to retrieve the resource type name: Network resource handle is null.",
                  "INTERNAL ERROR: Cannot retrieve hostnames: NULL resource handle ."}));
}

// A change to the store during discovery must lead to a fresh read, not to an error or to a mix of
// old and new values.
TEST_F(NetAddr, ChangedResourceIsReadAgainFromTheStart)
{
    // The host names change while the discovery holds the resource's handle.
    zrtest::fault_hook("zrha_resource_get", "Type", zrctl_cmd("resource set lh2 -x HostnameList=10.9.9.9"));
    Names used({"lh2"});
    Table t(&used.a, 0, nullptr);
    zrds_net_resource_list_t *list = nullptr;
    ASSERT_EQ(zrds_get_ipaddrs_to_use(&t.t, &list), 0);
    EXPECT_EQ(render(list), "lh2@-1:10.9.9.9;");
    EXPECT_EQ(messages(LOG_INFO), std::vector<std::string>{"Retrying to retrieve the resource information."});
    EXPECT_TRUE(messages(LOG_ERR).empty());
    zrds_free_net_resource_list(list);
}

// Injects the sequence error itself in place of a real change. The store stays as it was, so the
// retry has to end with the unchanged address 10.2.2.2. The entries of info belong to those of
// cases by index, as each kind of read logs its own retry message.
TEST_F(NetAddr, ChangesMetAtEveryReadAreRetried)
{
    const std::pair<std::string, std::string> cases[] = {
        {"zrha_resource_get", "Group"},
        {"zrha_resourcetype_get", "Is_Logical_hostname"},
    };
    const std::vector<std::string> info[] = {
        {"Retrying to retrieve the resource information."},
        {"Retrying to retrieve the resource type information."},
    };
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].second);
        // Removes the previous round's fault so that the retry seen in this round can come from no
        // other read.
        zrtest::fault_clear();
        zrtest::syslog_clear();
        zrtest::fault_add(cases[i].first, cases[i].second, ZRHA_ERR_SEQID, 1);
        Names used({"lh2"});
        Table t(&used.a, 0, nullptr);
        zrds_net_resource_list_t *list = nullptr;
        ASSERT_EQ(zrds_get_ipaddrs_to_use(&t.t, &list), 0);
        EXPECT_EQ(render(list), "lh2@-1:10.2.2.2;");
        EXPECT_EQ(messages(LOG_INFO), info[i]);
        zrds_free_net_resource_list(list);
    }
}

// Discovery by group name needs no table, as it takes the resource list from the store. The hook
// adds lh5 to the group while that list is being read; the retry must then return lh1 and lh5 and
// still leave out web, which is in the group too.
TEST_F(NetAddr, GroupByNameReadsItsResourceListLive)
{
    zrtest::fault_hook("zrha_resourcegroup_get", "Resource_list",
                       zrctl_cmd("resource create lh5 -g web-rg -t ORNX.lhost -x HostnameList=10.5.5.5"));
    zrds_net_resource_list_t *list = nullptr;
    ASSERT_EQ(zrds_get_ipaddrs_from_rg("web-rg", &list), 0);
    EXPECT_EQ(render(list), "lh1@1:127.0.0.1,10.1.1.1;lh5@1:10.5.5.5;");
    EXPECT_EQ(messages(LOG_INFO),
              std::vector<std::string>{"Retrying to retrieve the resource group information."});
    zrds_free_net_resource_list(list);

    // list still holds the address freed just above, so the null check below shows that a failing
    // call resets it and leaves no dangling pointer behind.
    EXPECT_EQ(zrds_get_ipaddrs_from_rg("nogroup", &list), -1);
    EXPECT_EQ(zrds_get_ipaddrs_from_rg(nullptr, &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to retrieve the resource group handle: " + err_text(ZRHA_ERR_RG) + ".",
                  "INTERNAL ERROR: Failed to retrieve host names: Null argument passed for resource group name."}));
}

// Flattens the per-resource lists into one array in the order of the names used: two addresses
// from lh1, none from web and two from lh2, which makes 4.
TEST_F(NetAddr, AllAddressesOfTheResourceInOneArray)
{
    must("resource set lh2 -x HostnameList=10.2.2.2,10.2.2.3");
    Names used({"lh1", "web", "lh2"});
    Table t(&used.a, 0, nullptr);
    DebugLevel level(1, root->path());
    zrtest::syslog_clear();
    zrds_host_ip_t *ips = nullptr;
    int count = 0;
    ASSERT_EQ(zrds_get_all_ip_for_r(&t.t, &ips, &count), 0);
    ASSERT_EQ(count, 4);
    const char *want[] = {"127.0.0.1", "10.1.1.1", "10.2.2.2", "10.2.2.3"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(ips[i].host, want[i]);
        EXPECT_EQ(ips[i].ip[3], static_cast<uint8_t>(want[i][strlen(want[i]) - 1] - '0'));
    }
    // At level 1 the message that web-rg is online does not appear, while the one that net-rg is
    // not online does.
    EXPECT_EQ(messages(LOG_DEBUG),
              (std::vector<std::string>{"RG <net-rg> is not online on any of its primaries\n",
                                        "Found 4 IPs for this service entry", "Service IP #0 name = 127.0.0.1.",
                                        "Service IP #1 name = 10.1.1.1.", "Service IP #2 name = 10.2.2.2.",
                                        "Service IP #3 name = 10.2.2.3."}));
    // One free returns the whole result, with no separate release per entry.
    free(ips);

    // No network resource: the message, success, and both places untouched.
    Names only_web({"web"});
    Table w(&only_web.a, 0, nullptr);
    zrtest::syslog_clear();
    // Both values serve as recognisable marks and the pointer is not followed. Since the call
    // returns 0 without writing to them, a caller has to initialise its own count and pointer
    // before the call.
    ips = reinterpret_cast<zrds_host_ip_t *>(&w);
    count = 99;
    EXPECT_EQ(zrds_get_all_ip_for_r(&w.t, &ips, &count), 0);
    EXPECT_EQ(count, 99);
    EXPECT_EQ(ips, reinterpret_cast<zrds_host_ip_t *>(&w));
    EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{"No network resources found for resource."});
}

} // namespace
