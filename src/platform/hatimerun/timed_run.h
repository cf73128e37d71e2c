// timed_run.h - run one program in its own process group under a time limit.
#ifndef HATIMERUN_TIMED_RUN_H
#define HATIMERUN_TIMED_RUN_H

namespace hr {

// Exit statuses of hatimerun besides the program's own.
constexpr int kExitTimedOut = 99;  // the time limit passed; the group was ended
constexpr int kExitFailure = 98;   // usage error, or hatimerun itself failed (fork)
constexpr int kExitCannotExec = 126; // the program exists but cannot be run
constexpr int kExitNotFound = 127;   // the program was not found
constexpr int kExitSignalBase = 128; // + N: the program was ended by signal N in time

// Seconds between the polite SIGTERM at the deadline and the SIGKILL.
constexpr int kGraceSeconds = 2;

// Runs argv[0] (searched in PATH) with its arguments in a new process group
// and waits for it. SIGTERM, SIGINT, SIGHUP and SIGQUIT that reach this
// process are passed on to the group. When `seconds` pass before the program
// ends, the group gets SIGTERM (and SIGCONT), then SIGKILL after
// kGraceSeconds, and every process of it is reaped. Returns the exit status
// hatimerun ends with: the program's exit status, kExitSignalBase + signal,
// kExitTimedOut, or kExitFailure, kExitCannotExec, kExitNotFound.
int timed_run(int seconds, char *const argv[]);

} // namespace hr

#endif // HATIMERUN_TIMED_RUN_H
