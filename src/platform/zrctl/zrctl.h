// zrctl.h - the administrator's command: its subcommands, each over the
// cluster store (zr_store.h).
//
// Exit statuses: 0 done; 1 refused (no store, unknown object, a value that
// does not fit, ...: one line on standard error names the problem and the
// store is left as it was); 2 a usage error (unknown command or option);
// 4 stored but not applied (a change is in the store, but a node where the
// resource is online did not take it: its zrgmd is down, the request could
// not be recorded, or its method failed; standard error says which).
#ifndef ZRCTL_H
#define ZRCTL_H

#include <string>
#include <vector>

namespace zrctl {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotApplied = 4;

// What a user who may not open the cluster store or reach a daemon should do.
constexpr const char *kPermissionHint = "run as root or as the cluster's owner";

using Args = std::vector<std::string>;

// Prints "zrctl: <msg>" on standard error and returns the status.
int complain(int status, const std::string &msg);

int cluster_cmd(const Args &args);  // cluster create NAME
int node_cmd(const Args &args);     // node add NAME ID
int type_cmd(const Args &args);     // type register FILE | type show T
int group_cmd(const Args &args);    // group create|set|show|delete
int resource_cmd(const Args &args); // resource create|set|show|delete
int status_cmd(const Args &args);   // status
int events_cmd(const Args &args);   // events [GROUP|RESOURCE] [-f] [--since T]
int wait_cmd(const Args &args);     // wait GROUP --state STATE [--timeout S]
int log_cmd(const Args &args);      // log [RESOURCE|GROUP] [-f] [-n N]
int store_cmd(const Args &args);    // store export|import FILE
int metrics_cmd(const Args &args);  // metrics (zrctl_metrics.cpp)
const char *metrics_help();

// Help texts: the whole command's, and one per subcommand.
extern const char *const kUsage;
const char *help_for(const std::string &cmd);

} // namespace zrctl

#endif // ZRCTL_H
