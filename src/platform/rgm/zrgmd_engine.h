// zrgmd_engine.h - what the resource group manager does to groups and
// resources on its node: online, offline, restart, give over, enable,
// disable, monitor, unmonitor, update, each running the resources' methods
// and recording every state on the way.
#ifndef ZRGMD_ENGINE_H
#define ZRGMD_ENGINE_H

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zr_rgm.h"
#include "zr_store.h"
#include "zrgmd_method.h"
#include "zrgmd_view.h"

namespace rgm {

// How a request ended: its final state in the store, or Aborted (the
// daemon is stopping; the request stays taken and is taken up again when
// zrgmd starts next).
enum class Result { Done, Failed, Refused, Aborted };
zr::RequestState result_state(Result r); // Done, Failed, Refused, Taken (Aborted)

// States that could not be recorded (a full disk, a busy store), kept to
// be written again until they are: the store must come to say what runs.
// Used under the daemon's lock.
struct PendingWrites {
    struct State {
        zr::Kind kind;
        std::string name;
        int code;
    };
    std::vector<State> states;                                  // the last one per object
    std::vector<std::pair<zr::Request, zr::RequestState>> requests; // final states of requests
    void keep(zr::Kind kind, const std::string &name, int code);
    void drop(zr::Kind kind, const std::string &name);
    bool empty() const { return states.empty() && requests.empty(); }
};

class Engine {
public:
    // tick runs while methods run; stopping tells that the daemon is asked
    // to end (checked between methods).
    Engine(zr::Store &s, std::string node, Tick tick, std::function<bool()> stopping);

    Result carry_out(const zr::Request &req);

    // The lock of the daemon's store and state, which the caller holds
    // whenever it calls the engine: it is let go while a method runs (so
    // that engines of other groups go on meanwhile) and taken again for
    // each tick and when the method ended. None: nothing is let go.
    void share(std::mutex *lock) { lock_ = lock; }
    // Where states that could not be recorded are kept (none: dropped).
    void keep_unrecorded(PendingWrites *pending) { pending_ = pending; }

    // Brings the group online here. The methods of every enabled resource
    // run in starting order: VALIDATE, START, then MONITOR_START when it is
    // monitored; a failure marks the resource (START_FAILED, MONITOR_FAILED),
    // stops the start of the ones after it, and leaves the group
    // ONLINE_FAULTED. Refused while the group is on another node (a group
    // with several primaries: on Maximum_primaries other nodes), and while a
    // group of its RG_dependencies is online on no node that is up. A group
    // with several primaries whose START failed here goes offline here
    // again, for a spare node (zr::rgm_start_failed, zr::rgm_refill); so
    // it does when a START fails in a restart or in an enable.
    Result online(const std::string &group);
    // Takes the group offline here: MONITOR_STOP then STOP of every resource
    // not offline, in stopping order; a failure marks it STOP_FAILED and the
    // group ERROR_STOP_FAILED, and the others still stop.
    Result offline(const std::string &group);
    // STOP then START of one online resource.
    Result restart(const std::string &group, const std::string &resource);
    // Offline here, then online on the next node of the Nodelist that is up.
    Result giveover(const std::string &group);
    // Offline here, then an ONLINE request for target.
    Result move_to(const std::string &group, const std::string &target);
    // Asked before a group goes online here: false (with why) refuses it.
    void set_guard(std::function<bool(std::string &why)> guard) { guard_ = std::move(guard); }
    // Told of each resource of a group that did not come online (START_FAILED,
    // MONITOR_FAILED), with when its start began and ended (monotonic ms).
    using FailedStart = std::function<void(const std::string &group, int64_t began_ms, int64_t ended_ms)>;
    void on_failed_start(FailedStart fn) { failed_start_ = std::move(fn); }
    // Told before each method of a network address resource runs (with the
    // lock held, its state already written): what the node holds may change.
    void before_address_method(std::function<void()> fn) { before_address_ = std::move(fn); }
    // Whether (and why) the node fenced itself since this engine's work
    // began: then no START of it runs (the START fails), and none of its
    // states is recorded (the node's rejoin records its groups offline).
    void set_fenced_since(std::function<bool(std::string &why)> fenced) { fenced_since_ = std::move(fenced); }
    // Ends (SIGKILL to its process group) every method that an engine of
    // this process runs now, logging each with why: a node that fences
    // itself lets no START finish. Returns how many.
    static int end_running_methods(const std::string &why);
    // Starts the resource where its group is online; a START that fails
    // there gives a group with several primaries' place back as above.
    Result enable(const std::string &resource);
    Result disable(const std::string &resource);
    Result monitor(const std::string &resource);
    Result unmonitor(const std::string &resource);
    Result update(const std::string &resource);

private:
    Result dispatch(const zr::Request &req);
    bool claim_primary(GroupView &g, const zr::Primaries &prim);
    bool several(const std::string &group);       // the group has several primaries (as the store says)
    bool start_failed(const GroupView &g) const; // a resource of it is START_FAILED here
    Result give_place_back(GroupView &g);
    Result bring_online(GroupView &g); // from PENDING_ONLINE: the resources start
    bool load(const std::string &group, GroupView &g);
    bool load_r(const std::string &resource, ResourceView &r, GroupView &g);
    bool start_resource(ResourceView &r);
    bool stop_resource(ResourceView &r);
    bool run_start(ResourceView &r);
    bool run(const ResourceView &r, const std::string &method);
    MethodResult run_logged(const std::vector<std::string> &argv, int secs, const std::string &resource);
    void record_state(zr::Kind kind, const std::string &name, int code);
    void set_state(GroupView &g, int code);
    void note_state(GroupView &g, int code); // logs the change; the caller records it
    void set_state(ResourceView &r, int code);
    void set_offline_status(const ResourceView &r, bool online);
    void record(const std::string &what, const std::function<int()> &fn);
    std::unique_lock<std::mutex> relock();

    zr::Store &s_;
    std::string node_;
    int64_t request_ = 0; // the request being carried out (0: none)
    std::string last_failure_; // how the last method that failed ended
    Tick tick_;
    std::function<bool()> stopping_;
    std::function<bool(std::string &)> guard_;
    FailedStart failed_start_;
    std::function<void()> before_address_;
    std::function<bool(std::string &)> fenced_since_;
    std::mutex *lock_ = nullptr;
    PendingWrites *pending_ = nullptr;
};

// A request's note among the events of its group or resource:
// "request 7: ONLINE done".
std::string request_note(const zr::Request &req, const std::string &what);

// Writes the kept states again; those recorded now are dropped from it
// (each logged at notice). Returns how many are still to be written.
size_t write_pending(zr::Store &s, const std::string &node, PendingWrites &pending);

} // namespace rgm

#endif // ZRGMD_ENGINE_H
