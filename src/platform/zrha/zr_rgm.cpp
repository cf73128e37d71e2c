// The link between the HA API, zrctl and a node's resource group manager.
#include "zr_rgm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zr_paths.h"
#include "zr_props.h"
#include "zr_unix.h"
#include "zrha.h"

namespace zr {

namespace {

// How long a GIVEOVER waits at most for zrgmd to move the group.
constexpr int64_t kGiveoverWaitMs = 3600 * 1000;
// rgm_wait sleeps this long between two looks at the store, so a request's end is noticed within
// about 5 ms plus the time of one read.
constexpr int kWaitPollMs = 5;

// How long a finished request stays in the store, for those who look at it.
constexpr int64_t kFinishedRequestKeepSeconds = 3600;

// Every RequestState must be listed here: parse_state and add_request walk this array. A state
// left out could be written but not parsed back, and, if final, its requests would never be
// pruned.
constexpr RequestState kStates[] = {RequestState::New,     RequestState::Taken, RequestState::Cancelling,
                                    RequestState::Done,    RequestState::Failed, RequestState::Refused,
                                    RequestState::NoRgm,   RequestState::Cancelled};

// What rgm_state answers when nothing is stored, so the first rgm_set_state of an object is noted
// as a change from OFFLINE.
int default_state(Kind kind) { return kind == Kind::Group ? ZRHA_RGSTATE_OFFLINE : ZRHA_RSTATE_OFFLINE; }

const char *state_prop(Kind kind) { return kind == Kind::Group ? "RG_state" : "Resource_state"; }

// A request as it is first written: new, for the node's zrgmd to take.
Request new_request(const std::string &node, const std::string &tag, const std::string &group,
                    const std::string &resource)
{
    // Only the caller's four fields and the state are filled in. rgm_control replaces the state
    // before recording when the request is refused at once.
    Request req;
    req.node = node;
    req.tag = tag;
    req.group = group;
    req.resource = resource;
    req.state = state_text(RequestState::New);
    return req;
}

} // namespace

const char *state_text(RequestState st)
{
    // There is no default label, so a compiler can warn about an enumerator without a text. The
    // return below the switch is reached only by a value outside the enum.
    switch (st) {
    case RequestState::New:
        return "new";
    case RequestState::Taken:
        return "taken";
    case RequestState::Done:
        return "done";
    case RequestState::Failed:
        return "failed";
    case RequestState::Refused:
        return "refused";
    case RequestState::NoRgm:
        return "norgm";
    case RequestState::Cancelling:
        return "cancelling";
    case RequestState::Cancelled:
        return "cancelled";
    }
    return "failed";
}

bool parse_state(const std::string &text, RequestState &out)
{
    // Compares with what state_text gives, so each spelling is kept in one place. On false, out
    // keeps the caller's value.
    for (RequestState st : kStates)
        if (text == state_text(st)) {
            out = st;
            return true;
        }
    return false;
}

bool final_state(RequestState st)
{
    // Cancelling is not among these: zrgmd still has to end the work. rgm_wait therefore goes on
    // waiting, and add_request does not prune the request.
    return st == RequestState::Done || st == RequestState::Failed || st == RequestState::Refused ||
           st == RequestState::NoRgm || st == RequestState::Cancelled;
}

// The node's name is part of both paths, so the zrgmd of several nodes can share one run_dir()
// without meeting.
std::string rgm_socket(const std::string &node) { return run_dir() + "/zrgmd." + node + ".sock"; }
std::string rgm_lock(const std::string &node) { return run_dir() + "/zrgmd." + node + ".lock"; }

int rgm_beat(Store &s, const std::string &node, int pid, int64_t now_ms) { return s.beat(node, pid, now_ms); }

int rgm_down(Store &s, const std::string &node, int64_t now_ms, bool &down)
{
    // The pid is fetched but not looked at, which is the difference from rgm_up: a pid of 0 alone
    // does not make the node down.
    int pid = 0;
    return s.presence(node, now_ms, pid, down);
}

int rgm_up(Store &s, const std::string &node, int64_t now_ms, bool &up)
{
    int pid = 0;
    bool down = true;
    int rc = s.presence(node, now_ms, pid, down);
    // All three conditions are needed: a read that worked, a running zrgmd (pid not 0) and a
    // presence that has not lapsed. A failed read therefore leaves up false.
    up = rc == 0 && pid != 0 && !down;
    return rc;
}

// With a time to live of 6000 ms this gives min(1000, 2000) = 1000; with 1500 ms it gives 500. At
// a third, a late renewal can still be followed by another before the presence lapses.
int64_t rgm_beat_ms(const Store &s) { return std::min<int64_t>(1000, s.presence_ttl_ms() / 3); }

int rgm_nodelist(Store &s, const std::string &group, std::vector<std::string> &out)
{
    std::string list;
    bool found = false;
    if (int rc = s.value(Kind::Group, group, Scope::System, "Nodelist", "", list, found); rc != 0)
        return rc;
    // A missing Nodelist and an empty one both give no names here, and both fall through to the
    // list of all nodes.
    out = split_list(found ? list : "");
    if (!out.empty())
        return 0;
    std::vector<Node> nodes;
    if (int rc = s.nodes(nodes); rc != 0)
        return rc;
    for (const auto &n : nodes)
        out.push_back(n.name);
    return 0;
}

namespace {

// An integer group property as stored; dflt when it has none.
int group_int(Store &s, const std::string &group, const char *prop, int dflt, int &out)
{
    std::string v;
    bool found = false;
    if (int rc = s.value(Kind::Group, group, Scope::System, prop, "", v, found); rc != 0)
        return rc;
    // An empty stored value counts as none, so it gives dflt rather than the 0 that atoi would
    // make of it.
    out = found && !v.empty() ? std::atoi(v.c_str()) : dflt;
    return 0;
}

// The pending states count as holding, so a node that is still starting or stopping the group is
// not taken for a free one.
bool holds_group(int rg) { return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED; }

} // namespace

int rgm_primaries(Store &s, const std::string &group, Primaries &out)
{
    // Reset first, so that a failed read or a failover group leaves the one-primary values,
    // whatever the caller passed in.
    out = Primaries{};
    int mode = ZRHA_RGMODE_FAILOVER, maximum = 1, desired = 1;
    if (int rc = group_int(s, group, "RG_mode", ZRHA_RGMODE_FAILOVER, mode); rc != 0)
        return rc;
    if (int rc = group_int(s, group, "Maximum_primaries", 1, maximum); rc != 0)
        return rc;
    if (int rc = group_int(s, group, "Desired_primaries", 1, desired); rc != 0)
        return rc;
    if (mode != ZRHA_RGMODE_SCALABLE || maximum <= 1)
        return 0;
    out.several = true;
    out.maximum = maximum;
    // With maximum 3, a desired of 5 becomes 3 and one of 0 becomes 1. The maximum is above 1
    // here, so the bounds are in the order std::clamp requires.
    out.desired = std::clamp(desired, 1, maximum);
    return 0;
}

int rgm_holders(Store &s, const std::string &group, std::vector<std::string> &out)
{
    out.clear();
    std::vector<std::string> list;
    if (int rc = rgm_nodelist(s, group, list); rc != 0)
        return rc;
    // Walks the Nodelist rather than the stored states, which gives the order of the result and
    // leaves out nodes that are not on the list.
    for (const auto &n : list) {
        int st = 0;
        if (int rc = rgm_state(s, Kind::Group, group, n, st); rc != 0)
            return rc;
        if (holds_group(st))
            out.push_back(n);
    }
    return 0;
}

int rgm_dependencies(Store &s, const std::string &group, std::vector<std::string> &out)
{
    std::string v;
    bool found = false;
    if (int rc = s.value(Kind::Group, group, Scope::System, "RG_dependencies", "", v, found); rc != 0)
        return rc;
    out = split_list(found ? v : "");
    return 0;
}

int rgm_missing_dependency(Store &s, const std::string &group, int64_t now_ms, std::string &out)
{
    out.clear();
    std::vector<std::string> deps;
    if (int rc = rgm_dependencies(s, group, deps); rc != 0)
        return rc;
    for (const auto &d : deps) {
        Object obj;
        if (s.object(Kind::Group, d, obj) != 0)
            continue; // a group that is gone holds nothing up
        std::vector<std::string> list;
        bool online = false;
        if (int rc = rgm_nodelist(s, d, list); rc != 0)
            return rc;
        for (const auto &n : list) {
            int st = 0;
            bool down = true;
            if (int rc = rgm_state(s, Kind::Group, d, n, st); rc != 0)
                return rc;
            // Only ONLINE will do: a dependency that is still PENDING_ONLINE is reported as
            // missing.
            if (st != ZRHA_RGSTATE_ONLINE)
                continue;
            // The stored ONLINE stays behind when a node dies, so the node's presence is checked
            // too. rgm_down is used rather than rgm_up: a zrgmd that ended cleanly does not make
            // its groups count as missing until its presence lapses.
            if (int rc = rgm_down(s, n, now_ms, down); rc != 0)
                return rc;
            online = online || !down;
        }
        // One live node is enough. The first dependency without one ends the search, so out names
        // the earliest in the order of RG_dependencies.
        if (!online) {
            out = d;
            return 0;
        }
    }
    return 0;
}

int rgm_target(Store &s, const std::string &group, const std::string &from, int64_t now_ms, std::string &out)
{
    out.clear();
    std::vector<std::string> list;
    if (int rc = rgm_nodelist(s, group, list); rc != 0)
        return rc;
    Primaries p;
    if (int rc = rgm_primaries(s, group, p); rc != 0)
        return rc;
    size_t at = std::find(list.begin(), list.end(), from) - list.begin();
    for (size_t k = 1; k <= list.size(); ++k) {
        // Goes round the list starting after from. With nodes a, b, c and from b, at is 1: k = 1
        // gives index 2 (c), k = 2 gives index 0 (a), k = 3 comes back to b, which is skipped. An
        // empty list never enters the loop, so there is no modulo by 0.
        const std::string &cand = list[(at + k) % list.size()];
        if (cand == from)
            continue;
        bool up = false;
        // A failover group needs only a running zrgmd on the candidate. With several primaries the
        // candidate may hold the group already or have failed its START, so rgm_spare checks those
        // as well.
        if (int rc = p.several ? rgm_spare(s, group, cand, now_ms, up) : rgm_up(s, cand, now_ms, up); rc != 0)
            return rc;
        if (up) {
            out = cand;
            return 0;
        }
    }
    return 0;
}

int rgm_spare(Store &s, const std::string &group, const std::string &node, int64_t now_ms, bool &out)
{
    out = false;
    int st = 0;
    // This return serves two cases: a nonzero rc is a store error, while 0 means the node holds
    // the group and out stays false. The Start_failed test below works the same way.
    if (int rc = rgm_state(s, Kind::Group, group, node, st); rc != 0 || holds_group(st))
        return rc;
    bool failed = false;
    if (int rc = rgm_start_failed(s, group, node, failed); rc != 0 || failed)
        return rc;
    return rgm_up(s, node, now_ms, out);
}

namespace {

int group_flag(Store &s, const std::string &group, const std::string &prop, const std::string &node, bool &out)
{
    std::string v;
    bool found = false;
    if (int rc = s.value(Kind::Group, group, Scope::System, prop, node, v, found); rc != 0)
        return rc;
    // Anything but "1" reads as false, a flag that was never written included.
    out = found && v == "1";
    return 0;
}

// Written even when it reads as wanted already: a transaction that writes
// nothing is not checked against the store, and what it read may be a
// moment old.
int set_group_flag(Store &s, const std::string &group, const std::string &prop, const std::string &node, bool on)
{
    return s.set_value(Kind::Group, group, Scope::System, prop, node, on ? "1" : "0");
}

} // namespace

int rgm_start_failed(Store &s, const std::string &group, const std::string &node, bool &out)
{
    return group_flag(s, group, "Start_failed", node, out);
}

int rgm_set_start_failed(Store &s, const std::string &group, const std::string &node, bool failed)
{
    return set_group_flag(s, group, "Start_failed", node, failed);
}

int rgm_gave_over(Store &s, const std::string &group, const std::string &node, bool &out)
{
    return group_flag(s, group, "Gave_over", node, out);
}

int rgm_set_gave_over(Store &s, const std::string &group, const std::string &node, bool gave)
{
    return set_group_flag(s, group, "Gave_over", node, gave);
}

// The empty node makes this one value for the whole group, unlike Start_failed and Gave_over,
// which are kept per node.
int rgm_refill(Store &s, const std::string &group, bool &out) { return group_flag(s, group, "Refill", "", out); }

int rgm_set_refill(Store &s, const std::string &group, bool refill)
{
    return set_group_flag(s, group, "Refill", "", refill);
}

int rgm_state(Store &s, Kind kind, const std::string &name, const std::string &node, int &out)
{
    std::string v;
    bool found = false;
    if (int rc = s.value(kind, name, Scope::System, state_prop(kind), node, v, found); rc != 0)
        return rc;
    out = found ? std::atoi(v.c_str()) : default_state(kind);
    return 0;
}

int rgm_set_state(Store &s, Kind kind, const std::string &name, const std::string &node, int code)
{
    // The old state has to be read before the write below, since the note names both. The state is
    // written even when it is unchanged; only the note is skipped then.
    int old = 0;
    if (int rc = rgm_state(s, kind, name, node, old); rc != 0)
        return rc;
    if (int rc = s.set_value(kind, name, Scope::System, state_prop(kind), node, std::to_string(code)); rc != 0)
        return rc;
    if (old == code)
        return 0;
    const auto &names = kind == Kind::Group ? rg_state_names() : r_state_names();
    auto name_of = [&](int c) {
        // A code without a name, negative or past the end of the list, is shown as its number
        // instead of indexing out of range.
        return c >= 0 && static_cast<size_t>(c) < names.size() ? names[static_cast<size_t>(c)] : std::to_string(c);
    };
    return rgm_note(s, kind, name, node, name_of(old) + " -> " + name_of(code));
}

int rgm_note(Store &s, Kind kind, const std::string &name, const std::string &node, const std::string &text)
{
    // Adding an entry reads the whole value, changes it and writes it back, so the read and the
    // write must be in one transaction of the caller, or a note made in between would be lost.
    std::string v;
    bool found = false;
    if (int rc = s.value(kind, name, Scope::System, "Events", node, v, found); rc != 0)
        return rc;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds and nanoseconds become microseconds: 1700000000 s and 250000000 ns give
    // 1700000000250000.
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    std::string line = std::to_string(us) + "\t";
    for (char c : text)
        line += c == '\n' || c == '\t' ? ' ' : c; // one entry, one line
    v += line + "\n";
    // Only the last entries stay: the value is read whole on every look.
    size_t lines = static_cast<size_t>(std::count(v.begin(), v.end(), '\n'));
    // Drops whole lines from the front, the oldest first: 41 lines with 40 kept removes one. The
    // new line has just ended in a newline, and drop is never above the number of newlines, so
    // find always hits.
    for (size_t drop = lines > kRgmEventsKept ? lines - kRgmEventsKept : 0; drop > 0; --drop)
        v.erase(0, v.find('\n') + 1);
    return s.set_value(kind, name, Scope::System, "Events", node, v);
}

std::vector<RgmEvent> rgm_parse_events(const std::string &value)
{
    std::vector<RgmEvent> out;
    size_t pos = 0;
    while (pos < value.size()) {
        // A last line without a newline is still taken, up to the end of the value.
        size_t nl = value.find('\n', pos);
        std::string line = value.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? value.size() : nl + 1;
        size_t tab = line.find('\t');
        // A line without a tab has no time to split off and is skipped, not treated as an error.
        if (tab == std::string::npos)
            continue;
        out.push_back({std::strtoll(line.c_str(), nullptr, 10), line.substr(tab + 1)});
    }
    return out;
}

int rgm_request_by_id(Store &s, int64_t id, Request &out) { return s.request(id, out); }

int rgm_requests(Store &s, const std::string &node, RequestState st, std::vector<Request> &out)
{
    return s.requests(node, state_text(st), out);
}

int rgm_group_requests(Store &s, const std::string &group, RequestState st, std::vector<Request> &out)
{
    return s.group_requests(group, state_text(st), out);
}

int rgm_set_request_state(Store &s, int64_t id, RequestState st) { return s.set_request_state(id, state_text(st)); }

int rgm_cancel(Store &s, int64_t id, RequestState &state)
{
    // Reading the state and choosing the new one happen in a single write transaction, so that
    // zrgmd cannot take a new request between the two steps.
    return s.write([&] {
        Request req;
        if (int rc = s.request(id, req); rc != 0)
            return rc;
        // The order matters: parse_state fills state before final_state looks at it. For an
        // unknown id or an unreadable state text, state keeps the caller's value.
        if (req.id == 0 || !parse_state(req.state, state) || final_state(state))
            return ZRHA_ERR_STATE;
        // Cancelling twice succeeds and writes nothing.
        if (state == RequestState::Cancelling)
            return 0;
        // Nothing runs yet for a new request, so it can end at once. At this point the only other
        // state left is Taken, whose work zrgmd must end first.
        state = state == RequestState::New ? RequestState::Cancelled : RequestState::Cancelling;
        return s.set_request_state(id, state_text(state));
    });
}

bool rgm_wake(const std::string &node)
{
    UniqueFd fd = unix_connect(rgm_socket(node));
    // MSG_NOSIGNAL turns a listener that has gone away into a failed send instead of a SIGPIPE
    // that could end the caller. The 5 is the length of the text without its terminating zero.
    return fd.valid() && send(fd.get(), "wake\n", 5, MSG_NOSIGNAL) == 5;
}

namespace {

// Records a request in the caller's transaction, first dropping the
// requests that finished more than an hour ago, so that the table (and
// every look through it) stays small on a cluster that runs for months.
int add_request(Store &s, const Request &req, int64_t &id)
{
    // In seconds, unlike the millisecond times elsewhere here: at time 10000 the limit is 6400.
    int64_t before = static_cast<int64_t>(time(nullptr)) - kFinishedRequestKeepSeconds;
    std::vector<std::string> finished;
    for (RequestState st : kStates)
        if (final_state(st))
            finished.push_back(state_text(st));
    if (int rc = s.prune_requests(finished, before); rc != 0)
        return rc;
    return s.add_request(req, id);
}

} // namespace

int rgm_ask(Store &s, const std::string &node, const std::string &tag, const std::string &group,
            const std::string &resource, int64_t &id)
{
    Request req = new_request(node, tag, group, resource);
    // The request is recorded before the wake-up, so that zrgmd finds it when it looks. The result
    // of rgm_wake is ignored, because the request is in the store either way.
    if (int rc = s.write([&] { return add_request(s, req, id); }); rc != 0)
        return rc;
    rgm_wake(node);
    return 0;
}

int rgm_wait(Store &s, int64_t id, int64_t timeout_ms, std::string &state)
{
    // The deadline uses the monotonic clock, so setting the wall clock neither shortens nor
    // stretches the wait. Presence is judged by wall_ms(), the time passed to rgm_up.
    int64_t end = mono_ms() + timeout_ms;
    for (;;) {
        Request req;
        bool up = false;
        // The request and the presence are read in one transaction, so both belong to the same
        // moment. An empty node means that there is no such request, and no presence is looked up.
        int rc = s.read([&] {
            if (int r = rgm_request_by_id(s, id, req); r != 0)
                return r;
            return req.node.empty() ? 0 : rgm_up(s, req.node, wall_ms(), up);
        });
        if (rc != 0)
            return rc;
        state = req.state;
        RequestState st = RequestState::New;
        // Tested before up, so a request that finished just before its zrgmd went down still
        // reports its own result and not "norgm".
        if ((parse_state(state, st) && final_state(st)) || req.node.empty())
            return 0;
        if (!up) {
            // Only the caller is told "norgm"; the stored request keeps its state.
            state = state_text(RequestState::NoRgm);
            return 0;
        }
        // Checked after the look, so even a timeout of 0 examines the request once.
        if (mono_ms() >= end)
            return ZRHA_ERR_TIMEOUT;
        // With no descriptors poll is a plain sleep. It runs outside the read, so no transaction
        // is held open meanwhile.
        poll(nullptr, 0, kWaitPollMs);
    }
}

int rgm_wait(Store &s, int64_t id, int64_t timeout_ms, RequestState &state)
{
    std::string text;
    int rc = rgm_wait(s, id, timeout_ms, text);
    // A request that was pruned or never existed gives an empty text, which names no state. On an
    // error state is left alone.
    if (rc == 0 && !parse_state(text, state))
        state = RequestState::Failed; // no such request (any more)
    return rc;
}

int rgm_control(Store &s, const std::string &node, const std::string &tag, const std::string &group,
                const std::string &resource)
{
    if (tag == "CHECK_RESTART") {
        // A question only: nothing is recorded and zrgmd is not woken. One read transaction covers
        // all the tests, so they see the same store.
        return s.read([&] {
            int rg = 0, r = 0;
            if (int rc = rgm_state(s, Kind::Group, group, node, rg); rc != 0)
                return rc;
            if (rg == ZRHA_RGSTATE_PENDING_ONLINE || rg == ZRHA_RGSTATE_PENDING_OFFLINE)
                return ZRHA_ERR_STATE;
            if (int rc = rgm_state(s, Kind::Resource, resource, node, r); rc != 0)
                return rc;
            if (r != ZRHA_RSTATE_ONLINE && r != ZRHA_RSTATE_ONLINE_NOT_MONITORED)
                return ZRHA_ERR_STATE;
            for (RequestState st : {RequestState::New, RequestState::Taken}) {
                std::vector<Request> some;
                if (int rc = rgm_requests(s, node, st, some); rc != 0)
                    return rc;
                // The requests are fetched by node, so those for other groups have to be passed
                // over here.
                for (const auto &q : some)
                    if (q.group == group)
                        return ZRHA_ERR_STATE;
            }
            return 0;
        });
    }
    // Carries a refusal out of the transaction beside rc. The function inside can then return 0,
    // and the refused request is still recorded with its final state.
    int answer = 0;
    int64_t id = 0;
    int rc = s.write([&] {
        Request req = new_request(node, tag, group, resource);
        int64_t now = wall_ms();
        bool up = false;
        if (int r = rgm_up(s, node, now, up); r != 0)
            return r;
        std::string target;
        if (!up) {
            req.state = state_text(RequestState::NoRgm);
            answer = ZRHA_ERR_NORGM;
        } else if (tag == "GIVEOVER") {
            // Only whether a target exists matters here; its name is not put into the request.
            if (int r = rgm_target(s, group, node, now, target); r != 0)
                return r;
            if (target.empty()) {
                req.state = state_text(RequestState::Refused);
                answer = ZRHA_ERR_NOTARGET;
            }
        }
        // Reached for refused requests too. They are stored already final, so they are not left
        // waiting as new.
        return add_request(s, req, id);
    });
    if (rc != 0)
        return rc;
    if (answer != 0)
        return answer;
    rgm_wake(node);
    if (tag != "GIVEOVER")
        return 0;
    RequestState state = RequestState::Failed;
    // A wait that runs out returns ZRHA_ERR_TIMEOUT from here; the request itself is not
    // cancelled.
    if (int r = rgm_wait(s, id, kGiveoverWaitMs, state); r != 0)
        return r;
    switch (state) {
    case RequestState::Done:
        return 0;
    case RequestState::Refused:
        return ZRHA_ERR_NOTARGET;
    case RequestState::NoRgm:
        return ZRHA_ERR_NORGM;
    // rgm_wait returns 0 only with a final state, so New, Taken and Cancelling do not occur here.
    // They are listed to keep the switch complete without a default.
    case RequestState::New:
    case RequestState::Taken:
    case RequestState::Cancelling:
    case RequestState::Cancelled:
    case RequestState::Failed:
        return ZRHA_ERR_STATE;
    }
    return ZRHA_ERR_STATE;
}

} // namespace zr
