// zr_child.h - running one program as a child under a deadline: its own
// process group, its output collected or passed through, its end decoded.
// hatimerun, zrgmd's methods and the logical hostname's ip calls all run
// their programs through run_child().
#ifndef ZR_CHILD_H
#define ZR_CHILD_H

#include <signal.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zr {

// Where one of the child's standard streams goes.
enum class Stream {
    Inherit, // the caller's own
    Null,    // /dev/null
    Collect, // into ChildResult::output (standard output and error share it)
};

enum class ChildEnd {
    Exited,   // code is the exit status
    Signaled, // code is the signal that ended it before its deadline
    TimedOut, // the deadline passed; the process group was ended
    NotRun,   // it could not be started: exec_errno, or why in output
};

struct ChildSpec {
    std::vector<std::string> argv; // argv[0] the program
    bool search_path = false;      // argv[0] without '/' is looked for in PATH
    int timeout_ms = 0;            // after it the group gets SIGTERM (and SIGCONT)
    int grace_ms = 2000;           // after the SIGTERM, SIGKILL
    int kill_wait_ms = 60000;      // after the SIGKILL, how long to wait before giving up
    Stream in = Stream::Null;
    Stream out = Stream::Collect;
    Stream err = Stream::Collect;
    size_t max_output = 64 * 1024; // collected output past this is dropped
    // The child's signal mask: empty, or the one the caller had.
    bool clear_signal_mask = true;
    // The child's SIGPIPE: the default action, or what the caller had.
    bool default_sigpipe = true;
    // Signals that reach the caller while the child runs and are passed on
    // to its group (blocked in the caller for the run).
    std::vector<int> forward;
    // The caller is the child subreaper of the program's tree: every
    // orphan of it is reaped here, and after the deadline the run ends
    // only when the whole group is gone.
    bool subreaper = false;
    // The program also gets the caller's descriptors above standard error
    // that are not close-on-exec; by default it gets only its three
    // streams, so that no connection, lock or pipe of the caller lives on
    // in it (or in what it leaves running).
    bool keep_descriptors = false;
    // The program leads a session of its own (setsid) rather than only a
    // process group: no terminal or session of the caller's reaches it.
    bool new_session = false;
    // When the program itself is killed by a signal, what is left of its
    // process group goes with it (SIGKILL), as after a time-out.
    bool end_group_when_killed = false;
    // Set in the program's environment ("NAME=VALUE"), over the caller's;
    // "NAME" alone takes NAME out of it. The caller's own is left as it is.
    std::vector<std::string> env;
    // Called once the program runs (after its exec), with its pid.
    std::function<void(pid_t)> on_start;
    // Called at least every tick_ms while the child runs.
    std::function<void()> tick;
    int tick_ms = 250;
    // Called once when the deadline passes, before the SIGTERM.
    std::function<void()> on_timeout;
    // Asked after each tick: true ends the run as at its deadline (SIGTERM,
    // grace, SIGKILL), without on_timeout; ChildResult::cut_short says so.
    std::function<bool()> cut_short;
};

struct ChildResult {
    ChildEnd end = ChildEnd::NotRun;
    int code = 0;          // exit status or signal number
    int exec_errno = 0;    // NotRun: why the program could not be executed (0: set up failed)
    bool outlived = false; // TimedOut with subreaper: processes still there after kill_wait_ms
    bool cut_short = false; // TimedOut because cut_short answered true
    std::string output;    // Collect: what the program wrote; NotRun: why the set up failed
};

ChildResult run_child(const ChildSpec &job);

// Strings as exec takes them: pointers into them, then nullptr. Made before
// a fork: the child of a process with threads must not allocate.
std::vector<char *> exec_vector(const std::vector<std::string> &strings);

} // namespace zr

#endif // ZR_CHILD_H
