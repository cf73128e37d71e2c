/*
 * Builds the picture of the cluster that status output is made from: nodes, groups, their
 * resources on each node, and a list of what is wrong. read_view gathers it all in one read
 * transaction, calling read_pmfd for each node and read_group for each group wanted. read_group
 * fills the states first and then runs the two judge functions, which derive the problem texts
 * from them. ClusterView::problems joins those texts, and healthy means that there are none. A
 * view of all groups reads through Bulk, while a view of one group or resource queries just that
 * group.
 */
#include "zrctl_view.h"

#include <time.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "zr_api.h"
#include "zr_daemon.h"
#include "zr_paths.h"
#include "zr_props.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace zrctl {

namespace {

// A stored per-node or plain value of one object, from its values() rows.
struct Values {
    std::map<std::string, std::string> plain;                       // prop -> value
    std::map<std::pair<std::string, std::string>, std::string> node; // (prop, node) -> value
    std::string get(const std::string &prop, const std::string &dflt) const
    {
        auto it = plain.find(prop);
        return it == plain.end() ? dflt : it->second;
    }
    // The pointer leads into the map and holds as long as this Values does. Null means that no
    // value is stored, which callers tell apart from a stored empty text.
    const std::string *at(const std::string &prop, const std::string &n) const
    {
        auto it = node.find({prop, n});
        return it == node.end() ? nullptr : &it->second;
    }
};

// Moves the value texts out of rows, so the same rows cannot be taken twice.
void take(std::vector<zr::StoredValue> &rows, Values &out)
{
    for (auto &v : rows) {
        // The maps are keyed by property name without the scope, so an extension property sharing
        // a system property's name would otherwise overwrite it.
        if (v.scope != zr::Scope::System)
            continue;
        if (v.node.empty())
            out.plain[v.prop] = std::move(v.value);
        else
            out.node[{v.prop, v.node}] = std::move(v.value);
    }
}

int load(zr::Store &s, zr::Kind kind, const std::string &name, Values &out)
{
    std::vector<zr::StoredValue> rows;
    if (int rc = s.values(kind, name, rows); rc != 0)
        return rc;
    take(rows, out);
    return 0;
}

// What a view of every group reads at once (a few queries, not a few per
// resource): the values of every group and resource, and the resources of
// each group with their types.
struct Bulk {
    std::map<std::string, std::vector<zr::StoredValue>> group_values, resource_values;
    std::map<std::string, std::vector<zr::Object>> members; // by group, in creation order

    // Needs the same transaction as the read_group calls that use it, or values and members could
    // come from different moments.
    int read(zr::Store &s)
    {
        if (int rc = s.all_values(zr::Kind::Group, group_values); rc != 0)
            return rc;
        if (int rc = s.all_values(zr::Kind::Resource, resource_values); rc != 0)
            return rc;
        std::vector<zr::Object> rs;
        if (int rc = s.all_objects(zr::Kind::Resource, rs); rc != 0)
            return rc;
        // The group name is read as the key before push_back moves the object away. Appending in
        // the order of the rows is what keeps creation order within a group.
        for (auto &r : rs)
            members[r.group].push_back(std::move(r));
        return 0;
    }
};

std::string display(const std::vector<zr::PropDef> &defs, const char *prop, const std::string *stored)
{
    // prop has to be one of the names in defs, because the result is used directly. A value that
    // was never stored shows as the property's default.
    const zr::PropDef *d = zr::find_def(defs, prop);
    return zr::to_display(*d, stored != nullptr ? *stored : d->dflt);
}

// Defined by exclusion: a group that is starting, stopping or failed on a node still counts as
// held there.
bool holds(const std::string &rg_state) { return rg_state != "OFFLINE" && rg_state != "UNMANAGED"; }

bool failed_state(const std::string &st)
{
    return st == "START_FAILED" || st == "STOP_FAILED" || st == "MONITOR_FAILED";
}

// What is wrong with a resource: a failed state anywhere; where its group
// is held, an enabled resource that is not online, or whose status is
// faulted or degraded.
void judge(ResourceView &r, const GroupView &g)
{
    // Expects r.nodes and g.states to be filled already. Each node adds at most one problem to the
    // resource, the failed state taking precedence.
    for (const auto &n : r.nodes) {
        std::string where = " on node " + n.node;
        if (failed_state(n.state)) {
            r.problems.push_back("resource " + r.name + " is " + n.state + where);
            continue;
        }
        bool held = false;
        // Finds the group's own state on this node. With the group ONLINE on n1 and OFFLINE on n2,
        // an enabled resource that is OFFLINE on both is a problem on n1 alone.
        for (const auto &[node, st] : g.states)
            held = held || (node == n.node && holds(st));
        if (!held || !r.enabled)
            continue;
        // Running without its monitor is accepted as online. The status is looked at only for a
        // resource that is online, so a stale FAULTED beside another state adds no second problem.
        if (n.state != "ONLINE" && n.state != "ONLINE_NOT_MONITORED")
            r.problems.push_back("resource " + r.name + " is " + n.state + where);
        else if (n.status == "FAULTED" || n.status == "DEGRADED")
            r.problems.push_back("resource " + r.name + " is " + n.status + where +
                                 (n.message.empty() ? "" : " (" + n.message + ")"));
    }
}

// What is wrong with a group: held on a node in another state than ONLINE
// (faulted, failed to stop, or on its way).
void judge(GroupView &g)
{
    // Becomes true if the group is held anywhere. A group that is offline on all its nodes
    // therefore raises no complaint about missing primaries.
    bool held = false;
    for (const auto &[node, st] : g.states) {
        held = held || holds(st);
        if (holds(st) && st != "ONLINE")
            g.problems.push_back("resource group " + g.name + " is " + st + " on node " + node);
    }
    // Held, but on fewer nodes than it should be; a node its fault monitor
    // gave it over on is no spare for the refill, which says why one
    // that is up was not taken.
    if (g.several && held && static_cast<int>(g.primaries.size()) < g.desired) {
        // With 3 desired primaries and the group ONLINE on two nodes this reads "online on 2 of
        // its 3 desired primaries". Nodes in any other state do not count towards the 2.
        g.problems.push_back("resource group " + g.name + " is online on " + std::to_string(g.primaries.size()) +
                             " of its " + std::to_string(g.desired) + " desired primaries");
        // Listed only along with a shortfall, since it explains why the refill left the place
        // empty.
        for (const auto &n : g.gave_over)
            g.problems.push_back("resource group " + g.name + " was given over by a fault monitor on node " + n +
                                 ": no refill brings it back there until zrctl online, zrctl offline or zrctl "
                                 "switch does");
    }
    // A node it gave its place back on waits for the operator.
    for (const auto &n : g.start_failed)
        g.problems.push_back("resource group " + g.name + " did not start on node " + n +
                             ": no spare until zrctl offline or zrctl switch names it");
}

// A group from the store; with bulk, its values and resources from what
// was read at once.
int read_group(zr::Store &s, const std::string &name, GroupView &g, Bulk *bulk)
{
    // g must arrive empty, as its lists are appended to. With bulk, the rows and members of this
    // group are moved out, so one Bulk serves each group once.
    g.name = name;
    Values gv;
    if (bulk != nullptr)
        take(bulk->group_values[name], gv);
    else if (int rc = load(s, zr::Kind::Group, name, gv); rc != 0)
        return rc;
    if (int rc = zr::rgm_nodelist(s, name, g.nodelist); rc != 0)
        return rc;
    // Every node of the list gets an entry in list order, with the default state where none is
    // stored. The judge functions rely on this.
    for (const auto &n : g.nodelist)
        g.states.emplace_back(n, display(zr::group_defs(), "RG_state", gv.at("RG_state", n)));
    zr::Primaries prim;
    if (int rc = zr::rgm_primaries(s, name, prim); rc != 0)
        return rc;
    g.several = prim.several;
    g.desired = prim.desired;
    g.maximum = prim.maximum;
    // Only ONLINE counts as a primary; a node where the group is still on its way is held but not
    // listed here.
    for (const auto &[node, st] : g.states)
        if (st == "ONLINE")
            g.primaries.push_back(node);
    // Both flags matter only to a group that may run on several nodes; for other groups the two
    // lists stay empty.
    for (const auto &n : g.nodelist)
        if (const std::string *f = gv.at("Start_failed", n); g.several && f != nullptr && *f == "1")
            g.start_failed.push_back(n);
    for (const auto &n : g.nodelist)
        if (const std::string *f = gv.at("Gave_over", n); g.several && f != nullptr && *f == "1")
            g.gave_over.push_back(n);
    std::vector<zr::Object> members;
    if (bulk != nullptr) {
        members = std::move(bulk->members[name]);
    } else {
        std::vector<std::string> names;
        if (int rc = s.group_resources(name, names); rc != 0)
            return rc;
        for (const auto &m : names) {
            members.emplace_back();
            if (int rc = s.object(zr::Kind::Resource, m, members.back()); rc != 0)
                return rc;
        }
    }
    const auto &rdefs = zr::resource_defs();
    for (const auto &obj : members) {
        ResourceView r;
        const std::string &m = obj.name;
        r.name = m;
        r.type = obj.type;
        r.group = name;
        Values rv;
        if (bulk != nullptr)
            take(bulk->resource_values[m], rv);
        else if (int rc = load(s, zr::Kind::Resource, m, rv); rc != 0)
            return rc;
        // A switch that was never stored counts as on, and so does any stored text other than "0".
        r.enabled = rv.get("On_off_switch", "1") != "0";
        r.monitored = rv.get("Monitored_switch", "1") != "0";
        // Follows the group's node list, so values stored for a node no longer in it are not
        // shown.
        for (const auto &n : g.nodelist) {
            ResourceNodeView rn;
            rn.node = n;
            rn.state = display(rdefs, "Resource_state", rv.at("Resource_state", n));
            rn.status = display(rdefs, "Status", rv.at("Status", n));
            const std::string *msg = rv.at("Status_msg", n);
            rn.message = msg != nullptr ? *msg : "";
            if (const std::string *rt = rv.at("Pmf_runtime", n); rt != nullptr)
                rn.servers = rgm::parse_runtime(*rt);
            if (const std::string *lf = rv.at("Last_failure", n); lf != nullptr) {
                // The text is a number, a space and a message: "12345 start failed" gives the time
                // 12345 and the message "start failed". strtoll stops at the space, and without
                // one the message is empty.
                size_t sp = lf->find(' ');
                rn.failure_time = std::strtoll(lf->c_str(), nullptr, 10);
                rn.failure_message = sp == std::string::npos ? "" : lf->substr(sp + 1);
            }
            r.nodes.push_back(std::move(rn));
        }
        // Needs the nodes of r just filled in and the group states read above; before either, it
        // would find nothing to report.
        judge(r, g);
        g.resources.push_back(std::move(r));
    }
    judge(g);
    return 0;
}

} // namespace

bool ClusterView::healthy() const { return problems().empty(); }

std::vector<std::string> ClusterView::problems() const
{
    std::vector<std::string> out;
    // A problem published by a node that is down is left out, and being down does not itself make
    // the cluster unhealthy here.
    for (const auto &n : nodes)
        if (n.up && !n.problem.empty())
            out.push_back("node " + n.name + " takes no resource group: " + n.problem);
    // Each group's problems are followed directly by those of its resources, so related lines stay
    // together.
    for (const auto &g : groups) {
        out.insert(out.end(), g.problems.begin(), g.problems.end());
        for (const auto &r : g.resources)
            out.insert(out.end(), r.problems.begin(), r.problems.end());
    }
    return out;
}

namespace {

// A node's pmfd: this node's from its lock, another's as its zrgmd last
// published it (not known while that zrgmd is down).
int read_pmfd(zr::Store &s, const std::string &node, const std::string &local, NodeView &v)
{
    // The local lock is read directly, so this answer does not depend on zrgmd running here.
    if (node == local) {
        pid_t pid = zr::lock_holder(zr::run_dir() + "/pmfd.lock");
        // Any negative answer becomes -1, the mark for "unknown" that pmfd_text expects; 0 stands
        // for down and a positive number is the process id.
        v.pmfd_pid = pid < 0 ? -1 : pid;
        return 0;
    }
    // v.up must be set before the call. For a node that is down, pmfd_pid keeps its initial -1,
    // because the last published number may be out of date.
    if (!v.up)
        return 0;
    std::string text;
    bool found = false;
    if (int rc = s.value(zr::Kind::Cluster, "", zr::Scope::System, "Pmfd_pid", node, text, found); rc != 0)
        return rc;
    if (found)
        v.pmfd_pid = atoi(text.c_str());
    return 0;
}

} // namespace

std::string pmfd_text(const NodeView &n)
{
    if (n.pmfd_pid > 0)
        return "up (pid " + std::to_string(n.pmfd_pid) + ")";
    return n.pmfd_pid == 0 ? "down" : "unknown";
}

int read_view(zr::Store &s, const std::string &only, ClusterView &out)
{
    std::string local;
    zr::local_node(local); // "" when this machine is no node: every pmfd as published
    return s.read([&] {
        // Clears what an earlier call left in out. After an error the view may be partly filled
        // and should not be shown.
        out = ClusterView();
        out.time = static_cast<int64_t>(time(nullptr));
        if (int rc = s.cluster_name(out.name); rc != 0)
            return rc;
        std::vector<zr::Node> nodes;
        if (int rc = s.nodes(nodes); rc != 0)
            return rc;
        // Taken once, so that all nodes are judged up or down against the same instant.
        int64_t now = zr::wall_ms();
        for (const auto &n : nodes) {
            // Starts as down, with no process id and an unknown pmfd; the reads below replace what
            // they can find out.
            NodeView v{n.name, n.id, false, 0, "", -1};
            if (int rc = zr::rgm_up(s, n.name, now, v.up); rc != 0)
                return rc;
            if (v.up)
                if (int rc = s.rgm_pid(n.name, v.pid); rc != 0)
                    return rc;
            bool found = false;
            if (int rc = s.value(zr::Kind::Cluster, "", zr::Scope::System, "Watchdog_problem", n.name, v.problem, found);
                rc != 0)
                return rc;
            if (int rc = read_pmfd(s, n.name, local, v); rc != 0)
                return rc;
            out.nodes.push_back(v);
        }
        std::vector<std::string> groups;
        std::string resource;
        std::unique_ptr<Bulk> bulk;
        // An empty name asks for all groups, where reading everything at once pays off. Otherwise
        // bulk stays null and read_group queries object by object.
        if (only.empty()) {
            if (int rc = s.objects(zr::Kind::Group, groups); rc != 0)
                return rc;
            bulk = std::make_unique<Bulk>();
            if (int rc = bulk->read(s); rc != 0)
                return rc;
        } else {
            zr::Object obj;
            // A group is tried first, so it wins over a resource of the same name. When neither
            // exists, the code returned is that of the resource lookup.
            if (s.object(zr::Kind::Group, only, obj) == 0) {
                groups.push_back(only);
            } else if (int rc = s.object(zr::Kind::Resource, only, obj); rc == 0) {
                groups.push_back(obj.group);
                resource = only;
            } else {
                return rc;
            }
        }
        for (const auto &g : groups) {
            GroupView gv;
            if (int rc = read_group(s, g, gv, bulk.get()); rc != 0)
                return rc;
            // The whole group is read even for one resource, since judging it needs the group's
            // states. The other resources and the group's own problems are dropped afterwards, so
            // that problems() does not blame this resource for them.
            if (!resource.empty()) {
                std::erase_if(gv.resources, [&](const ResourceView &r) { return r.name != resource; });
                gv.problems.clear(); // the resource's own view
            }
            out.groups.push_back(std::move(gv));
        }
        return 0;
    });
}

} // namespace zrctl
