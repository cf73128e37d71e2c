// pmfd_spawn.h - starting a tag's command under its keeper, and the action program.
//
// Every run of a tag has a keeper: a small copy of pmfd that is the child
// subreaper of the run's process tree. It starts the command in a session
// of its own, reports the command's pid (or why it could not be executed)
// and the command's exit over a pipe, reaps every orphan of the tree, and
// exits when the tree is empty. So the keeper's own exit tells pmfd that
// every process of the run is gone, even when the command put the server
// into the background and exited.
#ifndef PMFD_SPAWN_H
#define PMFD_SPAWN_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "zr_fd.h"

namespace pmf {

// One report of a keeper.
struct KeeperMsg {
    int32_t kind;  // kStarted or kCmdExit
    int32_t pid;   // the command's pid
    int32_t value; // kStarted: 0 or the errno of the failed exec; kCmdExit: wait status
};
constexpr int32_t kStarted = 1;
constexpr int32_t kCmdExit = 2;

// Forks a keeper for argv. Returns its pid and the read end of its report
// pipe (non-blocking), or -1 with errno set.
pid_t spawn_keeper(const std::vector<std::string> &argv, zr::UniqueFd *report);

// Starts `program event tag` in a session of its own, standard input from
// /dev/null. Returns its pid, or -1 with errno set.
// The action program finds its time limit, in seconds, in this variable.
constexpr const char *kActionTimeoutEnv = "ZR_PMF_ACTION_TIMEOUT";

pid_t spawn_action(const std::string &program, const std::string &event, const std::string &tag,
                   int64_t timeout_seconds);

// Starts argv (searched in PATH) in a session of its own, standard input
// from /dev/null, in /, with pmfd's environment. Returns its pid, or -1
// with errno set.
pid_t spawn_command(const std::vector<std::string> &argv);

} // namespace pmf

#endif // PMFD_SPAWN_H
