// zrctl events [GROUP|RESOURCE] [-f] [--since T]: what happened, newest
// last, from the store: the control requests (kept an hour after they
// finished) and the changes each group and resource went through on each
// node (states, statuses, methods: the per-node value "Events", zr_rgm.h).
//
// zrctl wait GROUP --state STATE [--timeout S]: until the group is in
// STATE on a node of its Nodelist (OFFLINE: on every one).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include "zr_props.h"
#include "zr_rgm.h"
#include "zrctl_store.h"
#include "zrctl_view.h"
#include "zrha.h"

namespace zrctl {

namespace {

constexpr int kFollowPollMs = 300;
constexpr int kWaitPollMs = 100;
// A double because --timeout takes fractions, such as 0.5 for half a second.
constexpr double kDefaultWaitSeconds = 300;
// collect asks for the requests one state at a time, so a state that is not in this list would
// have its requests left out.
const zr::RequestState kRequestStates[] = {zr::RequestState::New,     zr::RequestState::Taken,
                                           zr::RequestState::Cancelling, zr::RequestState::Done,
                                           zr::RequestState::Failed,  zr::RequestState::Refused,
                                           zr::RequestState::NoRgm,   zr::RequestState::Cancelled};

// The ordering compares all four fields, so a std::set<Event> treats two events as one only if
// they agree in each. A request's state is part of its text: when it moves on, it counts as a new
// event and -f prints it again.
struct Event {
    int64_t us = 0; // wall clock, microseconds
    std::string node, object, text;
    bool operator<(const Event &o) const
    {
        return std::tie(us, node, object, text) < std::tie(o.us, o.node, o.object, o.text);
    }
};

// The request id of a zrgmd note "request N: TAG ..." (0 for another note).
int64_t noted_request(const std::string &text)
{
    long long id = 0;
    // sscanf returns 1 once the number has been read, and 0 or EOF for text of another form.
    return sscanf(text.c_str(), "request %lld:", &id) == 1 ? id : 0;
}

void pause_ms(int ms)
{
    // Splits the time for nanosleep: 300 ms becomes 0 s and 300000000 ns. A signal can end the
    // sleep early, which only makes the polling loops look again sooner.
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Wall clock time, as the limit from --since is compared with the recorded times of events. The
// deadline in wait_cmd uses it too, and so shifts if the clock is set meanwhile.
int64_t now_ms() { return zr::wall_ms(); }

std::string when(int64_t ms)
{
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    // The milliseconds are padded to three digits, so that 7 ms prints as ".007" and not as ".7".
    snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms % 1000));
    return out;
}

// "90s", "10m", "2h", "1d" ago; "YYYY-MM-DD HH:MM[:SS]" or with 'T';
// "HH:MM[:SS]" today; "@SECONDS" since the epoch. -1 when it is none.
int64_t parse_since(const std::string &t)
{
    if (t.empty())
        return -1;
    char *end = nullptr;
    if (t[0] == '@') {
        long long v = strtoll(t.c_str() + 1, &end, 10);
        // "@1700000000" gives 1700000000000 ms. Comparing end with the start of the digits refuses
        // a bare "@", for which strtoll would return 0.
        return end != t.c_str() + 1 && *end == '\0' && v >= 0 ? v * 1000 : -1;
    }
    double v = strtod(t.c_str(), &end);
    // Takes a number followed by exactly one character: "10m" goes back 600 s and "1.5h" 5400 s. A
    // date such as "2024-05-01 10:00" leaves more than one character after the number and goes on
    // to the formats below, as does anything with a colon.
    if (end != t.c_str() && v >= 0 && end[0] != '\0' && end[1] == '\0' && t.find(':') == std::string::npos) {
        int unit = end[0] == 's' ? 1 : end[0] == 'm' ? 60 : end[0] == 'h' ? 3600 : end[0] == 'd' ? 86400 : 0;
        return unit == 0 ? -1 : now_ms() - static_cast<int64_t>(v * unit * 1000);
    }
    struct tm tm {};
    time_t now = time(nullptr);
    // Today's local date fills in what a format without a date leaves open. The seconds are zeroed
    // so that "14:30" means the start of that minute.
    localtime_r(&now, &tm);
    tm.tm_sec = 0;
    std::string s = t;
    std::replace(s.begin(), s.end(), 'T', ' ');
    const char *rest = nullptr;
    for (const char *fmt : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%H:%M:%S", "%H:%M"}) {
        // Each format starts from a fresh copy, as a failed strptime may already have changed some
        // fields.
        struct tm try_tm = tm;
        rest = strptime(s.c_str(), fmt, &try_tm);
        // The whole text must be used up: "%H:%M" on "14:30:10" would stop at ":10", and such a
        // partial match is not taken.
        if (rest != nullptr && *rest == '\0') {
            // Lets mktime work out whether daylight saving time applies on the given date; the
            // flag copied from today could put the result an hour off.
            try_tm.tm_isdst = -1;
            return static_cast<int64_t>(mktime(&try_tm)) * 1000;
        }
    }
    return -1;
}

// Joins two sources into one list: the notes kept in each object's "Events" values, and the
// control requests, with those left out that the notes already tell of. It runs inside one read
// call of the store, and a non-zero code from any step ends it.
int collect(zr::Store &s, const std::string &only, std::vector<Event> &out)
{
    return s.read([&] {
        out.clear();
        std::vector<std::string> groups, resources;
        if (int rc = s.objects(zr::Kind::Group, groups); rc != 0)
            return rc;
        if (int rc = s.objects(zr::Kind::Resource, resources); rc != 0)
            return rc;
        std::string group_of_only;
        for (auto [kind, names] : {std::pair{zr::Kind::Group, &groups}, std::pair{zr::Kind::Resource, &resources}})
            for (const auto &name : *names) {
                zr::Object obj;
                if (int rc = s.object(kind, name, obj); rc != 0)
                    return rc;
                // A group counts as its own group, so the one test below lets through both the
                // named group and the resources in it.
                std::string group = kind == zr::Kind::Group ? name : obj.group;
                if (!only.empty() && only != name && only != group)
                    continue;
                std::vector<zr::StoredValue> vals;
                if (int rc = s.values(kind, name, vals); rc != 0)
                    return rc;
                std::string what = (kind == zr::Kind::Group ? "resource group " : "resource ") + name;
                for (const auto &v : vals)
                    if (v.prop == "Events" && v.scope == zr::Scope::System)
                        for (const auto &e : zr::rgm_parse_events(v.value))
                            out.push_back({e.us, v.node, what, e.text});
            }
        // Has to be filled after all notes are collected and before the requests are read, since
        // the loop below skips a request whose id is found here.
        std::set<int64_t> noted;
        for (const auto &e : out)
            if (int64_t id = noted_request(e.text); id != 0)
                noted.insert(id);
        std::vector<zr::Node> nodes;
        if (int rc = s.nodes(nodes); rc != 0)
            return rc;
        for (const auto &n : nodes)
            for (zr::RequestState st : kRequestStates) {
                std::vector<zr::Request> reqs;
                if (int rc = zr::rgm_requests(s, n.name, st, reqs); rc != 0)
                    return rc;
                for (const auto &q : reqs) {
                    // One that a zrgmd took is told by its notes, to the millisecond.
                    if (noted.count(q.id) != 0 || (!only.empty() && only != q.group && only != q.resource))
                        continue;
                    std::string of = q.resource.empty() ? "resource group " + q.group : "resource " + q.resource;
                    // The request's time is in seconds and becomes microseconds, the unit of
                    // Event: 1700000000 turns into 1700000000000000. Such an event therefore sorts
                    // at the start of its second.
                    out.push_back({q.at * 1000000, q.node, "request " + std::to_string(q.id),
                                   q.tag + " of " + of + " (" + q.state + ")"});
                }
            }
        // In time order; notes of one object made in one millisecond stay in their order.
        std::stable_sort(out.begin(), out.end(), [](const Event &a, const Event &b) { return a.us < b.us; });
        return 0;
    });
}

void print(const Event &e)
{
    printf("%s %s %s: %s\n", when(e.us / 1000).c_str(), e.node.c_str(), e.object.c_str(), e.text.c_str());
}

} // namespace

int events_cmd(const Args &args)
{
    bool follow = false;
    int64_t since = -1;
    std::string only;
    // An option that lacks its value, such as a final --since, matches no earlier branch and ends
    // in the usage error, as does a second name.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-f" || args[i] == "--follow") {
            follow = true;
        } else if (args[i] == "--since" && i + 1 < args.size()) {
            since = parse_since(args[++i]);
            if (since < 0)
                return complain(kExitUsage, "--since takes 90s, 10m, 2h, 1d, HH:MM[:SS], \"YYYY-MM-DD HH:MM[:SS]\" or "
                                            "@SECONDS, not \"" + args[i] + "\"");
        } else if (!args[i].empty() && args[i][0] != '-' && only.empty()) {
            only = args[i];
        } else {
            return complain(kExitUsage, "usage: zrctl events [GROUP|RESOURCE] [-f] [--since T]");
        }
    }
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    // Without this check a mistyped name would match no event, and the command would print nothing
    // and succeed.
    if (!only.empty()) {
        ClusterView v;
        if (read_view(*s, only, v) != 0)
            return complain(kExitRefused, "no resource group or resource " + only);
    }
    // Each pass collects the full list again, and this set, which grows while following, keeps a
    // line from being printed twice. An event that turns up late with an older time is still
    // printed, which remembering only the last time printed would miss.
    std::set<Event> shown;
    // Bounded without -f: one pass. With -f it follows until interrupted.
    for (bool first = true; first || follow; first = false) {
        if (!first)
            pause_ms(kFollowPollMs);
        std::vector<Event> evs;
        if (int rc = collect(*s, only, evs); rc != 0)
            return complain(kExitRefused, std::string("cannot read the cluster store: ") + zrha_strerror(rc));
        for (const auto &e : evs)
            if (e.us >= since * 1000 && shown.insert(e).second)
                print(e);
        // Output to a pipe or file is buffered, so without this a reader of -f would see the lines
        // only once the buffer fills.
        fflush(stdout);
    }
    return kExitOk;
}

// Polls the store until the state is reached or the time is up. It only reads and does not itself
// ask for the group to be moved.
int wait_cmd(const Args &args)
{
    std::string group, state;
    double timeout = kDefaultWaitSeconds;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--state" && i + 1 < args.size()) {
            state = args[++i];
        } else if (args[i] == "--timeout" && i + 1 < args.size()) {
            char *end = nullptr;
            timeout = strtod(args[++i].c_str(), &end);
            // Written as !(timeout > 0) so that NaN, which strtod accepts, is refused too. The
            // upper limit of seven days also keeps out infinity, which could not be converted to
            // milliseconds.
            if (end == args[i].c_str() || *end != '\0' || !(timeout > 0) || timeout > 86400 * 7)
                return complain(kExitUsage, "--timeout needs a positive number of seconds, not \"" + args[i] + "\"");
        } else if (!args[i].empty() && args[i][0] != '-' && group.empty()) {
            group = args[i];
        } else {
            return complain(kExitUsage, "usage: zrctl wait GROUP --state STATE [--timeout SECONDS]");
        }
    }
    if (group.empty() || state.empty())
        return complain(kExitUsage, "usage: zrctl wait GROUP --state STATE [--timeout SECONDS]");
    const auto &names = zr::rg_state_names();
    // The name must match exactly, case included. An unknown state could not be reached and would
    // otherwise use up the whole time-out.
    if (std::find(names.begin(), names.end(), state) == names.end()) {
        std::string list;
        for (const auto &n : names)
            list += (list.empty() ? "" : ", ") + n;
        return complain(kExitUsage, "--state takes one of " + list + ", not \"" + state + "\"" +
                                        did_you_mean(state, names));
    }
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    int64_t end = now_ms() + static_cast<int64_t>(timeout * 1000);
    std::string where;
    // Bounded by the time-out.
    for (;;) {
        ClusterView v;
        // The name is compared as well, so that a view whose first group is a different one is not
        // taken for the group asked for.
        if (int rc = read_view(*s, group, v); rc != 0 || v.groups.empty() || v.groups[0].name != group)
            return complain(kExitRefused, "no resource group " + group);
        // Start values for a group with no states at all: OFFLINE then counts as reached, any
        // other state does not.
        bool all = true, any = false;
        where.clear();
        for (const auto &[node, st] : v.groups[0].states) {
            all = all && st == state;
            any = any || st == state;
            where += (where.empty() ? "" : ", ") + st + " on node " + node;
        }
        if (state == "OFFLINE" ? all : any) {
            printf("resource group %s is %s\n", group.c_str(), state.c_str());
            return kExitOk;
        }
        // Tested after the look at the states, so there is at least one look however short the
        // time-out, and the last one falls at or after the deadline.
        if (now_ms() >= end)
            break;
        pause_ms(kWaitPollMs);
    }
    char secs[32];
    // %g drops needless zeros: 300 prints as "300" and 1.5 as "1.5". The message ends with the
    // states found by the last look.
    snprintf(secs, sizeof secs, "%g", timeout);
    return complain(kExitRefused, "resource group " + group + " is not " + state + " after " + secs +
                                      " s: it is " + where);
}

} // namespace zrctl
