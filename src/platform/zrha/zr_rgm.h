// zr_rgm.h - how the HA API and zrctl reach the resource group manager of a
// node (zrgmd): its presence in the store, its wake-up socket, the requests
// it carries out, and the control calls (zrha_control) answered from here.
//
// Presence: a running zrgmd announces its pid for its node and renews that
// presence every rgm_beat_ms(); when it ends it announces pid 0. A node
// whose presence lapsed (Store::presence_ttl_ms() without a renewal: the
// store's lease_ttl setting) is down. How a backend keeps it: Store::beat.
//
// Requests (the store's requests table): node is the node whose zrgmd
// carries the request out; tags "RESTART", "GIVEOVER" (from zrha_control)
// and "ONLINE", "OFFLINE" (a group), "ENABLE", "DISABLE", "MONITOR",
// "UNMONITOR", "UPDATE" (a resource; from zrctl). States: "new", "taken"
// (being carried out), "cancelling" (its asker cancelled it while it was
// carried out: the method that runs is ended, nothing more is started), and
// the final "done", "failed", "refused" (nothing to do it with: no node to
// move to), "norgm" (no zrgmd ran to take it), "cancelled".

#ifndef ZR_RGM_H
#define ZR_RGM_H

#include <cstdint>
#include <string>
#include <vector>

#include "zr_clock.h"
#include "zr_store.h"

namespace zr {

// The state of a request; the store keeps it as its text.
enum class RequestState {
    New,     // "new": for the node's zrgmd to take
    Taken,   // "taken": being carried out
    Done,    // "done"
    Failed,  // "failed"
    Refused, // "refused": nothing to do it with (no node to move to)
    NoRgm,   // "norgm": no zrgmd ran to take it
    Cancelling, // "cancelling": its asker cancelled it while it was carried out (its zrgmd ends it)
    Cancelled,  // "cancelled"
};
// The text the store keeps for a state, and the state a stored text names
// (false for a text that names none).
const char *state_text(RequestState st);
bool parse_state(const std::string &text, RequestState &out);
// Whether zrgmd is finished with a request in this state (or never took it).
bool final_state(RequestState st);

// How often zrgmd renews its presence: a third of the presence's time to
// live, at most every second.
int64_t rgm_beat_ms(const Store &s);

// run_dir()/zrgmd.<node>.sock and run_dir()/zrgmd.<node>.lock.
std::string rgm_socket(const std::string &node);
std::string rgm_lock(const std::string &node);

// --- in a transaction ---
// Renews the node's presence (pid 0: zrgmd ends and takes no more requests).
int rgm_beat(Store &s, const std::string &node, int pid, int64_t now_ms);
// Whether the node's zrgmd is up at now_ms: it runs (pid not 0) and its
// presence is at most the presence time-out old.
int rgm_up(Store &s, const std::string &node, int64_t now_ms, bool &up);
// Whether the node is down at now_ms: its presence is older than
// the presence time-out, or it never had one. A zrgmd that ended cleanly (pid 0) is
// not up, but its node is down only the presence time-out later, so that a zrgmd
// started again at once finds its groups where it left them.
int rgm_down(Store &s, const std::string &node, int64_t now_ms, bool &down);
// The group's Nodelist (every node of the cluster when it is empty).
int rgm_nodelist(Store &s, const std::string &group, std::vector<std::string> &out);
// On how many nodes a group is online at once. A group with several
// primaries (RG_mode Scalable and Maximum_primaries above 1) is brought
// online on `desired` nodes of its Nodelist (its Desired_primaries, from 1
// to Maximum_primaries) and on `maximum` at most; any other group is a
// failover group, online on one node (several false, desired and maximum 1).
struct Primaries {
    bool several = false;
    int desired = 1;
    int maximum = 1;
};
int rgm_primaries(Store &s, const std::string &group, Primaries &out);
// The nodes of the group's Nodelist that hold it (RG_state neither OFFLINE
// nor UNMANAGED), in Nodelist order.
int rgm_holders(Store &s, const std::string &group, std::vector<std::string> &out);
// The node a group moves to from `from`: the next one of its Nodelist after
// `from` (round the end) whose zrgmd is up and, for a group with several
// primaries, that is a spare (rgm_spare); "" when there is none.
int rgm_target(Store &s, const std::string &group, const std::string &from, int64_t now_ms, std::string &out);
// Whether a node is a spare of a group with several primaries at now_ms:
// its zrgmd is up, it does not hold the group, and the group's START did
// not fail there (rgm_start_failed).
int rgm_spare(Store &s, const std::string &group, const std::string &node, int64_t now_ms, bool &out);
// A node where a START of the group's resources failed gives its place
// back and is marked (the group's per-node value "Start_failed"): it is no
// spare of the group until the operator takes the group offline there or
// everywhere (zrctl offline), or names it in zrctl switch.
int rgm_start_failed(Store &s, const std::string &group, const std::string &node, bool &out);
int rgm_set_start_failed(Store &s, const std::string &group, const std::string &node, bool failed);
// A node whose fault monitor gave the group over (the group's per-node
// value "Gave_over") is no spare of a refill (rgm_refill) of the group,
// which would take the group back there, until the group comes online on
// it again by another way (a takeover, zrctl online) or the operator takes
// the group offline there or everywhere, or names it in zrctl switch.
int rgm_gave_over(Store &s, const std::string &group, const std::string &node, bool &out);
int rgm_set_gave_over(Store &s, const std::string &group, const std::string &node, bool gave);
// Whether a group with several primaries lost a primary that no spare
// replaced (the group's value "Refill"): a spare node that comes up later
// brings it online until it is on Desired_primaries nodes again. Set when
// a primary's node is down with no spare to replace it, and when a
// primary's START failed; cleared once the group is on Desired_primaries
// nodes, and when the operator takes it offline or switches it.
int rgm_refill(Store &s, const std::string &group, bool &out);
int rgm_set_refill(Store &s, const std::string &group, bool refill);
// The groups named in the group's RG_dependencies.
int rgm_dependencies(Store &s, const std::string &group, std::vector<std::string> &out);
// The first of those that is not ONLINE on a node that is up at now_ms
// ("" when each is): a group is brought online only after them.
int rgm_missing_dependency(Store &s, const std::string &group, int64_t now_ms, std::string &out);
// A per-node state ("RG_state" of a group, "Resource_state" of a resource)
// as its code; the default (OFFLINE) when none is stored.
int rgm_state(Store &s, Kind kind, const std::string &name, const std::string &node, int &out);
// Records the state, and notes the change (rgm_note) when it is one.
int rgm_set_state(Store &s, Kind kind, const std::string &name, const std::string &node, int code);

// What happened to a group or resource on a node, for the operator (zrctl
// events, zrctl online's progress): the per-node value "Events", the last
// kRgmEventsKept entries "US<TAB>TEXT" (US the wall clock in microseconds,
// so that notes of two objects keep their order) one a line, oldest first. TEXT is "OLD -> NEW" for a state, "status OLD
// -> NEW: MESSAGE" for a status, "METHOD started" and "METHOD: OUTCOME" for
// a method.
constexpr size_t kRgmEventsKept = 40;
int rgm_note(Store &s, Kind kind, const std::string &name, const std::string &node, const std::string &text);
struct RgmEvent {
    int64_t us = 0; // wall clock, microseconds
    std::string text;
};
std::vector<RgmEvent> rgm_parse_events(const std::string &value);
// One request by id (state "" when there is none).
int rgm_request_by_id(Store &s, int64_t id, Request &out);
// The node's requests in a state, oldest first, and a request's new state.
int rgm_requests(Store &s, const std::string &node, RequestState st, std::vector<Request> &out);
// The group's requests in a state, oldest first (a read of that group's only).
int rgm_group_requests(Store &s, const std::string &group, RequestState st, std::vector<Request> &out);
int rgm_set_request_state(Store &s, int64_t id, RequestState st);

// --- outside a transaction ---
// Cancels a request: one still new is cancelled at once, one taken goes
// "cancelling" and its zrgmd ends it. 0 (state the new state), or
// ZRHA_ERR_STATE when it is finished already (state says how).
int rgm_cancel(Store &s, int64_t id, RequestState &state);
// Tells the node's zrgmd to look at its requests now; false when none listens.
bool rgm_wake(const std::string &node);
// Records a request for the node's zrgmd and wakes it: the request's id.
int rgm_ask(Store &s, const std::string &node, const std::string &tag, const std::string &group,
            const std::string &resource, int64_t &id);
// Waits until the request reaches a final state or the node's zrgmd goes
// down (state "norgm"), for at most timeout_ms; the state it reached, as
// the store keeps it (state_text) or as its code.
int rgm_wait(Store &s, int64_t id, int64_t timeout_ms, std::string &state);
int rgm_wait(Store &s, int64_t id, int64_t timeout_ms, RequestState &state);

// zrha_control for the local node `node`, once the group and resource are
// known to exist (see zrha.h for the answers):
//   CHECK_RESTART: 0 unless the group is changing state on this node, the
//     resource is not online here, or a request for the group waits here
//     (ZRHA_ERR_STATE);
//   RESTART: with this node's zrgmd up, recorded for it (0), else
//     ZRHA_ERR_NORGM;
//   GIVEOVER: ZRHA_ERR_NORGM as for RESTART; ZRHA_ERR_NOTARGET at once when
//     no other node of the Nodelist is up; else recorded, and the call waits
//     while zrgmd moves the group (which normally ends the caller, a fault
//     monitor of the group): 0 when the group moved, ZRHA_ERR_NOTARGET when
//     the target went away, ZRHA_ERR_STATE when the move failed.
int rgm_control(Store &s, const std::string &node, const std::string &tag, const std::string &group,
                const std::string &resource);

} // namespace zr

#endif // ZR_RGM_H
