// Node ids and a resource group's primary, against a real cluster store.
#include "test_props_store.h"

using props_test::DebugLevel;
using props_test::err_text;
using props_test::messages;

namespace {

// Needs nothing beyond the store fixture, whose cluster has this node with id 1 and nodeb with id
// 2.
class NetNode : public props_test::StoreTest {};

// The two lookups treat an unknown name differently. zrds_get_nodeid returns -1 and sets the id to
// -1, while zrds_nodename_to_nodeid logs an error and returns 1. Code that has to detect an
// unknown node needs the first one.
TEST_F(NetNode, NodeNamesMapToTheirIds)
{
    int id = 0;
    EXPECT_EQ(zrds_get_nodeid(me().c_str(), &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(zrds_get_nodeid("nodeb", &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(zrds_nodename_to_nodeid("nodeb"), 2);
    EXPECT_TRUE(messages(LOG_ERR).empty());

    EXPECT_EQ(zrds_get_nodeid("ghost", &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(zrds_nodename_to_nodeid("ghost"), 1);
    EXPECT_EQ(zrds_get_nodeid(nullptr, &id), -1);
    EXPECT_EQ(zrds_get_nodeid("nodeb", nullptr), -1);
    // The first two messages belong to the two lookups of ghost, the last two to the null name and
    // the null result pointer.
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to retrieve the property NodeId_Nodename for ghost: " + err_text(ZRHA_ERR_MEMBER) + ".",
                  "Failed to retrieve the node id for node ghost : " + err_text(ZRHA_ERR_MEMBER) + ".",
                  "INTERNAL ERROR: Cannot convert nodename to nodeid; Nodename is null.",
                  "INTERNAL ERROR: Cannot convert the nodename to nodeid; No space allocated for the node id."}));
}

// The primary limits are checked before any node's state: in the first two cases the group is
// online, yet no node is reported in the debug log.
TEST_F(NetNode, PrimaryChecksAndSearch)
{
    // rc and id have to be read together, because an rc of 0 does not mean that a primary was
    // found. A group that is offline everywhere gives 0 with id -1.
    struct Case {
        const char *name;
        std::string props; // zrctl group set options
        int rc, id;
        std::vector<std::string> errors;
        std::vector<std::string> debug;
    };
    const std::string on_me = "--force -p RG_state@" + me() + "=ONLINE";
    // The limits reject 2 but let 0 pass. With the group online on both nodes the search still
    // visits the whole node list, logs an error and returns 0 with the node found last, so id is 2
    // and not 1.
    const Case cases[] = {
        {"two primaries allowed", "-p Maximum_primaries=2 " + on_me, -1, -1,
         {"Maximum Primaries is 2. It should be 1."}, {}},
        {"two primaries desired", "-p Maximum_primaries=1 -p Desired_primaries=2 " + on_me, -1, -1,
         {"Desired Primaries is 2. It should be 1."}, {}},
        {"offline everywhere", "--force -p RG_state@nodeb=OFFLINE", 0, -1, {},
         {"RG <grp> is not online on any of its primaries\n"}},
        {"online here", on_me, 0, 1, {}, {"RG <grp> is online on nodeid <1>\n"}},
        {"no primaries at all", "-p Maximum_primaries=0 -p Desired_primaries=0 --force -p RG_state@nodeb=ONLINE", 0, 2, {},
         {"RG <grp> is online on nodeid <2>\n"}},
        {"online on both", on_me + " --force -p RG_state@nodeb=ONLINE", 0, 2,
         {"Resource group is online on more than one node."},
         {"RG <grp> is online on nodeid <1>\n", "RG <grp> is online on nodeid <2>\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        must("group create grp -p Nodelist=" + me() + ",nodeb");
        must("group set grp " + c.props);
        DebugLevel level(9, root->path());
        zrtest::syslog_clear();
        // 7 is neither a node id of this cluster nor the failure value, so a result that was not
        // written would show up.
        int id = 7;
        EXPECT_EQ(zrds_get_rg_primary_node("grp", &id), c.rc);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(messages(LOG_ERR), c.errors);
        EXPECT_EQ(messages(LOG_DEBUG), c.debug);
        // Every round creates grp anew, so it has to be gone before the next one; this also keeps
        // a case's limits and states from reaching the next.
        must("group delete grp");
    }
}

// An unknown group resets the id from 7 to -1. A null name and a null result pointer are each
// refused with a message of their own.
TEST_F(NetNode, AbsentArgumentsAndUnknownGroups)
{
    int id = 7;
    EXPECT_EQ(zrds_get_rg_primary_node("nogroup", &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(zrds_get_rg_primary_node(nullptr, &id), -1);
    EXPECT_EQ(zrds_get_rg_primary_node("nogroup", nullptr), -1);
    EXPECT_EQ(messages(LOG_ERR),
              (std::vector<std::string>{
                  "Failed to open the resource group handle: " + err_text(ZRHA_ERR_RG) + ".",
                  "INTERNAL ERROR: Can't get primary node; Resource group name is NULL.",
                  "INTERNAL ERROR: Failed to retrieve the primary node;No space allocated for the node id."}));
}

// A member error while reading one node's state concerns that node alone. It is noted in the debug
// log, not as an error, and the search moves on to the next node.
TEST_F(NetNode, NodeOutsideTheClusterIsPassedOver)
{
    must("group create grp -p Nodelist=" + me() + ",nodeb --force -p RG_state@nodeb=ONLINE");
    // The fault meets the first state read, which is for this node because it leads the node list;
    // the read for nodeb then succeeds and yields 2.
    zrtest::fault_add("zrha_resourcegroup_get", "RG_state_Node", ZRHA_ERR_MEMBER, 1);
    DebugLevel level(9, root->path());
    zrtest::syslog_clear();
    int id = 0;
    EXPECT_EQ(zrds_get_rg_primary_node("grp", &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(messages(LOG_DEBUG), (std::vector<std::string>{"node <" + me() + "> is not in the cluster\n",
                                                             "RG <grp> is online on nodeid <2>\n"}));
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

// The counterpart to the node outside the cluster: any other error, here an internal one, ends the
// search with -1 and an id of -1 instead of passing over the node.
TEST_F(NetNode, StateReadFailureFailsTheSearch)
{
    must("group create grp -p Nodelist=" + me() + ",nodeb");
    zrtest::fault_add("zrha_resourcegroup_get", "RG_state_Node", ZRHA_ERR_INTERNAL, 1);
    int id = 0;
    EXPECT_EQ(zrds_get_rg_primary_node("grp", &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{"Failed to retrieve the resource group property "
                                                          "RG_state_Node: " +
                                                          err_text(ZRHA_ERR_INTERNAL) + "."});
}

// A result of 1 would be the primary from before the change. Getting 2 shows that the states were
// read after the search had started over.
TEST_F(NetNode, ChangedGroupStartsTheSearchOver)
{
    must("group create grp -p Nodelist=" + me() + ",nodeb --force -p RG_state@" + me() + "=ONLINE");
    // The group is changed and moves to nodeb while the search holds its handle.
    zrtest::fault_hook("zrha_resourcegroup_get", "Nodelist",
                       zrctl_cmd("group set grp -p Pathprefix=/moved --force -p RG_state@" + me() +
                                 "=OFFLINE --force -p RG_state@nodeb=ONLINE"));
    int id = 0;
    EXPECT_EQ(zrds_get_rg_primary_node("grp", &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(messages(LOG_INFO), std::vector<std::string>{"Retrying to retrieve the resource group information."});
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

// Node id lookups handle a sequence error differently from group reads: the change made by adding
// nodec is noted at info level, nothing is retried, and the call returns 0.
TEST_F(NetNode, ChangedClusterWhileReadingANodeIdIsIgnored)
{
    zrtest::fault_hook("zrha_cluster_get", "NodeId_Nodename", zrctl_cmd("node add nodec 3"));
    int id = 0;
    EXPECT_EQ(zrds_get_nodeid("nodeb", &id), 0);
    EXPECT_EQ(messages(LOG_INFO),
              std::vector<std::string>{"Ignoring the ZRHA_ERR_SEQID while retrieving NodeId_Nodename"});
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

} // namespace
