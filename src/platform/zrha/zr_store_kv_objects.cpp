// The key-value store backend: objects, their values, the types' definitions.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>

#include "zr_store_kv.h"
#include "zrha.h"

namespace zr {

namespace {

using json = nlohmann::json;

// Keeps the cluster's objects, their property values and the resource types' definitions as keys:
// a JSON record under obj/, one key per value under val/ and a JSON array under def/. The methods
// work inside a transaction that read() or write() opened and answer no_txn() without one; get,
// scan and each read, while put and del record changes. Creating or deleting an object ends in
// bump_cluster(), and for a resource bumps its group first. Since keys come sorted by name, the
// object listings are sorted again into creation order.
std::string kind_part(Kind k) { return std::to_string(static_cast<int>(k)); }
std::string obj_prefix(Kind k) { return "obj/" + kind_part(k) + "/"; }
std::string obj_key(Kind k, const std::string &name) { return obj_prefix(k) + kv_escape(name); }
// The closing slash keeps names that merely start alike apart: a scan of val/2/db/ does not take
// in the keys under val/2/db2/.
std::string val_prefix(Kind k, const std::string &name) { return "val/" + kind_part(k) + "/" + kv_escape(name) + "/"; }
std::string val_key(Kind k, const std::string &name, Scope scope, const std::string &prop, const std::string &node)
{
    return val_prefix(k, name) + std::to_string(static_cast<int>(scope)) + "/" + kv_escape(prop) + "/" +
           kv_escape(node);
}
std::string def_key(const std::string &type) { return "def/" + kv_escape(type); }

// One stored value from the rest of its key (scope/prop/node); false when
// the key is not one.
bool value_of(const std::string &rest, const std::string &value, StoredValue &sv)
{
    // Escaping leaves no slash inside a part, so the first two slashes are the separators. In
    // "0/Start/" a is 1 and b is 7, which gives scope 0, prop "Start" and an empty node.
    size_t a = rest.find('/');
    size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos)
        return false;
    sv.scope = static_cast<Scope>(std::atoi(rest.substr(0, a).c_str()));
    sv.prop = kv_unescape(rest.substr(a + 1, b - a - 1));
    sv.node = kv_unescape(rest.substr(b + 1));
    sv.value = value;
    return true;
}

// Key order is not enough, as it compares the parts with their separators: the key part "a!/"
// sorts before "a/", while the property "a" must come before "a!".
void sort_values(std::vector<StoredValue> &vals)
{
    std::sort(vals.begin(), vals.end(), [](const StoredValue &x, const StoredValue &y) {
        return std::tie(x.scope, x.prop, x.node) < std::tie(y.scope, y.prop, y.node);
    });
}

// A code per kind lets callers tell an absent object from a failure; delete_object() passes over a
// missing group that way. The last return serves a number outside the enumerators.
int missing(Kind kind)
{
    switch (kind) {
    case Kind::Cluster:
        return ZRHA_ERR_CLUSTER;
    case Kind::Type:
        return ZRHA_ERR_RT;
    case Kind::Group:
        return ZRHA_ERR_RG;
    case Kind::Resource:
        return ZRHA_ERR_RSRC;
    }
    return ZRHA_ERR_INTERNAL;
}

// A definition list of a type, with its scope (0 the type's own, 1 its
// resources' system properties, 2 their extension properties).
json defs_json(const TypeDef &def)
{
    // Each list keeps its order, since type_def() appends the entries as it reads them. The values
    // of the type's own properties are not in here: add_type() stores them as ordinary values.
    json out = json::array();
    const std::vector<PropDef> *lists[] = {&def.rt, &def.resource, &def.extension};
    for (int scope = 0; scope < 3; ++scope)
        for (const PropDef &d : *lists[scope])
            out.push_back({{"scope", scope},
                           {"name", d.name},
                           {"ptype", ptype_text(d)},
                           {"has_default", d.has_default},
                           {"dflt", d.dflt}});
    return out;
}

} // namespace

int KvStore::object(Kind kind, const std::string &name, Object &out)
{
    if (txn_ == nullptr)
        return no_txn();
    std::string key = obj_key(kind, name);
    const std::string *v = get(key);
    if (v == nullptr)
        return missing(kind);
    // Parsing throws nothing here: a damaged record becomes a value that is no object, and the
    // call still succeeds with an empty group and type.
    json j = json::parse(*v, nullptr, false);
    out.kind = kind;
    out.name = name;
    out.gen = mod_rev(key);
    out.group = j.is_object() ? j.value("group", "") : "";
    out.type = j.is_object() ? j.value("type", "") : "";
    return 0;
}

// Records are sorted by seq, then by creation revision, then by name; one without a seq counts as
// 0 and so comes first. With a group given, a record that does not parse to an object is left out;
// without one it is listed.
int KvStore::object_keys(Kind kind, std::vector<std::string> &names, const std::string *group)
{
    if (txn_ == nullptr)
        return no_txn();
    names.clear();
    std::string sub = obj_prefix(kind);
    std::vector<std::tuple<int64_t, int64_t, std::string>> found; // creation order
    for (const auto &[key, v] : scan(sub)) {
        json j = json::parse(*v, nullptr, false);
        if (group != nullptr && (!j.is_object() || j.value("group", "") != *group))
            continue;
        int64_t seq = j.is_object() ? j.value("seq", int64_t{0}) : 0;
        found.emplace_back(seq, create_rev(key), kv_unescape(key.substr(sub.size())));
    }
    std::sort(found.begin(), found.end());
    for (auto &f : found)
        names.push_back(std::move(std::get<2>(f)));
    return 0;
}

int KvStore::objects(Kind kind, std::vector<std::string> &out) { return object_keys(kind, out, nullptr); }

int KvStore::group_resources(const std::string &group, std::vector<std::string> &out)
{
    return object_keys(Kind::Resource, out, &group);
}

int KvStore::create_object(const Object &obj)
{
    if (txn_ == nullptr)
        return no_txn();
    std::string key = obj_key(obj.kind, obj.name);
    if (get(key) != nullptr) {
        last_error_ = "an object named " + obj.name + " exists already";
        return ZRHA_ERR_INVAL;
    }
    // The creation order, as one count: objects made in one transaction
    // share their revision.
    const std::string *last = get("seq/obj");
    // A missing counter counts as 0, so the first object gets 1, and "41" gives 42. Because the
    // counter was read, two transactions that create objects at the same time conflict, and one of
    // them runs again with a fresh number.
    int64_t seq = (last != nullptr ? std::strtoll(last->c_str(), nullptr, 10) : 0) + 1;
    put("seq/obj", std::to_string(seq));
    put(key, json{{"group", obj.group}, {"type", obj.type}, {"seq", seq}}.dump());
    // A new resource changes its group as well, so the group must exist: otherwise the creation
    // fails with ZRHA_ERR_RG.
    if (obj.kind == Kind::Resource)
        if (int rc = bump(Kind::Group, obj.group); rc != 0)
            return rc;
    return bump_cluster();
}

int KvStore::delete_object(Kind kind, const std::string &name)
{
    // Read before anything is deleted: the group's name is needed once the record is gone, and an
    // absent object ends the call here.
    Object old;
    if (int rc = object(kind, name, old); rc != 0)
        return rc;
    // The keys are copied first, so that no del() runs while the result of the scan is still in
    // use.
    std::vector<std::string> gone;
    for (const auto &kv : scan(val_prefix(kind, name)))
        gone.push_back(kv.first);
    for (const auto &k : gone)
        del(k);
    del(obj_key(kind, name));
    if (kind == Kind::Type)
        del(def_key(name));
    // A group that is gone already does not stop its resource from being deleted.
    if (kind == Kind::Resource)
        if (int rc = bump(Kind::Group, old.group); rc != 0 && rc != ZRHA_ERR_RG)
            return rc;
    return bump_cluster();
}

int KvStore::bump(Kind kind, const std::string &name)
{
    if (txn_ == nullptr)
        return no_txn();
    std::string key = obj_key(kind, name);
    const std::string *v = get(key);
    if (v == nullptr)
        return missing(kind);
    // The copy gives put() a text of its own, as v may point into the transaction's pending
    // writes.
    put(key, std::string(*v)); // a rewrite gives the key a new mod_rev: the generation
    return 0;
}

int KvStore::value(Kind kind, const std::string &name, Scope scope, const std::string &prop,
                   const std::string &node, std::string &out, bool &found)
{
    if (txn_ == nullptr)
        return no_txn();
    const std::string *v = get(val_key(kind, name, scope, prop, node));
    // An unset value is no error: the answer is 0 with found false and out untouched. The object
    // itself is not looked up, so an unknown name gives the same answer.
    found = v != nullptr;
    if (found)
        out = *v;
    return 0;
}

int KvStore::set_value(Kind kind, const std::string &name, Scope scope, const std::string &prop,
                       const std::string &node, const std::string &value)
{
    if (txn_ == nullptr)
        return no_txn();
    // Nothing is bumped and the object is not checked; a caller that wants the change to show in
    // the generation calls bump() as well.
    put(val_key(kind, name, scope, prop, node), value);
    return 0;
}

int KvStore::values(Kind kind, const std::string &name, std::vector<StoredValue> &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out.clear();
    std::string sub = val_prefix(kind, name);
    for (const auto &[key, v] : scan(sub)) {
        StoredValue sv;
        if (value_of(key.substr(sub.size()), *v, sv))
            out.push_back(std::move(sv));
    }
    sort_values(out);
    return 0;
}

int KvStore::all_objects(Kind kind, std::vector<Object> &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out.clear();
    std::string sub = obj_prefix(kind);
    std::vector<std::tuple<int64_t, int64_t, size_t>> order; // creation order, as objects() gives it
    each(sub, [&](const std::string &key, const std::string &v) {
        json j = json::parse(v, nullptr, false);
        Object o;
        o.kind = kind;
        o.name = kv_unescape(key.substr(sub.size()));
        o.gen = mod_rev(key);
        o.group = j.is_object() ? j.value("group", "") : "";
        o.type = j.is_object() ? j.value("type", "") : "";
        // out.size() is taken before the push and so is this object's index; the sort then moves
        // small tuples, and the objects are moved once, at the end.
        order.emplace_back(j.is_object() ? j.value("seq", int64_t{0}) : 0, create_rev(key), out.size());
        out.push_back(std::move(o));
    });
    std::sort(order.begin(), order.end());
    std::vector<Object> sorted;
    sorted.reserve(out.size());
    for (const auto &o : order)
        sorted.push_back(std::move(out[std::get<2>(o)]));
    out = std::move(sorted);
    return 0;
}

int KvStore::all_values(Kind kind, std::map<std::string, std::vector<StoredValue>> &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out.clear();
    std::string objs = obj_prefix(kind);
    // Gives each object of the kind an entry, so that one without values appears with an empty
    // list.
    each(objs, [&](const std::string &key, const std::string &) { out[kv_unescape(key.substr(objs.size()))]; });
    // One pass over the values of the whole kind: name/scope/prop/node.
    std::string sub = "val/" + kind_part(kind) + "/";
    std::string last;
    std::vector<StoredValue> *at = nullptr;
    each(sub, [&](const std::string &key, const std::string &v) {
        std::string rest = key.substr(sub.size());
        size_t slash = rest.find('/');
        if (slash == std::string::npos)
            return;
        // The keys of one object follow each other, so the map is searched only when the name
        // changes. Names are compared as escaped, and the pointer stays good because a std::map
        // does not move its elements on insertion.
        if (at == nullptr || rest.compare(0, slash, last) != 0) {
            last = rest.substr(0, slash);
            at = &out[kv_unescape(last)];
        }
        StoredValue sv;
        if (value_of(rest.substr(slash + 1), v, sv))
            at->push_back(std::move(sv));
    });
    for (auto &[name, vals] : out)
        sort_values(vals);
    return 0;
}

int KvStore::add_type(const TypeDef &def)
{
    Object obj;
    obj.kind = Kind::Type;
    obj.name = def.name;
    if (int rc = create_object(obj); rc != 0) {
        if (rc == ZRHA_ERR_INVAL)
            last_error_ = "resource type " + def.name + " is registered already";
        return rc;
    }
    put(def_key(def.name), defs_json(def).dump());
    // rt_set and rt_values go by the index of rt and must be at least as long. Only set values are
    // stored, so that type_def() can tell an unset value from an empty one.
    for (size_t i = 0; i < def.rt.size(); ++i)
        if (def.rt_set[i])
            if (int rc = set_value(Kind::Type, def.name, Scope::System, def.rt[i].name, "", def.rt_values[i]); rc != 0)
                return rc;
    return 0;
}

int KvStore::type_def(const std::string &name, TypeDef &out, bool with_values)
{
    Object obj;
    if (int rc = object(Kind::Type, name, obj); rc != 0)
        return rc;
    out = TypeDef();
    out.name = name;
    const std::string *v = get(def_key(name));
    // No key means a type without definitions; text that fails to parse is not an array and is
    // reported as damaged below.
    json defs = v != nullptr ? json::parse(*v, nullptr, false) : json::array();
    if (!defs.is_array()) {
        last_error_ = "the definitions of resource type " + name + " are damaged";
        return ZRHA_ERR_INTERNAL;
    }
    for (const auto &j : defs) {
        if (!j.is_object())
            continue;
        PropDef d;
        d.name = j.value("name", "");
        parse_ptype(j.value("ptype", "string"), d);
        d.has_default = j.value("has_default", false);
        d.dflt = j.value("dflt", "");
        int scope = j.value("scope", 0);
        if (scope == 0) {
            out.rt.push_back(d);
            // Both vectors grow with rt, so that the three stay the same length for the loop over
            // the values.
            out.rt_values.emplace_back();
            out.rt_set.push_back(false);
        } else if (scope == 1) {
            out.resource.push_back(d);
        } else {
            out.extension.push_back(d);
        }
    }
    // Without with_values the values stay empty and marked as not set, which then says nothing
    // about what is stored.
    for (size_t i = 0; with_values && i < out.rt.size(); ++i) {
        bool found = false;
        if (int r = value(Kind::Type, name, Scope::System, out.rt[i].name, "", out.rt_values[i], found); r != 0)
            return r;
        out.rt_set[i] = found;
    }
    return 0;
}

} // namespace zr
