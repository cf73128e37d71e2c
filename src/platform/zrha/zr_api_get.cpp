// libzrha: the get calls. Each get runs in one read transaction: it checks
// the handle's generations, finds the property's definition, and reads the
// stored value (or the definition's default).
#include <stdarg.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "zr_api.h"
#include "zr_prop_rule.h"

namespace zr {

namespace {

// The four exported calls hand their variable arguments to get, which packs them into a Query and,
// with api_mutex() held, answers through get_cluster or get_object according to the handle's kind.
// deliver turns stored text into the form the caller expects, and deliver_ext does so for
// extension properties. Strings, arrays and extension values are allocated here but recorded in
// the handle, so a pointer given to a caller stays good until the handle is released. Failures
// travel as ZRHA_ERR_* codes, and std::bad_alloc becomes ZRHA_ERR_NOMEM before it can reach the C
// caller.
struct Query {
    std::string tag;
    const char *node = nullptr;  // "_Node" tags and NodeId_Nodename
    const char *ext = nullptr;   // "Extension"
    void *place = nullptr;
};

// The size test demands at least one character before the suffix: "A_Node" matches, while "_Node"
// alone does not, so cutting the suffix never leaves an empty property name.
bool ends_with_node(const std::string &tag)
{
    return tag.size() > 5 && tag.compare(tag.size() - 5, 5, "_Node") == 0;
}

char *keep_string(zrha_handle &h, const std::string &s)
{
    char *p = strdup(s.c_str());
    if (p == nullptr)
        throw std::bad_alloc();
    h.strings.push_back(p);
    return p;
}

// Copies the list into C form. An empty list still gives an array, with count 0 and a values
// pointer that is not null.
zrha_str_array_t *keep_array(zrha_handle &h, const std::vector<std::string> &v)
{
    auto *a = static_cast<zrha_str_array_t *>(calloc(1, sizeof(zrha_str_array_t)));
    if (a == nullptr)
        throw std::bad_alloc();
    // Recorded before it is filled, so that when a later allocation throws, the part already built
    // is released with the handle.
    h.arrays.push_back(a);
    // The extra zeroed slot leaves a null pointer after the last string: two strings take three
    // slots.
    a->values = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
    if (a->values == nullptr)
        throw std::bad_alloc();
    for (const auto &s : v) {
        a->values[a->count] = strdup(s.c_str());
        if (a->values[a->count] == nullptr)
            throw std::bad_alloc();
        // Counted only once its copy exists, so count never covers a null entry.
        ++a->count;
    }
    return a;
}

// Writes a stored value into the caller's place, in the form its type
// takes: 0, or ZRHA_ERR_TYPE (place untouched) for a number that does not
// fit an int, which only a store not written through the platform holds.
int deliver(zrha_handle &h, const PropDef &d, const std::string &stored, void *place)
{
    int n = 0;
    switch (d.type) {
    case PType::Int:
    case PType::Boolean:
    case PType::Enum:
        // An enum goes out here as its stored number; deliver_ext gives its display text instead.
        if (!stored_int(stored, n))
            return ZRHA_ERR_TYPE;
        *static_cast<int *>(place) = n;
        return 0;
    case PType::String:
        *static_cast<char **>(place) = keep_string(h, stored);
        return 0;
    case PType::StringArray:
        *static_cast<zrha_str_array_t **>(place) = keep_array(h, split_list(stored));
        return 0;
    }
    return ZRHA_ERR_INTERNAL;
}

// Wraps the value in a struct tagged with its type. Numbers are parsed before anything is
// allocated, so a type error leaves the caller's place and the handle as they were.
int deliver_ext(zrha_handle &h, const PropDef &d, const std::string &stored, void *place)
{
    int n = 0;
    if ((d.type == PType::Int || d.type == PType::Boolean) && !stored_int(stored, n))
        return ZRHA_ERR_TYPE;
    auto *e = static_cast<zrha_extprop_value_t *>(calloc(1, sizeof(zrha_extprop_value_t)));
    if (e == nullptr)
        throw std::bad_alloc();
    h.extprops.push_back(e);
    switch (d.type) {
    case PType::String:
        e->prop_type = ZRHA_PTYPE_STRING;
        e->val.val_str = keep_string(h, stored);
        break;
    case PType::Int:
        e->prop_type = ZRHA_PTYPE_INT;
        e->val.val_int = n;
        break;
    case PType::Boolean:
        e->prop_type = ZRHA_PTYPE_BOOLEAN;
        e->val.val_boolean = n;
        break;
    case PType::Enum:
        e->prop_type = ZRHA_PTYPE_ENUM;
        e->val.val_str = keep_string(h, to_display(d, stored));
        break;
    case PType::StringArray:
        e->prop_type = ZRHA_PTYPE_STRINGARRAY;
        e->val.val_strarray = keep_array(h, split_list(stored));
        break;
    }
    *static_cast<zrha_extprop_value_t **>(place) = e;
    return 0;
}

int get_cluster(Store &s, zrha_handle &h, const Query &q)
{
    if (q.tag == "NodeId_Nodename") {
        if (q.node == nullptr)
            return ZRHA_ERR_INVAL;
        int id = 0;
        if (int rc = s.node_id(q.node, id); rc != 0)
            return rc;
        *static_cast<int *>(q.place) = id;
        return 0;
    }
    // Both lists come from the same walk over the nodes; ids are delivered as decimal text, so id
    // 3 becomes "3".
    if (q.tag == "Nodenames" || q.tag == "Nodeids") {
        std::vector<Node> nodes;
        if (int rc = s.nodes(nodes); rc != 0)
            return rc;
        std::vector<std::string> v;
        for (const auto &n : nodes)
            v.push_back(q.tag == "Nodenames" ? n.name : std::to_string(n.id));
        *static_cast<zrha_str_array_t **>(q.place) = keep_array(h, v);
        return 0;
    }
    if (q.tag == "Resourcegroupnames") {
        std::vector<std::string> groups;
        if (int rc = s.objects(Kind::Group, groups); rc != 0)
            return rc;
        *static_cast<zrha_str_array_t **>(q.place) = keep_array(h, groups);
        return 0;
    }
    if (q.tag == "Clustername") {
        std::string name;
        if (int rc = s.cluster_name(name); rc != 0)
            return rc;
        *static_cast<char **>(q.place) = keep_string(h, name);
        return 0;
    }
    if (q.tag == "Local_nodename") {
        std::string name;
        if (int rc = local_node(name); rc != 0)
            return rc;
        *static_cast<char **>(q.place) = keep_string(h, name);
        return 0;
    }
    return ZRHA_ERR_PROP;
}

// Settles three things from the tag: which definition applies, in which scope, and for which node.
// Then it takes the value from the handle, the store's object records or the property values, and
// delivers it by the definition's type.
int get_object(Store &s, zrha_handle &h, const Query &q)
{
    Scope scope = Scope::System;
    const PropDef *d = nullptr;
    std::string prop = q.tag;
    std::string node;
    if (q.tag == "Extension") {
        if (q.ext == nullptr)
            return ZRHA_ERR_INVAL;
        if (h.kind != Kind::Resource)
            return ZRHA_ERR_PROP;
        scope = Scope::Extension;
        prop = q.ext;
        d = property_definition(h.kind, &h.type, true, prop);
    } else if (ends_with_node(q.tag)) {
        if (q.node == nullptr)
            return ZRHA_ERR_INVAL;
        // Drops the five characters of "_Node", so "A_Node" looks up the definition of "A".
        prop = q.tag.substr(0, q.tag.size() - 5);
        d = property_definition(h.kind, &h.type, false, prop);
        // The "_Node" form is valid only for per-node properties; for others it ends in
        // ZRHA_ERR_PROP below.
        if (d != nullptr && !d->per_node)
            d = nullptr;
        node = q.node;
    } else {
        // Without the suffix, a per-node property is answered for the local node.
        d = property_definition(h.kind, &h.type, false, prop);
        if (d != nullptr && d->per_node)
            if (int rc = local_node(node); rc != 0)
                return rc;
    }
    if (d == nullptr)
        return ZRHA_ERR_PROP;
    // The id itself is not used: the lookup is there to return an error for a node the store
    // cannot resolve, before any value is read.
    if (d->per_node) {
        int id = 0;
        if (int rc = s.node_id(node, id); rc != 0)
            return rc;
    }
    std::string stored;
    bool found = false;
    // "Type", "Group" and a group's "Resource_list" are not read as property values: they come
    // from the resource's record, the handle and the group's members. The scope test keeps an
    // extension property named "Type" or "Group" out of these branches.
    if (h.kind == Kind::Resource && prop == "Type" && scope == Scope::System) {
        Object obj;
        if (int rc = s.object(Kind::Resource, h.name, obj); rc != 0)
            return rc;
        stored = obj.type;
        found = true;
    } else if (h.kind == Kind::Resource && prop == "Group" && scope == Scope::System) {
        stored = h.group;
        found = true;
    } else if (h.kind == Kind::Group && prop == "Resource_list") {
        std::vector<std::string> members;
        if (int rc = s.group_resources(h.name, members); rc != 0)
            return rc;
        stored = join_list(members);
        found = true;
    } else if (int rc = property_value(s, h.kind, h.name, *d, scope, node, stored, found); rc != 0) {
        return rc;
    }
    if (!found)
        return ZRHA_ERR_PROP;
    if (scope == Scope::Extension)
        return deliver_ext(h, *d, stored, q.place);
    return deliver(h, *d, stored, q.place);
}

// Common body of the exported calls. The argument, store and generation checks come before any
// write to the caller's place.
int get(zrha_handle *h, const char *tag, va_list ap)
{
    if (h == nullptr)
        return ZRHA_ERR_HANDLE;
    if (tag == nullptr)
        return ZRHA_ERR_INVAL;
    try {
        Query q;
        q.tag = tag;
        // The order of the va_arg calls is the calling convention: "Extension" and the node tags
        // take a name first, then the place, while other tags take the place alone. A new tag with
        // an extra argument must be added here too, or its name would be read as the place.
        if (q.tag == "Extension")
            q.ext = va_arg(ap, const char *);
        else if (ends_with_node(q.tag) || q.tag == "NodeId_Nodename")
            q.node = va_arg(ap, const char *);
        q.place = va_arg(ap, void *);
        if (q.place == nullptr)
            return ZRHA_ERR_INVAL;
        // Taken before api_store and held until the read ends, as both api_store and api_read
        // require.
        std::lock_guard<std::mutex> lock(api_mutex());
        Store *s = nullptr;
        if (int rc = api_store(s); rc != 0)
            return rc;
        return api_read(*s, [&] {
            try {
                // Checked once per shared read: in it nothing changes.
                uint64_t id = s->shared_read_id();
                // Id 0 always leads to a check. With an id of 7, say, the first get checks and
                // records 7, and later gets on this handle skip the check while the id stays 7.
                if (id == 0 || h->checked_in != id) {
                    if (int rc = check_generations(*s, *h); rc != 0)
                        return rc;
                    // Recorded only after success, so a handle that failed the check is checked
                    // again next time.
                    h->checked_in = id;
                }
                return h->kind == Kind::Cluster ? get_cluster(*s, *h, q) : get_object(*s, *h, q);
            } catch (const std::bad_alloc &) {
                // Caught inside the callback, so that api_read receives an ordinary error code
                // rather than an exception.
                return ZRHA_ERR_NOMEM;
            }
        });
    } catch (const std::bad_alloc &) {
        return ZRHA_ERR_NOMEM;
    }
}

} // namespace

} // namespace zr

extern "C" {

// va_start and va_end must pair up in the variadic function itself, so each exported call keeps
// this small frame and passes get only the va_list.
int zrha_resource_get(zrha_resource_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = zr::get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_resourcegroup_get(zrha_resourcegroup_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = zr::get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_resourcetype_get(zrha_resourcetype_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = zr::get(handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_cluster_get(zrha_cluster_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = zr::get(handle, tag, ap);
    va_end(ap);
    return rc;
}

} // extern "C"
