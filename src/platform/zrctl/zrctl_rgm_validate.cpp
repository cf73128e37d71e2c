// VALIDATE before a resource is created or changed, run by zrctl on this
// node with the proposed values, as a resource group manager does.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zr_props.h"
#include "zrctl_rgm.h"
#include "zrgmd_method.h"
#include "zrgmd_view.h"
#include "zrha.h"

namespace zrctl {

// The log tee copies what a method logs to its standard error, so that
// VALIDATE's messages reach the person who ran zrctl.
rgm::MethodResult run_with_tee(const std::vector<std::string> &argv, int seconds)
{
    // With no preload string, extras.env stays empty and the method runs without the tee. The
    // outcome is then judged the same way, but less of what the method logs may be seen.
    rgm::MethodExtras extras;
    if (std::string preload = rgm::preload_with_log_tee(); !preload.empty())
        extras.env = {"LD_PRELOAD=" + preload};
    return rgm::run_method(argv, seconds, {}, rgm::kGraceSeconds, {}, extras);
}

// True only for a system resource property whose definition is per node. An extension setting
// skips the lookup and gives false, and so does a name that is not in resource_defs().
bool per_node(const Setting &set)
{
    const zr::PropDef *d = set.ext ? nullptr : zr::find_def(zr::resource_defs(), set.name);
    return d != nullptr && d->per_node;
}

// Turns what was typed into the form a read would show, by converting it to the stored form and
// back. Text without a definition, or text that to_stored rejects, comes back unchanged, so
// VALIDATE still gets to see it.
std::string method_value(const zr::PropDef *def, const std::string &text)
{
    std::string stored, why;
    return def != nullptr && zr::to_stored(*def, text, stored, why) ? zr::to_display(*def, stored) : text;
}

// One setting that names no node and is not per node is enough for true. An empty list gives
// false.
bool is_configuration(const zr::TypeDef &, const std::vector<Setting> &settings)
{
    for (const auto &set : settings)
        if (set.node.empty() && !per_node(set))
            return true;
    return false;
}

// Gathers in one read what the method's command line needs, then runs the type's VALIDATE outside
// that read. It writes nothing itself: the caller may go on to store the change only when this
// returns kExitOk, because the refusal message promises that nothing was stored.
int validate_change(zr::Store &s, const std::string &sub, const std::string &resource, const std::string &group,
                    const std::string &type, const std::vector<Setting> &settings)
{
    std::string g = group, t = type, basedir, prog, timeout;
    std::vector<std::string> props, shown;
    bool config = false;
    int rc = s.read([&] {
        zr::Object obj;
        // For a create only the group must exist already. For a set the resource is looked up, and
        // its own group and type replace the ones passed in.
        if (sub == "create")
            if (int e = s.object(zr::Kind::Group, g, obj); e != 0)
                return e;
        if (sub == "set") {
            if (int e = s.object(zr::Kind::Resource, resource, obj); e != 0)
                return e;
            g = obj.group;
            t = obj.type;
        }
        zr::TypeDef def;
        if (int e = s.type_def(t, def, true); e != 0)
            return e;
        // A create is validated even without settings. A set is validated only if at least one
        // setting is a configuration value.
        config = sub == "create" || is_configuration(def, settings);
        shown.clear();
        // Built in the order of settings, since the loop after the read pairs shown[i] with
        // settings[i].
        for (const auto &set : settings)
            shown.push_back(method_value(zr::find_def(set.ext ? def.extension : def.resource, set.name), set.text));
        // rt, rt_values and rt_set are parallel, so one index serves all three. VALIDATE counts
        // only when the type sets it; otherwise prog stays empty and no method is run.
        for (size_t i = 0; i < def.rt.size(); ++i) {
            if (def.rt[i].name == "RT_basedir")
                basedir = def.rt_values[i];
            if (def.rt[i].name == "VALIDATE" && def.rt_set[i])
                prog = def.rt_values[i];
        }
        // A new resource is judged with its type's defaults under what is given.
        for (const auto *list : {&def.resource, &def.extension}) {
            for (const auto &d : *list) {
                if (d.name == "VALIDATE_TIMEOUT" && d.has_default)
                    timeout = d.dflt;
                // Defaults go into props first and the given settings are appended after the read.
                // A property with default 5 that is given as 9 is therefore on the line twice,
                // with 9 last.
                if (sub == "create" && d.has_default && !d.dflt.empty()) {
                    props.push_back(list == &def.resource ? "-r" : "-x");
                    props.push_back(d.name + "=" + zr::to_display(d, d.dflt));
                }
            }
        }
        // A resource that does not exist yet has no group to read through
        // its handle: the group's properties come on the line (-g).
        if (sub == "create") {
            for (const char *name : {"Nodelist", "Maximum_primaries", "Desired_primaries", "Global_resources_used",
                                     "RG_mode", "Implicit_network_dependencies", "Pathprefix", "Pingpong_interval"}) {
                const zr::PropDef *d = zr::find_def(zr::group_defs(), name);
                std::string v;
                bool found = false;
                if (d == nullptr)
                    continue;
                if (int e = s.value(zr::Kind::Group, g, zr::Scope::System, name, "", v, found); e != 0)
                    return e;
                // A group property with neither a stored value nor a default is left off the line,
                // rather than passed as empty.
                if (!found && !d->has_default)
                    continue;
                props.push_back("-g");
                props.push_back(std::string(name) + "=" + zr::to_display(*d, found ? v : d->dflt));
            }
        }
        if (sub == "set") {
            std::string v;
            // The resource's own timeout replaces the type's default, unless it reads as empty.
            if (int e = rgm::resource_prop(s, obj, def, "VALIDATE_TIMEOUT", v); e != 0)
                return e;
            if (!v.empty())
                timeout = v;
        }
        return 0;
    });
    if (rc != 0 || prog.empty() || !config)
        return kExitOk; // no such resource or type (the change says so), or a type without VALIDATE
    for (size_t i = 0; i < settings.size(); ++i) {
        const Setting &set = settings[i];
        // Settings for a single node and per-node properties are not passed to VALIDATE, just as
        // they do not count in is_configuration.
        if (!set.node.empty() || per_node(set))
            continue;
        // A timeout proposed in this very change already governs this run, ahead of the stored one
        // and the default. It is also passed to the method like other settings.
        if (set.name == "VALIDATE_TIMEOUT" && !set.ext)
            timeout = set.text;
        props.push_back(set.ext ? "-x" : "-r");
        props.push_back(set.name + "=" + (i < shown.size() ? shown[i] : set.text));
    }
    // A relative VALIDATE is taken below RT_basedir: "/opt/x" and "bin/check" give
    // "/opt/x/bin/check". An absolute path is used as it stands.
    std::vector<std::string> argv = {prog[0] == '/' ? prog : basedir + "/" + prog, sub == "create" ? "-c" : "-u",
                                     "-R", resource, "-T", t, "-G", g};
    argv.insert(argv.end(), props.begin(), props.end());
    // atoi gives 0 for empty or non-numeric text, and zero or less selects kDefaultTimeout.
    int secs = atoi(timeout.c_str());
    rgm::MethodResult res = run_with_tee(argv, secs > 0 ? secs : rgm::kDefaultTimeout);
    if (res.ok())
        return kExitOk;
    // A method that was not run has no output of its own to show; the message below then carries
    // the reason through describe().
    if (res.outcome != rgm::Outcome::NotRun)
        fputs(res.output.c_str(), stderr);
    return complain(kExitRefused, "VALIDATE of resource " + resource + " refused the " +
                                      (sub == "create" ? "new resource" : "change") + " (" + res.describe() +
                                      "); nothing is stored");
}

} // namespace zrctl
