// zrgmd_view.h - what the resource group manager reads of a group and its
// resources from the store before it acts on them.
#ifndef ZRGMD_VIEW_H
#define ZRGMD_VIEW_H

#include <map>
#include <string>
#include <vector>

#include "zr_store.h"

namespace rgm {

// A method time-out a resource does not set, in seconds.
constexpr int kDefaultTimeout = 300;

struct ResourceView {
    std::string name;
    std::string type;
    std::string group;
    std::string basedir;                        // RT_basedir of the type (root prefix included)
    std::map<std::string, std::string> methods; // method name ("START", ...) -> program, as the type defines them
    std::map<std::string, int> timeouts;        // method name -> <METHOD>_TIMEOUT
    bool is_net = false;                        // Is_Logical_hostname or Is_Shared_address
    bool enabled = true;                        // On_off_switch
    bool monitored = true;                      // Monitored_switch
    std::vector<std::string> deps;              // Resource_dependencies
    int state = 1;                              // Resource_state on this node

    bool has(const std::string &method) const { return methods.count(method) != 0; }
    int timeout(const std::string &method) const;
    // "<RT_basedir>/<program> -R r -T t -G g" followed by extra.
    std::vector<std::string> command(const std::string &method, const std::vector<std::string> &extra = {}) const;
};

struct GroupView {
    std::string name;
    std::vector<std::string> nodelist; // every node of the cluster when the group names none
    int state = 2;                     // RG_state on this node
    std::vector<ResourceView> resources; // in the group's order
};

// The methods a resource group manager runs, by their property names.
const std::vector<std::string> &method_names();

// Reads the group as it is on node (in a transaction).
int load_group(zr::Store &s, const std::string &group, const std::string &node, GroupView &out);
// Reads one resource as it is on node (in a transaction).
int load_resource(zr::Store &s, const std::string &resource, const std::string &node, ResourceView &out);

// A system property of a resource, as libzrha reads it (zr_prop_rule.h),
// but "" when it has no value (in a transaction).
int resource_prop(zr::Store &s, const zr::Object &r, const zr::TypeDef &def, const std::string &prop,
                  std::string &out);

} // namespace rgm

#endif // ZRGMD_VIEW_H
