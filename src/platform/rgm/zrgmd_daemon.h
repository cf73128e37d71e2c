// zrgmd_daemon.h - the resource group manager of one node: one process per
// root and node (a lock file), one loop over its signals (signalfd), its
// wake-up socket and a one-second timer, and a thread per request it
// carries out.
//
// On each turn it renews the node's presence, hands each request for its
// node (zr_rgm.h) to a thread of its own, one request per group at a time
// in the order they came (the threads use the store one at a time; their
// methods run at once), and takes over the groups of a node that is
// down when it is the next node of their Nodelist. When it starts, requests
// it had taken go back to "new", and groups it left half way (PENDING_ONLINE,
// PENDING_OFFLINE) are brought to their end; groups online here stay as they
// are, their processes untouched. SIGTERM or SIGINT end it between two
// methods, leaving every group as it is.
#ifndef ZRGMD_DAEMON_H
#define ZRGMD_DAEMON_H

#include <string>

namespace rgm {

// Exit statuses of zrgmd.
constexpr int kExitOk = 0;      // ended by SIGTERM or SIGINT
constexpr int kExitFailure = 1; // could not start: no store, not a member, another zrgmd runs, ...
constexpr int kExitUsage = 2;

struct DaemonOptions {
    bool foreground = false; // else it detaches once it is ready
    bool restart_pmfd = false; // -p: start the node's pmfd again when it is gone (zrgmd_pmfwatch.h)
};

// Runs the daemon for this node; returns the exit status. Without
// foreground, the command returns (0) once the daemon is ready, or prints
// why it could not start (1).
int run_daemon(const DaemonOptions &opts);

} // namespace rgm

#endif // ZRGMD_DAEMON_H
