// pmfd_monitor.h - pmfd's table of tags: requests, runs, deaths, actions, restarts.
//
// Single-threaded: the event loop (pmfd_server) feeds it requests, keeper
// reports, reaped children and the passing of time; it answers through its
// Host. Requests on one tag are served one after the other: a request that
// waits (a start until its command is executed, a stop or signal with -w)
// holds the requests that follow on the same tag.
#ifndef PMFD_MONITOR_H
#define PMFD_MONITOR_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pmf_proc.h"
#include "pmf_proto.h"
#include "pmf_retry.h"
#include "pmfd_spawn.h"
#include "zr_fd.h"

namespace pmf {

class Host {
public:
    virtual ~Host() = default;
    virtual int64_t now_ms() = 0;                             // monotonic clock
    virtual void watch(int fd) = 0;                           // a keeper's report pipe
    virtual void unwatch(int fd) = 0;
    virtual void reply(uint64_t client, const Reply &reply) = 0;
};

// A run that ends within this time of its start is restarted only after
// kQuickRestartDelayMs, so that a command that cannot run does not spin.
constexpr int64_t kQuickRunMs = 1000;
constexpr int64_t kQuickRestartDelayMs = 500;
// How often the trees of tags with a -C level are looked at.
constexpr int64_t kScanIntervalMs = 100;
// After a stop with SIGKILL and no wait, requests that follow on the tag
// wait up to this long for the killed trees to be gone, so that they see
// the stop's outcome.
constexpr int64_t kKillSettleMs = 1000;

// The restarts a tag's request allows (pmfd_record.cpp).
RetryWindow retry_window_for(const Request &req);

class Monitor {
public:
    explicit Monitor(Host *host) : host_(host) {}
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    void request(uint64_t client, Request req);
    void on_report(int fd);                   // a keeper's pipe is readable
    bool on_child_exit(pid_t pid, int status); // false: not a child it knows
    void tick();                              // deadlines that passed
    int64_t next_deadline() const;            // -1: none

    // How long an action program may run: past it, pmfd logs that the
    // tag's monitor did not answer, ends the action program's session and
    // restarts the tag.
    void set_action_timeout_ms(int64_t ms) { action_timeout_ms_ = ms; }

    // Ends the monitoring of every tag and signals every process of them.
    void stop_all(int signal);
    // The same for the tags of resource groups only (named "GROUP,RESOURCE,..."):
    // a node that fences itself keeps its own daemons (zrgmd under pmfd).
    void stop_groups(int signal);
    // When the dead-man switch ends every tag unless it is armed again
    // (monotonic ms); 0: disarmed.
    int64_t dead_man_at() const { return dead_man_at_; }
    bool idle() const { return runs_.empty(); } // no keeper left

    // Where the records of the tags are kept (pmfd_record.cpp): one file
    // per tag, written whole (temp file and rename), owner-only. Empty (the
    // default): none are kept.
    void set_record_dir(const std::string &dir) { record_dir_ = dir; }
    // Takes over the tags that the records of a pmfd that died describe:
    // their keepers are watched again, and processes that cannot be taken
    // over are ended. Returns the number of tags taken over.
    int take_over();
    // Writes the records of the tags that changed since the last call.
    void save_records();

private:
    struct Run {
        uint64_t tag_id = 0; // 0: the tag is no longer in the table
        uint64_t record_id = 0; // the tag it was started for: the record it is kept in
        pid_t keeper = -1;
        uint64_t keeper_start = 0; // /proc start time: the keeper's identity
        uint64_t cmd_start = 0;
        zr::UniqueFd report;
        // A run taken over from an earlier pmfd: its keeper is not this
        // pmfd's child, so its end and its command's end are seen on pidfds
        // (the command's exit status went to the keeper and is not known).
        bool adopted = false;
        bool ancestor = false;     // its keeper is an ancestor of this pmfd: its end is when the tree is empty
        zr::UniqueFd keeper_fd;    // pidfd of the keeper
        zr::UniqueFd cmd_fd;       // pidfd of the command
        pid_t cmd = 0;
        bool started = false;  // the keeper reported the exec
        bool initial = false;  // the run of the -c request
        bool cmd_gone = false;
        bool ended = false;    // its death was handled
        int64_t began_ms = 0;
        std::map<pid_t, int> counted; // -C: processes that count, with their level
    };
    enum class State { Running, Action, Waiting, Stopping }; // in this order (pmfd_list.cpp)
    struct Tag {
        uint64_t id = 0;
        std::string name;
        Request order;          // the -c request
        RetryWindow window{0, 0};
        State state = State::Running;
        pid_t current = -1;    // keeper of the current run, -1 none
        pid_t action = -1;     // the action program, -1 none
        int64_t action_deadline = 0; // State::Action: when the action program is ended
        int64_t restart_at = 0; // State::Waiting
        int64_t last_run_ms = 0; // how long the last run lasted
        int restarts = 0;
    };
    struct Pending {
        uint64_t client = 0;
        Request req;
        int64_t deadline = -1;        // -1: none
        std::set<pid_t> keepers;      // -w: the keepers whose trees must go
        pid_t starting = -1;          // -c: the keeper whose exec is awaited
        bool answered = false;        // replied already; the lane is held until the trees go
    };
    struct Lane {
        std::deque<Pending> queue;
        std::unique_ptr<Pending> busy; // the request being served
    };

    // Requests (pmfd_monitor.cpp).
    void pump(const std::string &name);
    std::optional<Reply> begin(Lane &lane, Pending p);
    std::optional<Reply> begin_start(Lane &lane, Pending p);
    std::optional<Reply> begin_stop(Lane &lane, Pending p);
    std::optional<Reply> begin_kill(Lane &lane, Pending p);
    std::optional<Reply> begin_kill_all(Lane &lane, Pending p);
    Reply arm_dead_man(int ms, std::vector<std::string> command);
    void dead_man_check(int64_t now);
    static std::optional<Reply> hold(Lane &lane, Pending p, std::set<pid_t> keepers, int64_t deadline);
    void finish(const std::string &name, const Reply &reply);
    void start_answer(Run *run, const Reply &reply);
    void check_waits();
    Reply list_tags(); // pmfd_list.cpp

    // Runs: tags by name or id, starting a run, its keeper's reports (pmfd_runs.cpp).
    Tag *find(const std::string &name);
    Tag *find(uint64_t id);
    bool start_run(Tag *tag, bool initial);
    void handle_msg(Run *run, const KeeperMsg &m);
    void drain(Run *run);

    // The end of a run: the action, restarts, the end of the monitoring,
    // -C levels, signals to a tag's trees (pmfd_life.cpp).
    void run_ended(Tag *tag, Run *run, const std::string &why);
    void after_action(Tag *tag, int status);
    void action_late(Tag *tag);
    void restart(Tag *tag);
    void respawn(Tag *tag);
    void drop(Tag *tag, const std::string &why);
    void maybe_forget(Tag *tag);
    std::set<pid_t> keepers_of(const Tag *tag) const;
    int signal_keepers(const std::set<pid_t> &keepers, int sig);
    void scan_levels();
    void scan_one(Tag *tag, Run *run, const std::vector<ProcInfo> &procs);
    void keeper_gone(pid_t keeper, int status);

    // Records (pmfd_record.cpp).
    void mark(uint64_t record_id) { dirty_.insert(record_id); }
    void mark_run(const Run *run) { dirty_.insert(run->record_id); }
    bool save_record(uint64_t id);
    // The dead-man switch's own record (its deadline, on the monotonic
    // clock, and its command): written at every arming, removed when it is
    // disarmed or fires; taken over by the next pmfd.
    void save_dead_man();
    void take_over_dead_man();
    bool adopt(Run *run, const std::vector<ProcInfo> &procs);
    // Ends what is left of a run that cannot be taken over; false when nothing was.
    bool end_unadopted(const std::string &name, const std::vector<std::pair<pid_t, uint64_t>> &known);
    bool on_pidfd(int fd);
    void scan_ancestors();

    Host *host_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Tag> tags_;
    std::map<std::string, uint64_t> names_;
    std::map<pid_t, std::unique_ptr<Run>> runs_; // by keeper pid
    std::map<int, pid_t> report_fds_;            // report pipe -> keeper
    std::map<pid_t, uint64_t> actions_;          // action pid -> tag id
    std::map<std::string, Lane> lanes_;
    int64_t next_scan_ = 0;
    int64_t action_timeout_ms_ = 60000;
    int64_t dead_man_at_ = 0; // 0: disarmed
    int dead_man_ms_ = 0;     // the time it was last armed for
    bool dead_man_fired_ = false; // it fired and was not disarmed since: armings are told so (not recorded)
    std::vector<std::string> dead_man_cmd_; // run when it expires; empty: none
    std::set<pid_t> dead_man_runs_;         // those commands, until reaped
    std::string record_dir_;                // empty: no records
    std::set<uint64_t> dirty_;              // records to write
    std::map<int, std::pair<pid_t, bool>> pidfds_; // pidfd -> keeper, and whether it is the command's
    bool any_ancestor_ = false;             // a run's keeper is an ancestor of this pmfd
};

} // namespace pmf

#endif // PMFD_MONITOR_H
