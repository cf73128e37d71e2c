// The HA API's reads: every kind of value as written, per-node values, the
// codes for what an object does not define and for unknown nodes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "zr_store.h"
#include "zr_store_config.h"
#include "zrha_fixture.h"
#include "zrtest_util.h"

namespace zrtest {
namespace {

// Reads resources, groups, types and the cluster through the HA API, then checks the zr::Store
// layer directly. Most tests run on the StoreTest fixture, whose store already holds r1 of type
// TEST.web in group rg1. They change it with must(), open a handle, read by property tag and close
// the handle. A result arrives through the last argument, whose type has to fit the property: int,
// text, zrha_str_array_t or zrha_extprop_value_t. strings() copies a list into a vector so that it
// can be compared whole. The later tests cover fork, rollback and a change of root within one
// process.
std::vector<std::string> strings(const zrha_str_array_t *a)
{
    // A null list gives an empty vector too, so a test that must tell null from empty has to check
    // the pointer itself first.
    std::vector<std::string> out;
    for (uint32_t i = 0; a != nullptr && i < a->count; ++i)
        out.push_back(a->values[i]);
    return out;
}

using Strings = std::vector<std::string>;

// Mixes properties set here with ones left alone: Monitored_switch, Type, Group, Port_list and
// Resource_dependencies_weak are not in the command.
TEST_F(StoreTest, ResourceSystemPropertiesReadBackAsWritten)
{
    must("resource set r1 -p Retry_count=5 -p Failover_mode=HARD -p Scalable=TRUE -p On_off_switch=DISABLED"
         " -p Resource_dependencies=st1,st2");
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    // Words in the command come back as numbers: TRUE reads as 1, DISABLED as 0 and HARD as
    // ZRHA_FOMODE_HARD.
    struct IntCase {
        const char *tag;
        int want;
    } ints[] = {{"Retry_count", 5}, {"Failover_mode", ZRHA_FOMODE_HARD}, {"Scalable", 1},
                {"On_off_switch", 0}, {"Monitored_switch", 1}};
    for (const auto &c : ints) {
        // Starts at -1 so that a call that returns 0 without storing a result cannot pass for
        // On_off_switch's expected 0.
        int v = -1;
        EXPECT_EQ(zrha_resource_get(h, c.tag, &v), 0) << c.tag;
        EXPECT_EQ(v, c.want) << c.tag;
    }
    struct TextCase {
        const char *tag;
        const char *want;
    } texts[] = {{"Type", "TEST.web"}, {"Group", "rg1"}};
    for (const auto &c : texts) {
        char *v = nullptr;
        ASSERT_EQ(zrha_resource_get(h, c.tag, &v), 0) << c.tag;
        EXPECT_STREQ(v, c.want) << c.tag;
    }
    struct ListCase {
        const char *tag;
        Strings want;
    } lists[] = {{"Port_list", {"8080/tcp", "8081/tcp"}},
                 {"Resource_dependencies", {"st1", "st2"}},
                 {"Resource_dependencies_weak", {}}};
    for (const auto &c : lists) {
        zrha_str_array_t *v = nullptr;
        ASSERT_EQ(zrha_resource_get(h, c.tag, &v), 0) << c.tag;
        // An empty list is an array with count 0, not a null pointer. Resource_dependencies_weak
        // depends on this check, since strings() would turn null into the same empty vector.
        ASSERT_NE(v, nullptr) << c.tag;
        EXPECT_EQ(strings(v), c.want) << c.tag;
        EXPECT_EQ(v->all_values, 0);
    }
    EXPECT_EQ(zrha_resource_close(h), 0);
}

// An extension property is read with the tag "Extension" followed by its own name. The result
// carries prop_type, which tells the reader which member of val holds the value.
TEST_F(StoreTest, ExtensionPropertiesCarryTheirDeclaredTypes)
{
    // The comma in Label=a,b does not split the value, because Label is declared as a string. It
    // reads back as the single text "a,b", while the string array Confdir_list reads as separate
    // elements.
    must("resource set r1 -x Probe_timeout=12 -x Secure=true -x Mode=fast -x Label=a,b");
    zrha_resource_t h = nullptr;
    // With a null group the resource is found by its name alone.
    ASSERT_EQ(zrha_resource_open("r1", nullptr, &h), 0);
    zrha_extprop_value_t *v = nullptr;
    ASSERT_EQ(zrha_resource_get(h, "Extension", "Confdir_list", &v), 0);
    // Stops the test on a wrong type, because the next line follows val_strarray as a pointer,
    // which is valid only for a string array.
    ASSERT_EQ(v->prop_type, ZRHA_PTYPE_STRINGARRAY);
    EXPECT_EQ(strings(v->val.val_strarray), (Strings{"/a", "/b"}));
    ASSERT_EQ(zrha_resource_get(h, "Extension", "Probe_timeout", &v), 0);
    EXPECT_EQ(v->prop_type, ZRHA_PTYPE_INT);
    EXPECT_EQ(v->val.val_int, 12);
    ASSERT_EQ(zrha_resource_get(h, "Extension", "Secure", &v), 0);
    EXPECT_EQ(v->prop_type, ZRHA_PTYPE_BOOLEAN);
    EXPECT_EQ(v->val.val_boolean, 1);
    ASSERT_EQ(zrha_resource_get(h, "Extension", "Mode", &v), 0);
    EXPECT_EQ(v->prop_type, ZRHA_PTYPE_ENUM);
    // An enum comes back as text in val_str, not as a number, and in upper case although it was
    // set as "fast".
    EXPECT_STREQ(v->val.val_str, "FAST");
    ASSERT_EQ(zrha_resource_get(h, "Extension", "Label", &v), 0);
    EXPECT_EQ(v->prop_type, ZRHA_PTYPE_STRING);
    EXPECT_STREQ(v->val.val_str, "a,b");
    zrha_resource_close(h);
}

// Nothing is set before these reads, so what answers is either a default or an error code.
TEST_F(StoreTest, DefaultsAndUndefinedProperties)
{
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    int v = -1;
    EXPECT_EQ(zrha_resource_get(h, "Retry_count", &v), 0);
    EXPECT_EQ(v, 2); // the type's default
    zrha_extprop_value_t *e = nullptr;
    EXPECT_EQ(zrha_resource_get(h, "Extension", "Probe_timeout", &e), 0);
    EXPECT_EQ(e->val.val_int, 30);
    // Declared without a default and never set, or never declared: 15.
    zrha_str_array_t *a = nullptr;
    EXPECT_EQ(zrha_resource_get(h, "Network_resources_used", &a), ZRHA_ERR_PROP);
    EXPECT_EQ(zrha_resource_get(h, "Extension", "Label", &e), ZRHA_ERR_PROP);
    EXPECT_EQ(zrha_resource_get(h, "Extension", "No_such", &e), ZRHA_ERR_PROP);
    EXPECT_EQ(zrha_resource_get(h, "Cheap_probe_interval", &v), ZRHA_ERR_PROP);
    // Type has no per-node form, so the tag Type_Node is itself unknown. The code is the one for a
    // property, not ZRHA_ERR_MEMBER for the node "x".
    EXPECT_EQ(zrha_resource_get(h, "Type_Node", "x", &v), ZRHA_ERR_PROP);
    zrha_resource_close(h);
}

// A tag ending in _Node takes a node name, and the plain tag reads the value of the node the test
// runs on. The two nodes get different states, so a read that mixed them up would fail.
TEST_F(StoreTest, PerNodeValues)
{
    std::string self = hostname();
    must("resource set r1 --force -p Resource_state@nodeb=ONLINE --force -p Resource_state@" + self + "=START_FAILED");
    must("group set rg1 --force -p RG_state@nodeb=PENDING_ONLINE");
    // The call names no node: the status is recorded for this host. The cases below find it under
    // Status_Node with this host's name, while nodeb keeps its default.
    ASSERT_EQ(zrha_resource_setstatus("r1", "rg1", ZRHA_RSTATUS_DEGRADED, "Service is degraded."), 0);

    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0);
    struct Case {
        const char *tag;
        const char *node; // null: the tag without a node
        int want;
    } cases[] = {
        {"Resource_state_Node", "nodeb", ZRHA_RSTATE_ONLINE},
        {"Resource_state_Node", self.c_str(), ZRHA_RSTATE_START_FAILED},
        {"Resource_state", nullptr, ZRHA_RSTATE_START_FAILED},
        {"Status_Node", self.c_str(), ZRHA_RSTATUS_DEGRADED},
        {"Status", nullptr, ZRHA_RSTATUS_DEGRADED},
        {"Status_Node", "nodeb", ZRHA_RSTATUS_OFFLINE}, // never set: the default
    };
    for (const auto &c : cases) {
        int v = -1;
        // The node name goes between the tag and the result. A plain tag must be called without
        // it, hence the two forms.
        int rc = c.node ? zrha_resource_get(h, c.tag, c.node, &v) : zrha_resource_get(h, c.tag, &v);
        EXPECT_EQ(rc, 0) << c.tag << " " << (c.node ? c.node : "");
        EXPECT_EQ(v, c.want) << c.tag << " " << (c.node ? c.node : "");
    }
    char *msg = nullptr;
    ASSERT_EQ(zrha_resource_get(h, "Status_msg_Node", self.c_str(), &msg), 0);
    EXPECT_STREQ(msg, "Service is degraded.");
    int v = -1;
    // An unknown node is an error, unlike a known node without a value: nodeb's status was never
    // set and still reads as OFFLINE with code 0.
    EXPECT_EQ(zrha_resource_get(h, "Resource_state_Node", "nosuchnode", &v), ZRHA_ERR_MEMBER);
    EXPECT_EQ(zrha_resource_get(h, "Status_Node", "nosuchnode", &v), ZRHA_ERR_MEMBER);
    zrha_resource_close(h);

    zrha_resourcegroup_t g = nullptr;
    ASSERT_EQ(zrha_resourcegroup_open("rg1", &g), 0);
    EXPECT_EQ(zrha_resourcegroup_get(g, "RG_state_Node", "nodeb", &v), 0);
    EXPECT_EQ(v, ZRHA_RGSTATE_PENDING_ONLINE);
    EXPECT_EQ(zrha_resourcegroup_get(g, "RG_state", &v), 0);
    // Only nodeb was made PENDING_ONLINE, so the plain tag, which reads this host, still gives
    // OFFLINE.
    EXPECT_EQ(v, ZRHA_RGSTATE_OFFLINE);
    EXPECT_EQ(zrha_resourcegroup_get(g, "RG_state_Node", "nosuchnode", &v), ZRHA_ERR_MEMBER);
    zrha_resourcegroup_close(g);
}

TEST_F(StoreTest, GroupProperties)
{
    // Gives the group a second resource, so that Resource_list has an order to check: r1, then r2.
    must("resource create r2 -g rg1 -t TEST.web");
    must("group set rg1 -p Pathprefix=/global/rg1 -p RG_mode=Scalable -p Maximum_primaries=2");
    zrha_resourcegroup_t g = nullptr;
    ASSERT_EQ(zrha_resourcegroup_open("rg1", &g), 0);
    zrha_str_array_t *a = nullptr;
    ASSERT_EQ(zrha_resourcegroup_get(g, "Resource_list", &a), 0);
    EXPECT_EQ(strings(a), (Strings{"r1", "r2"}));
    ASSERT_EQ(zrha_resourcegroup_get(g, "Nodelist", &a), 0);
    EXPECT_EQ(strings(a), (Strings{hostname(), "nodeb"}));
    ASSERT_EQ(zrha_resourcegroup_get(g, "Global_resources_used", &a), 0);
    // An unset list can also read as empty with code 0. Compare Network_resources_used of a
    // resource, which answers ZRHA_ERR_PROP.
    EXPECT_EQ(a->count, 0u);
    struct Case {
        const char *tag;
        // Maximum_primaries and RG_mode were set above. Desired_primaries and
        // Implicit_network_dependencies were not, and show that changing the others leaves them at
        // 1.
        int want;
    } cases[] = {{"Maximum_primaries", 2}, {"Desired_primaries", 1}, {"RG_mode", ZRHA_RGMODE_SCALABLE},
                 {"Implicit_network_dependencies", 1}};
    for (const auto &c : cases) {
        int v = -1;
        EXPECT_EQ(zrha_resourcegroup_get(g, c.tag, &v), 0) << c.tag;
        EXPECT_EQ(v, c.want) << c.tag;
    }
    char *p = nullptr;
    ASSERT_EQ(zrha_resourcegroup_get(g, "Pathprefix", &p), 0);
    EXPECT_STREQ(p, "/global/rg1");
    int v = 0;
    EXPECT_EQ(zrha_resourcegroup_get(g, "No_such_property", &v), ZRHA_ERR_PROP);
    zrha_resourcegroup_close(g);
}

TEST_F(StoreTest, TypeAndClusterProperties)
{
    zrha_resourcetype_t t = nullptr;
    ASSERT_EQ(zrha_resourcetype_open("TEST.web", &t), 0);
    char *s = nullptr;
    ASSERT_EQ(zrha_resourcetype_get(t, "RT_basedir", &s), 0);
    // The base directory includes the path of the test's private root, so the expected text is
    // built from root->path().
    EXPECT_EQ(std::string(s), root->path() + "/opt/TEST/web/bin");
    ASSERT_EQ(zrha_resourcetype_get(t, "START", &s), 0);
    EXPECT_STREQ(s, "web_start");
    int v = -1;
    EXPECT_EQ(zrha_resourcetype_get(t, "Failover", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(zrha_resourcetype_get(t, "Init_nodes", &v), 0);
    EXPECT_EQ(v, 1);
    zrha_str_array_t *a = nullptr;
    EXPECT_EQ(zrha_resourcetype_get(t, "Installed_nodes", &a), ZRHA_ERR_PROP); // declared, no value
    EXPECT_EQ(zrha_resourcetype_get(t, "STOP", &s), ZRHA_ERR_PROP);
    zrha_resourcetype_close(t);

    // rg0 is created after rg1 but sorts before it by name, so the order rg1, rg0 expected below
    // can only come from creation order.
    must("group create rg0 -p Nodelist=nodeb");
    zrha_cluster_t c = nullptr;
    ASSERT_EQ(zrha_cluster_open(&c), 0);
    // Here the node name is the key and its number the result: nodeb is 2 and this host is 1, the
    // same order as in Nodenames.
    EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", "nodeb", &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", hostname().c_str(), &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", "nosuchnode", &v), ZRHA_ERR_MEMBER);
    ASSERT_EQ(zrha_cluster_get(c, "Nodenames", &a), 0);
    EXPECT_EQ(strings(a), (Strings{hostname(), "nodeb"}));
    ASSERT_EQ(zrha_cluster_get(c, "Resourcegroupnames", &a), 0); // in creation order
    EXPECT_EQ(strings(a), (Strings{"rg1", "rg0"}));
    ASSERT_EQ(zrha_cluster_get(c, "Clustername", &s), 0);
    EXPECT_STREQ(s, "zrt");
    EXPECT_EQ(zrha_cluster_get(c, "Nothing", &v), ZRHA_ERR_PROP);
    zrha_cluster_close(c);
}

TEST_F(StoreTest, OpensOfMissingObjects)
{
    // Starts as a non-null value so that the check below proves a failed open stores null in the
    // handle.
    zrha_resource_t h = reinterpret_cast<zrha_resource_t>(1);
    EXPECT_EQ(zrha_resource_open("nope", nullptr, &h), ZRHA_ERR_RSRC);
    EXPECT_EQ(h, nullptr);
    // r1 exists, but not in this group. The open reports the resource as missing, not the group.
    EXPECT_EQ(zrha_resource_open("r1", "otherrg", &h), ZRHA_ERR_RSRC);
    EXPECT_EQ(zrha_resourcegroup_open("nope", &h), ZRHA_ERR_RG);
    EXPECT_EQ(zrha_resourcetype_open("NO.type", &h), ZRHA_ERR_RT);
    // Reading through a null handle is an error with a code of its own, although closing one is
    // accepted.
    EXPECT_EQ(zrha_resource_get(nullptr, "Type", &h), ZRHA_ERR_HANDLE);
    // Every close accepts a handle that was never opened.
    EXPECT_EQ(zrha_resource_close(nullptr), 0);
    EXPECT_EQ(zrha_resourcegroup_close(nullptr), 0);
    EXPECT_EQ(zrha_resourcetype_close(nullptr), 0);
    EXPECT_EQ(zrha_cluster_close(nullptr), 0);
}

// Uses no fixture: ZR_ROOT names a new directory without a store. A call that needs no handle,
// such as zrha_resource_setstatus, must give the same code as the open.
TEST(StoreNoRoot, NoStoreAnswersClusterUnreachable)
{
    zrtest::TempDir tmp("zrn");
    setenv("ZR_ROOT", tmp.path().c_str(), 1);
    zrha_cluster_t c = nullptr;
    EXPECT_EQ(zrha_cluster_open(&c), ZRHA_ERR_CLUSTER);
    EXPECT_EQ(zrha_resource_setstatus("r", "g", 0, "m"), ZRHA_ERR_CLUSTER);
    // The variable belongs to the whole process, so it is cleared before another test can pick up
    // this directory.
    unsetenv("ZR_ROOT");
}

TEST_F(StoreTest, NodeNameStatusAndControl)
{
    char *name = nullptr;
    ASSERT_EQ(zrha_cluster_getnodename(&name), 0);
    EXPECT_EQ(std::string(name), hostname());
    // The caller owns this name and releases it with free().
    free(name);

    EXPECT_EQ(zrha_resource_setstatus("r1", "rg1", 9, "x"), ZRHA_ERR_INVAL);
    EXPECT_EQ(zrha_resource_setstatus("nope", "rg1", 0, "x"), ZRHA_ERR_RSRC);
    // Here a missing group has its own code, whereas zrha_resource_open answers ZRHA_ERR_RSRC for
    // a group that does not match.
    EXPECT_EQ(zrha_resource_setstatus("r1", "nope", 0, "x"), ZRHA_ERR_RG);

    // A restart is allowed only while the resource is online here.
    EXPECT_EQ(zrha_control("CHECK_RESTART", "rg1", "r1"), ZRHA_ERR_STATE);
    // Makes the resource online on this host, which turns the CHECK_RESTART refused above into a
    // success.
    must("resource set r1 --force -p Resource_state@" + hostname() + "=ONLINE");
    EXPECT_EQ(zrha_control("CHECK_RESTART", "rg1", "r1"), 0);
    // CHECK_RESTART only asks and succeeds without a manager. RESTART and GIVEOVER need one to
    // act, and none runs in the test.
    EXPECT_EQ(zrha_control("RESTART", "rg1", "r1"), ZRHA_ERR_NORGM);
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "r1"), ZRHA_ERR_NORGM);
    EXPECT_STREQ(zrha_strerror(ZRHA_ERR_NORGM), "No resource group manager runs on this node");
    EXPECT_EQ(zrha_control("REBOOT", "rg1", "r1"), ZRHA_ERR_INVAL);
    // The arguments are checked before the manager is looked for: an unknown command or resource
    // gets its own code, not ZRHA_ERR_NORGM.
    EXPECT_EQ(zrha_control("GIVEOVER", "rg1", "nope"), ZRHA_ERR_RSRC);
}

// The parent holds an open connection across the fork. The child must be able to read and write
// all the same, and the parent's handle must still work afterwards.
TEST_F(StoreTest, ChildAfterForkUsesItsOwnConnection)
{
    zrha_resource_t h = nullptr;
    ASSERT_EQ(zrha_resource_open("r1", "rg1", &h), 0); // the parent's connection is open
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        zrha_resource_t ch = nullptr;
        int v = 0;
        int rc = zrha_resource_open("r1", "rg1", &ch);
        // Each step runs only if the ones before returned 0, so rc keeps the first failure.
        rc = rc ? rc : zrha_resource_get(ch, "Retry_count", &v);
        rc = rc ? rc : zrha_resource_setstatus("r1", "rg1", ZRHA_RSTATUS_OK, "from the child");
        zrha_resource_close(ch);
        // _exit ends the child without running destructors or exit handlers. Returning instead
        // would let it carry on as a second copy of the test run and clean up the fixture the
        // parent still uses. The 2 is Retry_count's default.
        _exit(rc == 0 && v == 2 ? 0 : 1);
    }
    int ws = 0;
    // Waits for the child to end, so its status message has been written before the parent reads
    // it.
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    char *msg = nullptr;
    // The handle was opened before the child wrote, yet it must show the new message.
    ASSERT_EQ(zrha_resource_get(h, "Status_msg", &msg), 0);
    EXPECT_STREQ(msg, "from the child");
    zrha_resource_close(h);
}

// What a view of the whole cluster reads of a kind at once is what it
// reads object by object: every object (with its group and type, in
// creation order) and every value, per-node ones too.
TEST_F(StoreTest, AWholeKindReadsAsEachOfItsObjects)
{
    // r2 is created between r1 and r3 but in another group, so creation order differs from an
    // order by group.
    must("group create rg2 -p Nodelist=" + hostname());
    must("resource create r2 -g rg2 -t TEST.web -x Confdir_list=/c");
    must("resource create r3 -g rg1 -t TEST.web -x Confdir_list=/d");
    // Adds per-node values, one with a comma in it, which must come back as one value in both ways
    // of reading.
    must("resource set r3 --force -p Resource_state@nodeb=ONLINE -p Status_msg@nodeb=a,b");
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    for (zr::Kind kind : {zr::Kind::Group, zr::Kind::Resource}) {
        std::vector<zr::Object> all;
        std::map<std::string, std::vector<zr::StoredValue>> values;
        std::vector<std::string> names;
        // The three reads share one read(), which passes on the code the function returns. The
        // first non-zero code skips the rest.
        ASSERT_EQ(s->read([&] {
            if (int rc = s->all_objects(kind, all); rc != 0)
                return rc;
            if (int rc = s->all_values(kind, values); rc != 0)
                return rc;
            return s->objects(kind, names);
        }), 0);
        // Has to stop the test on a mismatch, because the loop uses one index for both names and
        // all.
        ASSERT_EQ(all.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            zr::Object one;
            std::vector<zr::StoredValue> vals;
            ASSERT_EQ(s->read([&] {
                if (int rc = s->object(kind, names[i], one); rc != 0)
                    return rc;
                return s->values(kind, names[i], vals);
            }), 0);
            EXPECT_EQ(all[i].name, names[i]);
            EXPECT_EQ(all[i].group, one.group) << names[i];
            EXPECT_EQ(all[i].type, one.type) << names[i];
            EXPECT_EQ(all[i].gen, one.gen) << names[i];
            // Indexing the map with a missing name creates an empty entry, so a missing object
            // shows as a wrong size. The next check rules out that both sides are empty.
            ASSERT_EQ(values[names[i]].size(), vals.size()) << names[i];
            EXPECT_FALSE(vals.empty()) << names[i];
            for (size_t j = 0; j < vals.size(); ++j) {
                // Values are compared position by position, so both ways of reading must also
                // return them in the same order.
                const zr::StoredValue &a = values[names[i]][j], &b = vals[j];
                EXPECT_TRUE(a.scope == b.scope && a.prop == b.prop && a.node == b.node && a.value == b.value)
                    << names[i] << " " << b.prop << "@" << b.node << "=" << b.value << " read at once as " << a.prop
                    << "@" << a.node << "=" << a.value;
            }
        }
        if (kind == zr::Kind::Resource) {
            EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r3"}));
            EXPECT_EQ(all[2].group, "rg1");
        }
    }
}

// One connection reads a type's definitions as they stand in the store,
// every time: after a registration that rolled back (it took the same
// creation number as the one that then holds), after the type is removed
// and registered again with others, and as often as it is read.
TEST_F(StoreTest, ATypesDefinitionsReadAsTheyStandAfterEveryRegistration)
{
    // This one Store serves the whole test, so definitions it wrongly kept from an earlier step
    // would show up in a later read.
    std::unique_ptr<zr::Store> s;
    ASSERT_EQ(zr::open_store(false, s), 0);
    // Builds a type whose only extension property has the given name, so that name tells which
    // registration a read has found.
    auto type_with = [](const std::string &extension) {
        zr::TypeDef def;
        def.name = "TEST.other";
        zr::PropDef d;
        d.name = extension;
        def.extension.push_back(d);
        return def;
    };
    auto extensions = [&] {
        zr::TypeDef def;
        EXPECT_EQ(s->read([&] { return s->type_def("TEST.other", def); }), 0);
        Strings names;
        for (const auto &d : def.extension)
            names.push_back(d.name);
        return names;
    };
    // A function that returns non-zero makes write() undo its changes and return that same code. A
    // value of its own lets the check tell the intended rollback from a store error.
    constexpr int kRolledBack = 99;
    ASSERT_EQ(s->write([&] {
        if (int rc = s->add_type(type_with("Dropped")); rc != 0)
            return rc;
        // Reads the type inside the write, so the connection has already seen the definition
        // "Dropped" when it is rolled back. A wrong count becomes an error code, which fails the
        // outer check.
        zr::TypeDef seen;
        if (int rc = s->type_def("TEST.other", seen); rc != 0 || seen.extension.size() != 1)
            return rc != 0 ? rc : ZRHA_ERR_INTERNAL;
        return kRolledBack;
    }), kRolledBack);
    ASSERT_EQ(s->write([&] { return s->add_type(type_with("First")); }), 0);
    EXPECT_EQ(extensions(), Strings{"First"});
    EXPECT_EQ(extensions(), Strings{"First"});
    // Removal and new registration happen in one write, so there is no moment in between at which
    // a read could notice the type gone.
    ASSERT_EQ(s->write([&] {
        if (int rc = s->delete_object(zr::Kind::Type, "TEST.other"); rc != 0)
            return rc;
        return s->add_type(type_with("Second"));
    }), 0);
    EXPECT_EQ(extensions(), Strings{"Second"});
    ASSERT_EQ(s->write([&] { return s->delete_object(zr::Kind::Type, "TEST.other"); }), 0);
    zr::TypeDef gone;
    EXPECT_EQ(s->read([&] { return s->type_def("TEST.other", gone); }), ZRHA_ERR_RT);
}

TEST(StoreRoots, EachRootHasItsOwnStore)
{
    int v = 0;
    {
        // The inner block ends this root before the next one is made, while the process goes on.
        // Its only listed node, nodea, has number 4.
        PrivateRoot a({{"nodea", 4}});
        zrha_cluster_t c = nullptr;
        ASSERT_EQ(zrha_cluster_open(&c), 0);
        EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", "nodea", &v), 0);
        EXPECT_EQ(v, 4);
        zrha_cluster_close(c);
    }
    PrivateRoot b;
    zrha_cluster_t c = nullptr;
    ASSERT_EQ(zrha_cluster_open(&c), 0);
    // If the connection to the first root were still in use, nodea would be found here and read as
    // 4.
    EXPECT_EQ(zrha_cluster_get(c, "NodeId_Nodename", "nodea", &v), ZRHA_ERR_MEMBER);
    zrha_cluster_close(c);
}

// Compares each text with those of all lower codes, which covers every pair. Codes 0 to
// ZRHA_ERR_MAX are all included, so a new code without a text of its own fails here.
TEST(StoreErrors, EveryCodeHasItsOwnText)
{
    std::vector<std::string> seen;
    for (int code = 0; code <= ZRHA_ERR_MAX; ++code) {
        // Held as a string so that the comparisons look at the characters and not at the pointers.
        std::string text = zrha_strerror(code);
        EXPECT_NE(text, zrha_strerror(-1)) << code;
        for (const auto &s : seen)
            EXPECT_NE(text, s) << code;
        seen.push_back(text);
    }
    EXPECT_STREQ(zrha_strerror(ZRHA_ERR_MAX + 1), "Unknown HA API error");
}

} // namespace
} // namespace zrtest
