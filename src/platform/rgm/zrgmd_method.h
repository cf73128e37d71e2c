// zrgmd_method.h - running one method program: its own process group, its
// time-out, its output collected, its end decoded.
#ifndef ZRGMD_METHOD_H
#define ZRGMD_METHOD_H

#include <functional>
#include <string>
#include <vector>

namespace rgm {

// Seconds between the SIGTERM at the deadline and the SIGKILL.
constexpr int kGraceSeconds = 2;
// Output kept of one run (stdout and stderr together); the rest is dropped.
constexpr size_t kMaxOutput = 64 * 1024;

enum class Outcome {
    Exited,   // code is the exit status
    Signaled, // code is the signal that ended it before its deadline
    TimedOut, // the deadline passed; the process group was ended
    NotRun,   // the program could not be started (reason in output)
};

struct MethodResult {
    Outcome outcome = Outcome::NotRun;
    int code = 0;       // exit status or signal number
    int seconds = 0;    // the time-out that applied
    std::string output; // what the program wrote, cut at kMaxOutput
    std::string log;    // what it logged, when a log tee copied it (zrgmd), cut at kMaxOutput
    bool cancelled = false; // TimedOut because it was cancelled

    bool ok() const { return outcome == Outcome::Exited && code == 0; }
    // "exit status 1", "killed by signal 9", "timed out after 5 s",
    // "cancelled", "not run: <reason>".
    std::string describe() const;
};

// Called while a method runs, at least every few hundred milliseconds (the
// daemon renews its presence from here).
using Tick = std::function<void()>;

// What a run may add: settings of the method's environment ("NAME=VALUE"
// over zrgmd's own), and a call once it runs, with its pid (which is also
// its session and process group).
struct MethodExtras {
    std::vector<std::string> env;
    std::function<void(int pid)> started;
};

// Runs argv (argv[0] an absolute path) with standard input from /dev/null,
// standard output and error collected, in a session (and process group) of
// its own. At the deadline the group gets SIGTERM (and SIGCONT, so that a
// stopped method ends too), after kGraceSeconds SIGKILL; a method killed
// by a signal takes what is left of its group with it (SIGKILL). Signals
// the caller blocked are unblocked in the child.
// With cancelled, asked with each tick, a method is ended as at its
// deadline when it answers true (MethodResult::cancelled).
MethodResult run_method(const std::vector<std::string> &argv, int timeout_seconds, const Tick &tick = {},
                        int grace_seconds = kGraceSeconds, const std::function<bool()> &cancelled = {},
                        const MethodExtras &extras = {});

// A method's run record, so that a zrgmd started after one that was killed
// ends what that one's methods left: FILE holds "PID STARTTIME ORIGIN", PID
// being the method's session and process group, ORIGIN the boot and pid
// namespace it was started in (zr::process_origin).
void note_method_run(const std::string &file, int pid);
// Ends (SIGKILL) the process group of each run record in dir whose method
// or part of its group still runs, logging it, and removes the records; a
// record of another boot or pid namespace ends nothing.
// Returns how many groups were ended.
int end_left_methods(const std::string &dir);

// The log tee library (libzrlogtee.so) beside this program or in ../lib of
// its folder; "" when there is none.
std::string log_tee_library();

// LD_PRELOAD with the log tee library before what it holds now; "" when
// there is no log tee library.
std::string preload_with_log_tee();

// The command line as one text, for messages.
std::string command_text(const std::vector<std::string> &argv);

} // namespace rgm

#endif // ZRGMD_METHOD_H
