// VALIDATE of a group's resources before a change of the group is stored,
// UPDATE of those online after it.
#include <cstdio>
#include <cstdlib>

#include "zr_props.h"
#include "zrctl_rgm.h"
#include "zrgmd_view.h"
#include "zrha.h"

namespace zrctl {

namespace {

// The settings that change the group's configuration (not RG_state@NODE).
std::vector<Setting> configuration(const std::vector<Setting> &settings)
{
    std::vector<Setting> out;
    for (const auto &set : settings) {
        const zr::PropDef *d = zr::find_def(zr::group_defs(), set.name);
        // A setting counts as configuration unless it names a node or its definition is per-node.
        // A name that group_defs does not know is kept, so it still reaches VALIDATE.
        if (set.node.empty() && (d == nullptr || !d->per_node))
            out.push_back(set);
    }
    return out;
}

} // namespace

int validate_group_change(zr::Store &s, const std::string &group, const std::vector<Setting> &settings)
{
    std::vector<Setting> config = configuration(settings);
    if (config.empty())
        return kExitOk;
    struct Run {
        std::vector<std::string> argv;
        int seconds = rgm::kDefaultTimeout;
        std::string resource;
    };
    std::vector<Run> runs;
    // The read only collects command lines and time-outs; the methods run after it has returned,
    // so none of them runs inside the read.
    s.read([&] {
        std::vector<std::string> rs;
        if (int rc = s.group_resources(group, rs); rc != 0)
            return rc;
        for (const auto &r : rs) {
            rgm::ResourceView v;
            if (int rc = rgm::load_resource(s, r, "", v); rc != 0)
                return rc;
            if (!v.has("VALIDATE"))
                continue;
            // Each VALIDATE gets the whole proposed change, not one setting at a time: two
            // settings become four arguments, -g NAME=VALUE twice.
            std::vector<std::string> extra;
            for (const auto &set : config) {
                extra.push_back("-g");
                extra.push_back(set.name + "=" +
                                method_value(zr::find_def(zr::group_defs(), set.name), set.text));
            }
            runs.push_back({v.command("VALIDATE", extra), v.timeout("VALIDATE"), r});
        }
        return 0;
    });
    // The first VALIDATE that does not succeed ends the loop, and those of the resources after it
    // are not run.
    for (const auto &run : runs) {
        rgm::MethodResult res = run_with_tee(run.argv, run.seconds);
        if (res.ok())
            continue;
        if (res.outcome != rgm::Outcome::NotRun)
            fputs(res.output.c_str(), stderr);
        return complain(kExitRefused, "VALIDATE of resource " + run.resource + " refused the change of group " +
                                          group + " (" + res.describe() + "); nothing is stored");
    }
    return kExitOk;
}

int update_after_group_change(zr::Store &s, const std::string &group, const std::vector<Setting> &settings)
{
    if (configuration(settings).empty())
        return kExitOk;
    std::vector<std::string> rs;
    s.read([&] { return s.group_resources(group, rs); });
    int status = kExitOk;
    // The change is stored by now, so a failed UPDATE does not keep the remaining resources from
    // theirs. The status is that of the last failure: results 0, 1, 0 give 1.
    for (const auto &r : rs)
        if (int rc = update_where_online(s, r); rc != kExitOk)
            status = rc;
    return status;
}

} // namespace zrctl
