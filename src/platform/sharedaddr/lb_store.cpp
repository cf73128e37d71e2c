// Reading a shared address's destinations from the store; see lb_store.h.
#include "lb_store.h"

#include "zr_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "zr_prop_rule.h"
#include "zr_props.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace sharedaddr {

namespace {

// Property values of one object, read by the platform's rule (the stored
// value, else the definition's default; "" when neither).
class Reader {
public:
    // Holds only a reference, so the store must outlive the reader; read_in makes a new one for
    // each snapshot, and no cached definition passes from one read to the next.
    explicit Reader(zr::Store &s) : s_(s) {}

    // Each type is asked of the store once and then found in types_. A failed lookup returns its
    // code, caches nothing and leaves out untouched.
    int type(const std::string &name, const zr::TypeDef *&out)
    {
        auto it = types_.find(name);
        if (it == types_.end()) {
            zr::TypeDef def;
            if (int rc = s_.type_def(name, def, true); rc != 0)
                return rc;
            it = types_.emplace(name, std::move(def)).first;
        }
        // The pointer stays good while the reader lives: entries of a std::map do not move when
        // others are added, and none is erased here.
        out = &it->second;
        return 0;
    }

    // With a definition, property_value does the lookup; a property the type does not define is
    // read from the store as it stands. On a code other than 0, out is not to be used.
    int value(const zr::Object &r, bool ext, const std::string &prop, const std::string &node, std::string &out)
    {
        const zr::TypeDef *def = nullptr;
        if (int rc = type(r.type, def); rc != 0)
            return rc;
        const zr::PropDef *d = zr::property_definition(zr::Kind::Resource, def, ext, prop);
        zr::Scope scope = ext ? zr::Scope::Extension : zr::Scope::System;
        bool found = false;
        int rc = d != nullptr ? zr::property_value(s_, zr::Kind::Resource, r.name, *d, scope, node, out, found)
                              : s_.value(zr::Kind::Resource, r.name, scope, prop, node, out, found);
        // Not found is no error: callers get "" with code 0 and give it their own meaning, such as
        // spread for an empty policy.
        if (rc == 0 && !found)
            out.clear();
        return rc;
    }

private:
    zr::Store &s_;
    std::map<std::string, zr::TypeDef> types_;
};

bool is_true(const std::string &stored) { return stored == "1"; }

// The tests go group state, resource state, status, presence, and the first that fails ends it. A
// return of 0 with yes false means the node does not serve; another code means the store could not
// tell, and the caller gives up the whole snapshot.
bool serving(zr::Store &s, Reader &rd, const zr::Object &r, const std::string &node, int64_t now_ms, bool &yes)
{
    yes = false;
    int st = 0;
    // A group ONLINE_FAULTED on the node still serves with its resources
    // that are online there.
    if (int rc = zr::rgm_state(s, zr::Kind::Group, r.group, node, st);
        rc != 0 || (st != ZRHA_RGSTATE_ONLINE && st != ZRHA_RGSTATE_ONLINE_FAULTED))
        return rc;
    if (int rc = zr::rgm_state(s, zr::Kind::Resource, r.name, node, st); rc != 0 ||
        (st != ZRHA_RSTATE_ONLINE && st != ZRHA_RSTATE_ONLINE_NOT_MONITORED))
        return rc;
    std::string status;
    if (int rc = rd.value(r, false, "Status", node, status); rc != 0)
        return rc;
    int code = ZRHA_RSTATUS_OFFLINE;
    // A status that is empty or no number counts as not serving, just as FAULTED and OFFLINE do.
    if (!zr::stored_int(status, code) || code == ZRHA_RSTATUS_FAULTED || code == ZRHA_RSTATUS_OFFLINE)
        return 0;
    bool down = true;
    if (int rc = zr::rgm_down(s, node, now_ms, down); rc != 0)
        return rc;
    yes = !down;
    return 0;
}

// The services of one scalable resource r; a bad value is a fault, not a failure.
int resource_services(zr::Store &s, Reader &rd, const zr::Object &r, const std::map<std::string, int> &ids,
                      const std::map<std::string, in_addr> &addrs, const NodeResolver &resolve, int64_t now_ms,
                      Snapshot &out)
{
    // Weights and policy are checked before anything is added to out.services, so a bad one leaves
    // the resource out whole. Returning 0 then lets read_in go on with the next resource.
    std::string ports, policy, weights;
    if (int rc = rd.value(r, false, "Port_list", "", ports); rc != 0)
        return rc;
    if (int rc = rd.value(r, false, "Load_balancing_policy", "", policy); rc != 0)
        return rc;
    if (int rc = rd.value(r, false, "Load_balancing_weights", "", weights); rc != 0)
        return rc;
    std::map<std::string, int> weight;
    std::string why;
    if (!parse_weights(zr::split_list(weights), ids, weight, why)) {
        out.faults.push_back("resource " + r.name + ": " + why);
        return 0;
    }
    int pol = 0;
    // An empty policy keeps pol at 0, which is spread; 1 is sticky, and "2" or "abc" is a fault.
    if (!policy.empty() && (!zr::stored_int(policy, pol) || (pol != 0 && pol != 1))) {
        out.faults.push_back("resource " + r.name + ": Load_balancing_policy \"" + policy +
                             "\" is neither spread nor sticky");
        return 0;
    }
    std::vector<std::string> nodes;
    if (int rc = zr::rgm_nodelist(s, r.group, nodes); rc != 0)
        return rc;
    // dests are the nodes that get connections now; members are the nodes of the Nodelist with an
    // address, whether they serve or not. Both keep the Nodelist's order.
    std::vector<Destination> dests, members;
    std::vector<std::string> drained;
    // The index of this node in members, not in the Nodelist. With a Nodelist of a, b, c where a
    // has no address, c as this node gets 1; it stays -1 when this node is not among members.
    int self = -1;
    std::string here;
    zr::local_node(here);
    for (const auto &n : nodes) {
        Destination m;
        m.node = n;
        auto known = addrs.find(n);
        // An address from Node_addresses wins over the resolver. A node with neither is left out
        // of members without a fault; one is recorded below only if the node would be a
        // destination.
        if (known != addrs.end() || resolve(n, m.addr)) {
            if (known != addrs.end())
                m.addr = known->second;
            if (n == here)
                self = static_cast<int>(members.size());
            members.push_back(m);
        }
        bool yes = false;
        if (int rc = serving(s, rd, r, n, now_ms, yes); rc != 0)
            return rc;
        auto w = weight.find(n);
        // Kept apart from nodes that do not serve: a drained node is online for the resource but
        // has weight 0. With weights a=3 and b=0, none for c, and all three serving, dests are a
        // (3) and c (1), and drained is b.
        if (yes && w != weight.end() && w->second == 0)
            drained.push_back(n);
        if (!yes || (w != weight.end() && w->second == 0))
            continue;
        Destination d;
        d.node = n;
        d.weight = w != weight.end() ? w->second : 1;
        auto a = addrs.find(n);
        if (a != addrs.end()) {
            d.addr = a->second;
        } else if (!resolve(n, d.addr)) {
            // Only this node is passed over; the resource is still balanced over the others.
            out.faults.push_back("node " + n + " has no forwarding address: it is not in Node_addresses and its "
                                 "name does not resolve to an IPv4 address");
            continue;
        }
        dests.push_back(d);
    }
    // Every port of the resource gets the same dests, members, drained and self, worked out once
    // above. With no destination the service is still added, with empty dests.
    for (const auto &e : zr::split_list(ports)) {
        Service svc;
        if (!parse_port(e, svc.proto, svc.port)) {
            out.faults.push_back("resource " + r.name + ": Port_list element \"" + e +
                                 "\" is not PORT/tcp or PORT/udp");
            continue;
        }
        // Protocol and port together must be unique over the whole snapshot, so 53/tcp and 53/udp
        // stand side by side. The first to claim a pair keeps it, in the order the store lists
        // resources, and a repeat within one Port_list is caught here too.
        bool taken = std::any_of(out.services.begin(), out.services.end(), [&](const Service &o) {
            return o.proto == svc.proto && o.port == svc.port;
        });
        if (taken) {
            out.faults.push_back("resource " + r.name + ": port " + e +
                                 " is balanced for another resource of the shared address already");
            continue;
        }
        svc.policy = pol == 1 ? Policy::Sticky : Policy::Spread;
        svc.dests = dests;
        svc.members = members;
        svc.drained = drained;
        svc.self = self;
        out.services.push_back(svc);
    }
    return 0;
}

// Runs inside the transaction of read_snapshot. A store error ends it at once and leaves out
// partly filled, so out counts only when 0 is returned.
int read_in(zr::Store &s, const std::string &self, int64_t now_ms, const NodeResolver &resolve, Snapshot &out)
{
    out = Snapshot();
    Reader rd(s);
    zr::Object me;
    if (int rc = s.object(zr::Kind::Resource, self, me); rc != 0)
        return rc;
    std::string list;
    if (int rc = rd.value(me, true, "HostnameList", "", list); rc != 0)
        return rc;
    for (const auto &name : zr::split_list(list)) {
        in_addr a {};
        // A literal IPv4 address is taken as it is and never reaches the resolver.
        if (inet_pton(AF_INET, name.c_str(), &a) == 1 || resolve(name, a))
            out.shared.push_back(a);
        else
            out.faults.push_back("host name " + name + " of HostnameList does not resolve to an IPv4 address");
    }
    std::string node_list;
    if (int rc = rd.value(me, true, "Node_addresses", "", node_list); rc != 0)
        return rc;
    std::string direct;
    if (int rc = rd.value(me, true, "Direct_return", "", direct); rc != 0)
        return rc;
    out.direct = is_true(direct);
    std::map<std::string, in_addr> addrs;
    std::string why;
    if (!parse_node_addresses(zr::split_list(node_list), addrs, why))
        out.faults.push_back(why); // every node's name is resolved instead
    std::vector<zr::Node> nodes;
    if (int rc = s.nodes(nodes); rc != 0)
        return rc;
    // Node ids by name, which parse_weights needs to check and match the weights of each resource.
    std::map<std::string, int> ids;
    for (const auto &n : nodes)
        ids[n.name] = n.id;
    std::vector<std::string> names;
    if (int rc = s.objects(zr::Kind::Resource, names); rc != 0)
        return rc;
    for (const auto &name : names) {
        zr::Object r;
        if (int rc = s.object(zr::Kind::Resource, name, r); rc != 0)
            return rc;
        std::string scalable, used;
        if (int rc = rd.value(r, false, "Scalable", "", scalable); rc != 0)
            return rc;
        // Tested first, so that Network_resources_used is read only for scalable resources.
        if (!is_true(scalable))
            continue;
        if (int rc = rd.value(r, false, "Network_resources_used", "", used); rc != 0)
            return rc;
        std::vector<std::string> uses = zr::split_list(used);
        // The name must equal a whole list element: "web" does not match "web2". A resource may
        // list several shared addresses and then shows up in the snapshot of each.
        if (std::find(uses.begin(), uses.end(), self) == uses.end())
            continue;
        if (int rc = resource_services(s, rd, r, ids, addrs, resolve, now_ms, out); rc != 0)
            return rc;
    }
    return 0;
}

const char *proto_name(int proto) { return proto == IPPROTO_UDP ? "udp" : "tcp"; }

} // namespace

int read_snapshot(zr::Store &s, const std::string &self, int64_t now_ms, const NodeResolver &resolve,
                  Snapshot &out)
{
    // One transaction for all reads, so that states, weights and node lists belong to the same
    // moment. The resolver is called within it as well.
    return s.read([&] { return read_in(s, self, now_ms, resolve, out); });
}

// A sticky service on 80/tcp without destinations gives "tcp/80: none, sticky", and an empty list
// gives "no port".
std::string describe(const std::vector<Service> &services)
{
    std::string out;
    for (const auto &svc : services) {
        if (!out.empty())
            out += "; ";
        out += std::string(proto_name(svc.proto)) + "/" + std::to_string(svc.port) + ":";
        if (svc.dests.empty())
            out += " none";
        for (size_t i = 0; i < svc.dests.size(); ++i)
            out += std::string(i > 0 ? "," : "") + " " + svc.dests[i].node + " (" +
                   std::to_string(svc.dests[i].weight) + ")";
        if (svc.policy == Policy::Sticky)
            out += ", sticky";
    }
    return out.empty() ? "no port" : out;
}

} // namespace sharedaddr
