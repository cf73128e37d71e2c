// Reading a group and its resources for the resource group manager.
#include "zrgmd_view.h"

#include <cstdlib>

#include "zr_prop_rule.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace rgm {

namespace {

// Builds the picture of a group and its resources on one node, and the command lines that run
// their methods. load_group reads the group's own values and then calls load_resource for each
// resource, which takes what the type sets through type_prop and what the resource sets through
// resource_prop. A store error is returned at once and can leave the output partly filled, so a
// caller uses it only when the result is 0.
int type_prop(zr::Store &s, const std::string &type, const std::string &prop, std::string &out, bool &found)
{
    return s.value(zr::Kind::Type, type, zr::Scope::System, prop, "", out, found);
}

bool truth(const std::string &v) { return v == "1"; }

} // namespace

// load_resource reads each name twice: as the type's property that holds the program, and with
// _TIMEOUT appended as a property of the resource.
const std::vector<std::string> &method_names()
{
    static const std::vector<std::string> v = {"VALIDATE",      "START",        "STOP",         "UPDATE",
                                               "MONITOR_START", "MONITOR_STOP", "MONITOR_CHECK"};
    return v;
}

int ResourceView::timeout(const std::string &method) const
{
    auto it = timeouts.find(method);
    // A time-out that is unset, zero or negative gives the default; text without a leading number
    // was stored as 0 by atoi, so it ends up here too.
    return it != timeouts.end() && it->second > 0 ? it->second : kDefaultTimeout;
}

std::vector<std::string> ResourceView::command(const std::string &method, const std::vector<std::string> &extra) const
{
    // at() throws when the type does not define the method, so a caller asks has() first.
    // load_resource stores no empty program, which keeps prog[0] a real character: "/bin/x" is
    // used as it is, "bin/x" under basedir "/opt/t" becomes "/opt/t/bin/x".
    const std::string &prog = methods.at(method);
    std::vector<std::string> argv = {prog[0] == '/' ? prog : basedir + "/" + prog, "-R", name, "-T", type, "-G",
                                     group};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

int resource_prop(zr::Store &s, const zr::Object &r, const zr::TypeDef &def, const std::string &prop,
                  std::string &out)
{
    const zr::PropDef *d = zr::property_definition(zr::Kind::Resource, &def, false, prop);
    bool found = false;
    int rc = d != nullptr ? zr::property_value(s, zr::Kind::Resource, r.name, *d, zr::Scope::System, "", out, found)
                          : s.value(zr::Kind::Resource, r.name, zr::Scope::System, prop, "", out, found);
    // Callers reuse one string for several properties; clearing it keeps the value of the previous
    // property from passing for this one.
    if (rc == 0 && !found)
        out.clear();
    return rc;
}

int load_resource(zr::Store &s, const std::string &resource, const std::string &node, ResourceView &out)
{
    zr::Object obj;
    if (int rc = s.object(zr::Kind::Resource, resource, obj); rc != 0)
        return rc;
    zr::TypeDef def;
    if (int rc = s.type_def(obj.type, def, true); rc != 0)
        return rc;
    // Reset only once the resource and its type are read, so a failure before this leaves the
    // caller's view untouched.
    out = ResourceView();
    out.name = resource;
    out.type = obj.type;
    out.group = obj.group;
    std::string v;
    bool found = false;
    if (int rc = type_prop(s, obj.type, "RT_basedir", out.basedir, found); rc != 0)
        return rc;
    for (const auto &m : method_names()) {
        if (int rc = type_prop(s, obj.type, m, v, found); rc != 0)
            return rc;
        if (found && !v.empty())
            out.methods[m] = v;
        if (int rc = resource_prop(s, obj, def, m + "_TIMEOUT", v); rc != 0)
            return rc;
        if (!v.empty())
            out.timeouts[m] = std::atoi(v.c_str());
    }
    for (const char *flag : {"Is_Logical_hostname", "Is_Shared_address"}) {
        if (int rc = type_prop(s, obj.type, flag, v, found); rc != 0)
            return rc;
        out.is_net = out.is_net || (found && truth(v));
    }
    if (int rc = resource_prop(s, obj, def, "On_off_switch", v); rc != 0)
        return rc;
    // Only "0" switches it off: a resource without a value counts as enabled, and as monitored
    // below.
    out.enabled = v != "0";
    if (int rc = resource_prop(s, obj, def, "Monitored_switch", v); rc != 0)
        return rc;
    out.monitored = v != "0";
    if (int rc = resource_prop(s, obj, def, "Resource_dependencies", v); rc != 0)
        return rc;
    out.deps = zr::split_list(v);
    return zr::rgm_state(s, zr::Kind::Resource, resource, node, out.state);
}

int load_group(zr::Store &s, const std::string &group, const std::string &node, GroupView &out)
{
    zr::Object obj;
    if (int rc = s.object(zr::Kind::Group, group, obj); rc != 0)
        return rc;
    out = GroupView();
    out.name = group;
    if (int rc = zr::rgm_nodelist(s, group, out.nodelist); rc != 0)
        return rc;
    if (int rc = zr::rgm_state(s, zr::Kind::Group, group, node, out.state); rc != 0)
        return rc;
    std::vector<std::string> names;
    if (int rc = s.group_resources(group, names); rc != 0)
        return rc;
    for (const auto &n : names) {
        out.resources.emplace_back();
        if (int rc = load_resource(s, n, node, out.resources.back()); rc != 0)
            return rc;
    }
    return 0;
}

} // namespace rgm
