// zrctl_rgm.h - zrctl's commands that go through the nodes' resource group
// managers (zrgmd): online, offline, switch, enable, disable, monitor,
// unmonitor, node start|stop; and VALIDATE before a resource
// is created or changed, UPDATE after a change of an online resource.
//
// A command records a request for the zrgmd of the node concerned (zr_rgm.h),
// wakes it, and waits until the request is carried out; it then prints one
// line saying where the group or resource is, or on standard error why it
// did not get there (the system log, ident "zrgmd", has each method's
// outcome). Exit statuses as for every zrctl command: 0 done, 1 refused or
// failed, 2 usage.
#ifndef ZRCTL_RGM_H
#define ZRCTL_RGM_H

#include <string>
#include <vector>

#include "zr_props.h"
#include "zr_rgm.h"
#include "zr_store.h"
#include "zrgmd_method.h"
#include "zrctl.h"
#include "zrctl_store.h"

namespace zrctl {

int online_cmd(const Args &args);    // online GROUP
int offline_cmd(const Args &args);   // offline GROUP [NODE]
// Takes the group offline on node ("": on every node that holds it). With
// keep_dependencies, refused while a group that names it in its
// RG_dependencies is held on a node and it would be left held on none.
int offline_group(zr::Store &s, const std::string &group, const std::string &node, bool keep_dependencies);
int switch_cmd(const Args &args);    // switch GROUP NODE
int switch_prop_cmd(const std::string &cmd, const Args &args); // enable|disable|monitor|unmonitor RESOURCE
int node_daemons_cmd(const Args &args); // node start | node stop

// How a request is waited for: each method printed as it starts and ends
// (on when standard output is a terminal, or with --progress; off with
// --no-progress), and whether the first Ctrl-C cancels it
// (--cancel-on-interrupt) or only asks (a second one cancels).
struct AskOptions {
    bool progress = false;
    bool cancel_on_interrupt = false;
};
AskOptions &ask_options();
// Takes --progress, --no-progress and --cancel-on-interrupt out of args.
Args take_ask_flags(const Args &args);
// Records a request for the node's zrgmd and waits until it ends, printing
// its methods (with progress), saying when it waits behind another request,
// and cancelling it on Ctrl-C as above. Its final state ("cancelled" said
// on standard error), or "failed" when it could not be recorded or waited for.
zr::RequestState ask_and_wait(zr::Store &s, const std::string &node, const std::string &tag,
                              const std::string &group, const std::string &resource);
// For each resource of the group failed on node, what its failed method
// logged last (zrgmd keeps it as "Last_method_log"), indented.
std::string failed_methods_said(zr::Store &s, const std::string &group, const std::string &node);

// Help texts of these commands (nullptr for any other).
const char *rgm_help_for(const std::string &cmd);

// VALIDATE of a resource's type, run on this node before a resource create
// or set is stored ("create" runs it with -c, "set" with -u; the -p
// settings go as -r, the -x ones as -x). Per-node values (name@NODE) are
// not configuration and run nothing. Returns kExitOk when the change may
// be stored; else it printed VALIDATE's messages and why.
int validate_change(zr::Store &s, const std::string &sub, const std::string &resource, const std::string &group,
                    const std::string &type, const std::vector<Setting> &settings);
// Runs a method with the log tee preloaded (before whatever is preloaded
// already), so that what it logs is in its output too.
rgm::MethodResult run_with_tee(const std::vector<std::string> &argv, int seconds);
// VALIDATE with -g and the proposed group properties for every resource of
// the group whose type has one, before a group set is stored; and UPDATE
// after it of every resource of the group online on a node.
int validate_group_change(zr::Store &s, const std::string &group, const std::vector<Setting> &settings);
int update_after_group_change(zr::Store &s, const std::string &group, const std::vector<Setting> &settings);
// Whether a setting is a per-node value (Status, Resource_state, ...:
// state, not configuration), and whether any of the settings is configuration.
bool per_node(const Setting &set);
// A value as a method reads it on its command line: in the form the store
// shows it (a boolean given as 1 is TRUE); as given when it does not convert.
std::string method_value(const zr::PropDef *def, const std::string &text);
bool is_configuration(const zr::TypeDef &type, const std::vector<Setting> &settings);
// After a stored resource set: UPDATE through the zrgmd of the node where
// the resource is online, if it is online anywhere.
int update_after_change(zr::Store &s, const std::string &resource, const std::vector<Setting> &settings);
// UPDATE of the resource through the zrgmd of every node where it is online.
int update_where_online(zr::Store &s, const std::string &resource);

} // namespace zrctl

#endif // ZRCTL_RGM_H
