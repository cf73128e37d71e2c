// zrctl's subcommands that read: group/resource/type show, type list.
#include <stdarg.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "zr_prop_rule.h"
#include "zr_rgm.h"
#include "zrctl_store.h"
#include "zrha.h"

namespace zrctl {

namespace {

// What a read prints is gathered here and printed once its transaction has
// committed, so that a transaction started over prints nothing twice.
std::string pending;

// Appends to pending instead of printing. The format attribute makes the compiler check the
// arguments against the format. When vasprintf fails, text is not usable, so it is neither
// appended nor freed.
__attribute__((format(printf, 1, 2))) void emit(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    if (vasprintf(&text, fmt, ap) >= 0) {
        pending += text;
        free(text);
    }
    va_end(ap);
}

// Runs a read that emits its output; prints it when the read succeeded.
int read_and_print(zr::Store &s, const std::function<int()> &fn)
{
    // The clearing has to be inside the function given to read, so that each run of it starts with
    // an empty buffer.
    int rc = s.read([&] {
        pending.clear();
        return fn();
    });
    // A read that failed halfway prints nothing, and its partial text is dropped here so that it
    // cannot turn up in a later read's output.
    if (rc == 0)
        fputs(pending.c_str(), stdout);
    pending.clear();
    return rc;
}

// What one property of an object reads, for a person: the stored value, the
// default, or "(unset)".
std::string shown(zr::Store &s, const zr::Object &obj, const zr::PropDef &d, zr::Scope scope, const std::string &node)
{
    // A resource's type and group are taken from the object itself, not looked up as property
    // values. The scope test keeps an extension property that happens to be called Type or Group
    // on the ordinary path.
    if (obj.kind == zr::Kind::Resource && scope == zr::Scope::System && d.name == "Type")
        return obj.type;
    if (obj.kind == zr::Kind::Resource && scope == zr::Scope::System && d.name == "Group")
        return obj.group;
    // Resource_list is computed from the group's present members, so it follows them without being
    // looked up as a value.
    if (obj.kind == zr::Kind::Group && d.name == "Resource_list") {
        std::vector<std::string> members;
        s.group_resources(obj.name, members);
        return zr::join_list(members);
    }
    std::string v;
    bool found = false;
    s.value(obj.kind, obj.name, scope, d.name, node, v, found);
    // "(unset)" means neither a value nor a default. A property whose default is the empty string
    // prints as empty instead.
    if (!found && !d.has_default)
        return "(unset)";
    return zr::to_display(d, found ? v : d.dflt);
}

// Prints one line per property, or one per node for a per-node property, as in "-x
// Name@node1=value". With an empty node list a per-node property prints nothing.
void print_props(zr::Store &s, const zr::Object &obj, const std::vector<const zr::PropDef *> &defs, bool ext,
                 const std::vector<zr::Node> &nodes)
{
    zr::Scope scope = ext ? zr::Scope::Extension : zr::Scope::System;
    const char *opt = ext ? "-x" : "-p";
    for (const zr::PropDef *d : defs) {
        if (!d->per_node) {
            emit("  %s %s=%s\n", opt, d->name.c_str(), shown(s, obj, *d, scope, "").c_str());
            continue;
        }
        for (const auto &n : nodes)
            emit("  %s %s@%s=%s\n", opt, d->name.c_str(), n.name.c_str(), shown(s, obj, *d, scope, n.name).c_str());
    }
}

} // namespace

// Collects pointers to the property definitions first and prints them afterwards, system
// properties before extension ones. An object that cannot be read becomes a refusal, with the text
// chosen by object_problem.
int show_object(zr::Store &s, zr::Kind kind, const std::string &name)
{
    int rc = read_and_print(s, [&] {
        zr::Object obj;
        if (int r = s.object(kind, name, obj); r != 0)
            return r;
        std::vector<zr::Node> nodes;
        if (int r = s.nodes(nodes); r != 0)
            return r;
        std::vector<const zr::PropDef *> sys, ext;
        // sys and ext point into def, so it is declared outside the branch and must neither go
        // away nor be changed before print_props is done.
        zr::TypeDef def;
        if (kind == zr::Kind::Group) {
            for (const auto &d : zr::group_defs())
                sys.push_back(&d);
            emit("resource group %s\n", name.c_str());
        } else {
            if (int r = s.type_def(obj.type, def, false); r != 0)
                return r;
            // Each system property is looked up together with the resource's type, instead of
            // being taken straight from resource_defs(), so the lookup can take the type's
            // definition into account.
            for (const auto &d : zr::resource_defs())
                sys.push_back(zr::property_definition(kind, &def, false, d.name));
            // Adds only the properties that the system table does not know; the others are in sys
            // already and would be printed twice.
            for (const auto &d : def.resource)
                if (zr::find_def(zr::resource_defs(), d.name) == nullptr)
                    sys.push_back(&d);
            for (const auto &d : def.extension)
                ext.push_back(&d);
            emit("resource %s\n", name.c_str());
        }
        print_props(s, obj, sys, false, nodes);
        print_props(s, obj, ext, true, nodes);
        return 0;
    });
    if (rc != 0)
        return complain(kExitRefused, object_problem(rc, kind, name, s));
    return kExitOk;
}

// Prints a type as plain lines: its name, then "rt" lines, then "resource" and "extension" lines
// for the properties it declares.
int show_type(zr::Store &s, const std::string &name)
{
    int rc = read_and_print(s, [&] {
        zr::TypeDef def;
        if (int r = s.type_def(name, def); r != 0)
            return r;
        emit("type %s\n", def.name.c_str());
        // The strings made here for c_str() live until the end of the whole emit call, also those
        // inside the conditional. Keeping such a pointer in a variable for a later statement would
        // leave it dangling.
        for (size_t i = 0; i < def.rt.size(); ++i)
            emit("rt %s %s %s\n", def.rt[i].name.c_str(), zr::ptype_text(def.rt[i]).c_str(),
                   def.rt_set[i] ? zr::to_display(def.rt[i], def.rt_values[i]).c_str() : "(unset)");
        // The blank before the default is printed only along with a default, so a property without
        // one ends right after its type text. A default that is empty still leaves the blank.
        for (const auto *list : {&def.resource, &def.extension})
            for (const auto &d : *list)
                emit("%s %s %s%s%s\n", list == &def.resource ? "resource" : "extension", d.name.c_str(),
                       zr::ptype_text(d).c_str(), d.has_default ? " " : "",
                       d.has_default ? zr::to_display(d, d.dflt).c_str() : "");
        return 0;
    });
    if (rc != 0)
        return complain(kExitRefused, object_problem(rc, zr::Kind::Type, name, s));
    return kExitOk;
}

// Counts the resources of each type by reading every resource object, then prints an aligned
// table. Any object or type that cannot be read fails the whole list, so no partial counts are
// shown.
int list_types(zr::Store &s)
{
    int rc = read_and_print(s, [&] {
        std::vector<std::string> types, resources;
        if (int r = s.objects(zr::Kind::Type, types); r != 0)
            return r;
        if (int r = s.objects(zr::Kind::Resource, resources); r != 0)
            return r;
        std::map<std::string, int> used;
        for (const auto &name : resources) {
            zr::Object obj;
            if (int r = s.object(zr::Kind::Resource, name, obj); r != 0)
                return r;
            // A new key starts at 0, so the first resource of a type makes it 1. Reading used[t]
            // further down relies on the same: a type without resources shows 0.
            used[obj.type]++;
        }
        std::vector<std::vector<std::string>> rows = {{"TYPE", "RESOURCES", "RT_BASEDIR"}};
        for (const auto &t : types) {
            zr::TypeDef def;
            if (int r = s.type_def(t, def); r != 0)
                return r;
            std::string base = "(unset)";
            for (size_t i = 0; i < def.rt.size(); ++i)
                if (def.rt[i].name == "RT_basedir" && def.rt_set[i])
                    base = def.rt_values[i];
            rows.push_back({t, std::to_string(used[t]), base});
        }
        // The heading row takes part in the widths. There is one entry per column, so w must grow
        // if a column is added to rows. The last column is printed without padding.
        std::vector<size_t> w(3, 0);
        for (const auto &r : rows)
            for (size_t i = 0; i < r.size(); ++i)
                w[i] = std::max(w[i], r[i].size());
        for (const auto &r : rows)
            emit("%-*s  %-*s  %s\n", static_cast<int>(w[0]), r[0].c_str(), static_cast<int>(w[1]), r[1].c_str(),
                 r[2].c_str());
        return 0;
    });
    if (rc != 0)
        return complain(kExitRefused, std::string("cannot read the cluster store: ") + zrha_strerror(rc));
    return kExitOk;
}

} // namespace zrctl
