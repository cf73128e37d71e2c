// zrctl: the administrator's command for the cluster store.
#include "zrctl.h"

#include "zrctl_rgm.h"

#include <cstdio>
#include <cstring>

namespace zrctl {

// The declaration in zrctl.h, included above, is what gives this constant external linkage; a
// const object at namespace scope would otherwise be private to its file. The literals join into
// one string, and the exit statuses it describes are spelled out by hand, so a change to the kExit
// constants has to be carried over here. Status 3 belongs to the status command and has no
// constant in zrctl.h.
const char *const kUsage =
    "usage: zrctl COMMAND [ARGS...] | zrctl --help | zrctl --version\n"
    "Administers the cluster store of the root ZR_ROOT (empty: /).\n"
    "\n"
    "  cluster create NAME          create the cluster store\n"
    "  node add NAME ID             add a node (its host name) with its id\n"
    "  type register FILE           register a resource type from a registration file\n"
    "  type show TYPE               show a type's properties and definitions\n"
    "  type list                    list the registered types\n"
    "  group create RG [-p name=value]...\n"
    "  group set RG -p name=value...\n"
    "  group show RG | group delete RG\n"
    "  resource create R -g RG -t TYPE [-p name=value]... [-x name=value]...\n"
    "  resource set R [-p name=value]... [-x name=value]...\n"
    "  resource show R | resource delete R\n"
    "  status [GROUP|RESOURCE] [-o json] [--watch [--interval S] [--count N]]\n"
    "                               show nodes, groups and resources per node\n"
    "  events [GROUP|RESOURCE] [-f] [--since T]\n"
    "                               requests, states, statuses and methods, newest last\n"
    "  log [RESOURCE|GROUP] [-f] [-n N]\n"
    "                               the log lines of one object (or all), from this node's log\n"
    "  wait GROUP --state STATE [--timeout S]\n"
    "                               wait until the group is in STATE\n"
    "  online GROUP | offline GROUP [NODE]\n"
    "                               bring a group online or take it offline\n"
    "                               (these and switch, enable, ...: --progress,\n"
    "                               --no-progress, --cancel-on-interrupt)\n"
    "  switch GROUP NODE...         move a group to a node (a scalable group: to\n"
    "                               exactly these nodes, within Maximum_primaries)\n"
    "  enable|disable RESOURCE      set On_off_switch (starts or stops it)\n"
    "  monitor|unmonitor RESOURCE   set Monitored_switch (starts or stops its monitor)\n"
    "  node start | node stop       start or stop this node's pmfd and zrgmd\n"
    "  store export FILE            write the whole cluster into FILE\n"
    "  store import FILE            make the cluster of FILE in an empty store\n"
    "  metrics [--from-store]       print the metrics in the Prometheus text format\n"
    "\n"
    "-p sets a system property, -x an extension property; name@NODE=value sets\n"
    "a per-node value (Status, Status_msg, Resource_state, RG_state) on NODE,\n"
    "with --force only: they are the cluster's state, and the change is logged.\n"
    "Run 'zrctl COMMAND --help' for one command.\n"
    "Exit status: 0 done, 1 refused (nothing changed), 2 usage error (also a value\n"
    "that is not of its property's type), 4 stored but not applied (a change is in\n"
    "the store, but a node where the resource is online did not take it: its zrgmd\n"
    "is down or its method failed); status: 3 when something is faulted, degraded,\n"
    "failed or pending.\n";

// Returns a string literal that the caller must not free, or whatever rgm_help_for gives for a
// name not matched here. main tests the result for null, but show_help in zrctl_cmds.cpp hands it
// straight to fputs, so the names used there (cluster, node, type, group, resource) need to keep a
// text in this chain.
const char *help_for(const std::string &cmd)
{
    if (cmd == "cluster")
        return "usage: zrctl cluster create NAME\n"
               "Creates the cluster store of the root (ZR_ROOT) with the cluster's name.\n";
    // One text serves two handlers: node_cmd takes add, while main sends start and stop to
    // node_daemons_cmd.
    if (cmd == "node")
        return "usage: zrctl node add NAME ID | zrctl node start | zrctl node stop\n"
               "Adds a node: its name (the node's host name) and its id (a positive number).\n"
               "start: starts this node's pmfd and zrgmd; stop: takes this node's groups\n"
               "offline, then stops its zrgmd and pmfd.\n";
    if (cmd == "type")
        return "usage: zrctl type register FILE | zrctl type show TYPE | zrctl type list\n"
               "register: reads a registration file (see types/README.md) and registers\n"
               "the type, its properties and the properties its resources carry.\n"
               "show: prints the type's properties and definitions.\n"
               "list: prints each registered type with its RT_basedir, one a line.\n";
    // The rule that a group with resources is not deleted is enforced in group_cmd, inside the
    // transaction that would delete it.
    if (cmd == "group")
        return "usage: zrctl group create RG [-p name=value]...\n"
               "       zrctl group set RG [--force] -p name=value...\n"
               "       zrctl group show RG | zrctl group delete RG\n"
               "Creates, changes, shows or deletes a resource group. Properties: Nodelist,\n"
               "Maximum_primaries, Desired_primaries, RG_mode, Pathprefix, ...;\n"
               "RG_state@NODE=STATE sets the group's state on a node (with --force only:\n"
               "it is the cluster's state; the change is logged).\n"
               "A group that holds resources is not deleted.\n";
    // The delete rule is kept in resource_cmd, which lets a resource go only when each stored
    // Resource_state is offline, start failed or stop failed. A state added later is therefore
    // refused until it is listed there.
    if (cmd == "resource")
        return "usage: zrctl resource create R -g RG -t TYPE [-p name=value]... [-x name=value]...\n"
               "       zrctl resource set R [--force] [-p name=value]... [-x name=value]...\n"
               "       zrctl resource show R | zrctl resource delete R\n"
               "Creates, changes, shows or deletes a resource. -p sets a system property\n"
               "(the platform's or one its type declares), -x an extension property of its\n"
               "type; Status@NODE, Status_msg@NODE and Resource_state@NODE set per-node values\n"
               "(with --force only: they are the cluster's state; the change is logged).\n"
               "A value not of its property's type is a usage error (exit 2).\n"
               "A resource that is online, starting, stopping or monitored on a node is not\n"
               "deleted: take it offline first.\n";
    // The time forms named here are the ones parse_since accepts; a new form needs adding in both
    // places and in the error message of events_cmd.
    if (cmd == "events")
        return "usage: zrctl events [GROUP|RESOURCE] [-f] [--since T]\n"
               "Prints what happened, newest last: the control requests of the last hour\n"
               "(their tag, object and state) and, for each group and resource on each\n"
               "node, its last 40 state and status changes and methods run. -f follows\n"
               "until interrupted. T: 90s, 10m, 2h, 1d (ago), HH:MM[:SS] (today),\n"
               "\"YYYY-MM-DD HH:MM[:SS]\" or @SECONDS since the epoch.\n";
    if (cmd == "log")
        return "usage: zrctl log [RESOURCE|GROUP] [-f] [-n N]\n"
               "Prints the last N (50) log lines of the resource, or of the group and its\n"
               "resources (or every line), from this node's log: journald's (through\n"
               "journalctl, by ZR_RESOURCE and ZR_GROUP) where it runs, else the files of\n"
               "ROOT/var/cluster/log (messages.log, zrgmd.log, pmfd.log and their rotated\n"
               "ones) and /var/log/syslog when it can be read. -f follows until interrupted.\n";
    // The 300 is typed in by hand and has to follow kDefaultWaitSeconds in zrctl_events.cpp. The
    // difference between OFFLINE and the other states is the all or any choice in wait_cmd.
    if (cmd == "wait")
        return "usage: zrctl wait GROUP --state STATE [--timeout SECONDS]\n"
               "Waits until the group is in STATE (ONLINE, ONLINE_FAULTED, ...) on a node of\n"
               "its Nodelist (OFFLINE: on every one), at most SECONDS (300).\n"
               "Exit status: 0 it is, 1 it is not when the time is up (where it is, said),\n"
               "or no such group; 2 usage.\n";
    if (cmd == "status")
        return "usage: zrctl status [GROUP|RESOURCE] [-o table|json] [--watch [--interval SECONDS] [--count N]]\n"
               "Shows the cluster's nodes, each group's state and each resource's state,\n"
               "status and status message on every node, its servers (pid, uptime,\n"
               "restarts in the retry window) and its last failure; a disabled or\n"
               "unmonitored resource is marked so. GROUP or RESOURCE shows only that one.\n"
               "-o json prints the same as one JSON document (schema zrctl-status/1).\n"
               "--watch shows it again every SECONDS (2), N times or until interrupted,\n"
               "with what changed since the look before (with -o json: one document a\n"
               "line, with its \"changes\").\n"
               "Exit status: 0 everything that should be online is online and healthy;\n"
               "3 something is faulted, degraded, failed, or starting or stopping (listed\n"
               "under Problems); 1 no store or no such object; 2 usage.\n";
    if (cmd == "store")
        return "usage: zrctl store export FILE | zrctl store import FILE\n"
               "export: writes the whole cluster (nodes, types, groups, resources, every\n"
               "value and per-node state) into FILE, a JSON document.\n"
               "import: makes that cluster in the store the settings name (SQLite or etcd),\n"
               "which must hold none yet; all of it or nothing.\n";
    if (cmd == "metrics")
        return metrics_help();
    // Commands without a text above, such as online or switch, are looked up here. main takes a
    // null result as an unknown command.
    return rgm_help_for(cmd);
}

// Hands back the status it was given, so that a caller can report and leave in one statement, as
// in return complain(kExitUsage, "...").
int complain(int status, const std::string &msg)
{
    // The message goes in as an argument and not as the format, because it often quotes what the
    // user typed: a percent sign in a name is printed as it stands.
    fprintf(stderr, "zrctl: %s\n", msg.c_str());
    return status;
}

} // namespace zrctl

// Handles the global options first, then a request for help anywhere in the arguments, and only
// then runs a command. The handler's return value becomes the exit status of the process.
int main(int argc, char **argv)
{
    using namespace zrctl;
    // Has to come first: it makes argv[1] a real argument and keeps argv + 2 below from pointing
    // past the end of the range.
    if (argc < 2)
        return complain(kExitUsage, "no command given (zrctl --help lists them)");
    std::string cmd = argv[1];
    // Only the first word is compared here, so "zrctl --version --help" prints the version, and
    // "zrctl help" works without dashes.
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (cmd == "--version") {
        printf("zrctl (zrcluster) %s\n", ZR_VERSION);
        return kExitOk;
    }
    // Leaves out the program and the command name: "zrctl group show web" gives {"show", "web"},
    // so handlers find their subcommand in args[0]. With no further words the list is empty, and a
    // handler must check its size before indexing.
    Args args(argv + 2, argv + argc);
    // Looks through all the arguments before anything runs, so "zrctl group delete web --help"
    // deletes nothing. No subcommand can therefore use -h for an option of its own, or receive it
    // as an option's value.
    for (const auto &a : args)
        if (a == "--help" || a == "-h") {
            const char *text = help_for(cmd);
            // The command name has not been checked yet at this point, so an unknown one shows up
            // as a missing help text. It gets the same message and status as at the end of main.
            if (text == nullptr)
                return complain(kExitUsage, "unknown command \"" + cmd + "\" (zrctl --help lists them)");
            fputs(text, stdout);
            return kExitOk;
        }
    // An exception derived from std::exception that leaves a handler, std::bad_alloc for instance,
    // ends as one line on standard error and status 1 instead of terminating the process.
    try {
        if (cmd == "cluster")
            return cluster_cmd(args);
        // Must stand before the general node branch, since node_cmd accepts only add and would
        // answer start or stop with its help and a usage error. The empty() test guards args[0]
        // when "zrctl node" is given alone.
        if (cmd == "node" && !args.empty() && (args[0] == "start" || args[0] == "stop"))
            return node_daemons_cmd(args);
        if (cmd == "node")
            return node_cmd(args);
        if (cmd == "type")
            return type_cmd(args);
        if (cmd == "group")
            return group_cmd(args);
        if (cmd == "resource")
            return resource_cmd(args);
        if (cmd == "status")
            return status_cmd(args);
        if (cmd == "events")
            return events_cmd(args);
        if (cmd == "wait")
            return wait_cmd(args);
        if (cmd == "log")
            return log_cmd(args);
        if (cmd == "store")
            return store_cmd(args);
        if (cmd == "online")
            return online_cmd(args);
        if (cmd == "offline")
            return offline_cmd(args);
        if (cmd == "switch")
            return switch_cmd(args);
        if (cmd == "metrics")
            return metrics_cmd(args);
        // Four commands share one handler, which also needs the command name because args no
        // longer holds it.
        if (cmd == "enable" || cmd == "disable" || cmd == "monitor" || cmd == "unmonitor")
            return switch_prop_cmd(cmd, args);
    } catch (const std::exception &e) {
        return complain(kExitRefused, std::string("internal error: ") + e.what());
    }
    // Reached only when no name matched, because each branch above returns.
    return complain(kExitUsage, "unknown command \"" + cmd + "\" (zrctl --help lists them)");
}
