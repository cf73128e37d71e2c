// pmfd_spawn.h - starting a tag's command under its keeper, and the action program.
//
// Every run of a tag has a keeper: a small copy of pmfd that is the child
// subreaper of the run's process tree. It starts the command in a session
// of its own, reports the command's pid (or why it could not be executed)
// and the command's exit over a pipe, reaps every orphan of the tree, and
// exits when the tree is empty. So the keeper's own exit tells pmfd that
// every process of the run is gone, even when the command put the server
// into the background and exited.
//
// A keeper starts the command only once pmfd lets it go (a byte on its go
// pipe), after pmfd has recorded it: a pmfd that dies before that leaves
// a keeper that exits without starting anything, never a process that no
// record knows. Keepers outlive a pmfd that dies; the next one takes them
// over from its records (pmfd_record.cpp).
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
// The wait status of a process whose exit only its keeper saw.
constexpr int kStatusUnknown = -1;

// Forks a keeper for argv. Returns its pid, the read end of its report
// pipe (non-blocking) and the write end of its go pipe, or -1 with errno set.
pid_t spawn_keeper(const std::vector<std::string> &argv, zr::UniqueFd *report, zr::UniqueFd *go);
// Lets the keeper start its command: writes its byte and closes the pipe.
void release_keeper(zr::UniqueFd *go);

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
