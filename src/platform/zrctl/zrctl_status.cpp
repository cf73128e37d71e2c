// zrctl status [GROUP|RESOURCE] [-o table|json] [--watch [--interval S] [--count N]]
//
// The table for a person, a JSON document for a program (its schema is in
// doc/status-json.md), and the exit status a script tests: 0 when every
// group that is held somewhere is online there, with its enabled resources
// online and neither faulted nor degraded; 3 when something is faulted,
// degraded, failed or on its way (each such problem is listed); 1 refused;
// 2 usage.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "zrctl_store.h"
#include "zrctl_view.h"
#include "zrha.h"

namespace zrctl {

namespace {

// Also the exit status of a watch whose last look found a problem.
constexpr int kExitProblem = 3;
// Written into each JSON document, so that a program can tell which layout it is reading.
constexpr const char *kSchema = "zrctl-status/1";
constexpr size_t kRecentChanges = 20; // shown under the table on a terminal

using Json = nlohmann::ordered_json;
using Rows = std::vector<std::vector<std::string>>;

// Aligns the columns in two passes: widths first, then text. Cells are padded to the widest cell
// plus two blanks; under a heading "NODE", a cell "n1" gets 4 - 2 + 2 = 4 blanks. The last cell of
// a row is not padded, so no line ends in added blanks. Widths are counted in bytes.
std::string table(const Rows &rows)
{
    std::vector<size_t> w;
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            // Rows may differ in length; w grows to the longest one seen.
            if (w.size() <= i)
                w.push_back(0);
            w[i] = std::max(w[i], r[i].size());
        }
    std::string out;
    for (const auto &r : rows) {
        for (size_t i = 0; i < r.size(); ++i)
            out += i + 1 < r.size() ? r[i] + std::string(w[i] - r[i].size() + 2, ' ') : r[i];
        out += "\n";
    }
    return out;
}

// Gives local time, not UTC. The result must fit into 64 bytes with its terminating zero, as
// strftime otherwise leaves the buffer's contents unspecified. The formats used here make 8 and 19
// characters.
std::string clock_text(int64_t t, const char *fmt)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// "3d04h", "2h05m", "4m10s", "9s".
std::string uptime_text(int64_t s)
{
    // Shows the two largest units and drops the rest without rounding: 273600 seconds are 3 days
    // and 14400 seconds, thus "3d04h", and 7500 give "2h05m". A negative span, from a start later
    // than the view's time, counts as 0 and prints "0s".
    char buf[48];
    long long v = s < 0 ? 0 : static_cast<long long>(s);
    if (v >= 86400)
        snprintf(buf, sizeof buf, "%lldd%02lldh", v / 86400, v % 86400 / 3600);
    else if (v >= 3600)
        snprintf(buf, sizeof buf, "%lldh%02lldm", v / 3600, v % 3600 / 60);
    else if (v >= 60)
        snprintf(buf, sizeof buf, "%lldm%02llds", v / 60, v % 60);
    else
        snprintf(buf, sizeof buf, "%llds", v);
    return buf;
}

// The resource's name with its switched-off flags, as in "r1 (disabled, unmonitored)", or the bare
// name when both switches are on. The table prints it, and facts() compares it to notice a switch
// being changed.
std::string marked(const ResourceView &r)
{
    std::string flags;
    if (!r.enabled)
        flags = "disabled";
    if (!r.monitored)
        flags += std::string(flags.empty() ? "" : ", ") + "unmonitored";
    return flags.empty() ? r.name : r.name + " (" + flags + ")";
}

// Builds the whole text from one view, so all tables show the same moment and uptimes are counted
// to v.time, not to the time of printing.
std::string render_table(const ClusterView &v)
{
    std::string out = "Cluster " + v.name + "\n\n";
    Rows nodes = {{"NODE", "ID", "ZRGMD", "PMFD"}};
    for (const auto &n : v.nodes)
        nodes.push_back({n.name, std::to_string(n.id), n.up ? "up (pid " + std::to_string(n.pid) + ")" : "down",
                         pmfd_text(n)});
    out += table(nodes);
    Rows groups = {{"GROUP", "NODE", "STATE"}};
    Rows res = {{"RESOURCE", "GROUP", "NODE", "STATE", "STATUS", "MESSAGE"}};
    Rows servers = {{"RESOURCE", "NODE", "PID", "UPTIME", "RESTARTS", "LAST FAILURE"}};
    for (const auto &g : v.groups) {
        for (const auto &[node, st] : g.states)
            groups.push_back({g.name, node, st});
        for (const auto &r : g.resources)
            for (const auto &n : r.nodes) {
                res.push_back({marked(r), g.name, n.node, n.state, n.status, n.message});
                // A node with neither a server nor a recorded failure gets no row in the servers
                // table. With a failure alone it gets one, with "-" for the pid, uptime and
                // restarts.
                if (n.servers.empty() && n.failure_time == 0)
                    continue;
                std::string pid = "-", up = "-", restarts = "-", failure = "-";
                // Several servers share one row: the first one's pid with "(+N)" for the others,
                // and the sum of their restarts. The uptime is that of the server started last.
                // With starts at 100 and 160 and a view taken at 220, it is 60 seconds, "1m00s".
                if (!n.servers.empty()) {
                    pid = std::to_string(n.servers[0].pid);
                    if (n.servers.size() > 1)
                        pid += " (+" + std::to_string(n.servers.size() - 1) + ")";
                    int64_t newest = 0;
                    int count = 0;
                    for (const auto &s : n.servers) {
                        newest = std::max(newest, s.started);
                        count += s.restarts;
                    }
                    up = newest > 0 ? uptime_text(v.time - newest) : "-";
                    restarts = std::to_string(count);
                }
                if (n.failure_time != 0)
                    failure = clock_text(n.failure_time, "%Y-%m-%d %H:%M:%S") + " " + n.failure_message;
                servers.push_back({r.name, n.node, pid, up, restarts, failure});
            }
    }
    out += "\n" + table(groups);
    // Where each group with several primaries serves, after a blank line
    // (the table above ends there for those who read it).
    std::string primaries;
    // Makes lines such as "Resource group g1 is online on 1 of its 2 desired primaries (n1);
    // Gave_over@n2". Both the list in brackets and the Gave_over part are left out when empty.
    for (const auto &g : v.groups) {
        if (!g.several)
            continue;
        std::string on;
        for (const auto &n : g.primaries)
            on += (on.empty() ? "" : ", ") + n;
        std::string gave;
        for (const auto &n : g.gave_over)
            gave += (gave.empty() ? "" : " ") + std::string("Gave_over@") + n;
        primaries += "Resource group " + g.name + " is online on " + std::to_string(g.primaries.size()) + " of its " +
                     std::to_string(g.desired) + " desired primaries" + (on.empty() ? "" : " (" + on + ")") +
                     (gave.empty() ? "" : "; " + gave) + "\n";
    }
    if (!primaries.empty())
        out += "\n" + primaries;
    out += "\n" + table(res);
    // The heading is a row itself, so a size of 1 means there is nothing to show.
    if (servers.size() > 1)
        out += "\n" + table(servers);
    std::vector<std::string> problems = v.problems();
    if (!problems.empty()) {
        out += "\nProblems:\n";
        for (const auto &p : problems)
            out += "  " + p + "\n";
    }
    return out;
}

// Carries the same view as the table, but with raw values: times stay numbers, and an absent value
// is null instead of "-". Json is the ordered variant, so keys come out in the order they are set
// here.
Json render_json(const ClusterView &v)
{
    Json doc;
    doc["schema"] = kSchema;
    doc["cluster"] = v.name;
    doc["time"] = v.time;
    std::vector<std::string> problems = v.problems();
    doc["healthy"] = problems.empty();
    doc["problems"] = problems;
    doc["nodes"] = Json::array();
    // pmfd_pid has three cases: above 0 is the pid of a running one, 0 is "down", and a negative
    // value is "unknown". The pid fields are null unless the process is known to be up.
    for (const auto &n : v.nodes)
        doc["nodes"].push_back(Json{{"name", n.name},
                                    {"id", n.id},
                                    {"zrgmd", n.up ? "up" : "down"},
                                    {"pid", n.up ? Json(n.pid) : Json(nullptr)},
                                    {"pmfd", n.pmfd_pid > 0 ? "up" : n.pmfd_pid == 0 ? "down" : "unknown"},
                                    {"pmfd_pid", n.pmfd_pid > 0 ? Json(n.pmfd_pid) : Json(nullptr)}});
    doc["groups"] = Json::array();
    for (const auto &g : v.groups) {
        // Health is given at each level from that level's own problem list, so a reader can find
        // the group or resource concerned without parsing the problem texts.
        Json gj{{"name", g.name}, {"nodelist", g.nodelist}, {"healthy", g.problems.empty()}};
        gj["states"] = Json::array();
        for (const auto &[node, st] : g.states)
            gj["states"].push_back(Json{{"node", node}, {"state", st}});
        gj["resources"] = Json::array();
        for (const auto &r : g.resources) {
            Json rj{{"name", r.name},
                    {"type", r.type},
                    {"enabled", r.enabled},
                    {"monitored", r.monitored},
                    {"healthy", r.problems.empty()}};
            rj["nodes"] = Json::array();
            for (const auto &n : r.nodes) {
                Json nj{{"node", n.node}, {"state", n.state}, {"status", n.status}, {"message", n.message}};
                nj["servers"] = Json::array();
                // Each server has its own entry and uptime here, unlike the table, which merges
                // them. The uptime is null when no start time is known, and at least 0 otherwise.
                // Both arms of the conditional are wrapped in Json because they must have a common
                // type.
                for (const auto &s : n.servers)
                    nj["servers"].push_back(Json{{"instance", s.instance},
                                                 {"pid", s.pid},
                                                 {"started", s.started},
                                                 {"uptime", s.started > 0 ? Json(std::max<int64_t>(0, v.time - s.started))
                                                                          : Json(nullptr)},
                                                 {"restarts", s.restarts}});
                // The key is present either way, and null stands for no failure, so a reader need
                // not test whether it exists.
                nj["last_failure"] = n.failure_time == 0
                                         ? Json(nullptr)
                                         : Json{{"time", n.failure_time}, {"message", n.failure_message}};
                rj["nodes"].push_back(nj);
            }
            gj["resources"].push_back(rj);
        }
        if (g.several) { // only a group with several primaries has these
            gj["desired_primaries"] = g.desired;
            gj["maximum_primaries"] = g.maximum;
            gj["primaries"] = g.primaries;
            gj["gave_over"] = g.gave_over;
        }
        doc["groups"].push_back(gj);
    }
    return doc;
}

// What a person compares between two looks: "what" -> its value.
std::map<std::string, std::string> facts(const ClusterView &v)
{
    // The keys must come out the same for the same thing at each look, because changes() matches
    // on them. Uptime is left out on purpose: it grows between looks and would be reported as a
    // change each time.
    std::map<std::string, std::string> f;
    // The pid is part of the value, so a daemon that was restarted between two looks shows as a
    // change although it is "up" in both.
    for (const auto &n : v.nodes)
        f["node " + n.name + ": zrgmd"] = n.up ? "up (pid " + std::to_string(n.pid) + ")" : "down";
    for (const auto &n : v.nodes)
        f["node " + n.name + ": pmfd"] = pmfd_text(n);
    for (const auto &g : v.groups) {
        for (const auto &[node, st] : g.states)
            f["resource group " + g.name + " on " + node + ": state"] = st;
        for (const auto &r : g.resources) {
            f["resource " + r.name + ": switches"] = marked(r);
            for (const auto &n : r.nodes) {
                std::string k = "resource " + r.name + " on " + n.node + ": ";
                f[k + "state"] = n.state;
                f[k + "status"] = n.status + (n.message.empty() ? "" : " (" + n.message + ")");
                // Keyed by instance, not by position in the list, so a server that goes away does
                // not shift the entries of the others.
                for (const auto &s : n.servers)
                    f[k + "server " + std::to_string(s.instance) + " pid"] = std::to_string(s.pid);
            }
        }
    }
    return f;
}

// Compares the facts of two views and words each difference, as in "12:00:05 node n1: zrgmd up
// (pid 41) -> up (pid 42)". New and changed facts come first in key order, then those that are
// gone. The time is that of the later view, so something that came and went between the looks is
// not seen.
std::vector<std::string> changes(const ClusterView &before, const ClusterView &after)
{
    std::map<std::string, std::string> a = facts(before), b = facts(after);
    std::vector<std::string> out;
    std::string when = clock_text(after.time, "%H:%M:%S");
    for (const auto &[k, val] : b) {
        auto it = a.find(k);
        if (it == a.end())
            out.push_back(when + " " + k + " " + val);
        else if (it->second != val)
            out.push_back(when + " " + k + " " + it->second + " -> " + val);
    }
    for (const auto &[k, val] : a)
        if (b.count(k) == 0)
            out.push_back(when + " " + k + " " + val + " -> (gone)");
    return out;
}

// The defaults describe a plain call: one look at everything, printed as a table.
struct Options {
    // The single word that is not an option; empty when none was given.
    std::string only;
    bool json = false;
    bool watch = false;
    // Seconds between looks; fractions are allowed.
    double interval = 2.0;
    long count = 0; // 0: until interrupted
};

const char *const kUsageLine =
    "usage: zrctl status [GROUP|RESOURCE] [-o table|json] [--watch [--interval SECONDS] [--count N]]";

// Fills o from left to right, so a repeated option takes its last value. An option that needs a
// value but stands last on the line fails its own test and ends at the usage line, as do unknown
// options and a second name.
int parse(const Args &args, Options &o)
{
    bool timing = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--watch") {
            o.watch = true;
        } else if ((a == "-o" || a == "--output") && i + 1 < args.size()) {
            const std::string &f = args[++i];
            if (f != "json" && f != "table")
                return complain(kExitUsage, "option " + a + " takes table or json, not \"" + f + "\"");
            o.json = f == "json";
        } else if ((a == "--interval" || a == "--count") && i + 1 < args.size()) {
            timing = true;
            char *end = nullptr;
            const std::string &v = args[++i];
            if (a == "--interval")
                o.interval = strtod(v.c_str(), &end);
            else
                o.count = strtol(v.c_str(), &end, 10);
            // The text must be a number to its very end, so "5x" is refused. Writing !(interval >
            // 0) instead of interval <= 0 also catches "nan", which strtod accepts and which fails
            // every comparison; "inf" is stopped by the upper limit of one day.
            if (end == v.c_str() || *end != '\0' || !(o.interval > 0) || o.interval > 86400 || o.count < 0)
                return complain(kExitUsage, "option " + a + " needs a positive number, not \"" + v + "\"");
        } else if (!a.empty() && a[0] != '-' && o.only.empty()) {
            o.only = a;
        } else {
            return complain(kExitUsage, kUsageLine);
        }
    }
    // Checked after the loop, because --watch may come after the options that depend on it.
    if (timing && !o.watch)
        return complain(kExitUsage, "--interval and --count go with --watch");
    return kExitOk;
}

// Reads one view, and turns a failure into a message and an exit status. Callers pass any status
// other than kExitOk straight on without adding a message.
int read_or_complain(zr::Store &s, const Options &o, ClusterView &v)
{
    int rc = read_view(s, o.only, v);
    if (rc == 0)
        return kExitOk;
    // Only an unknown name gets here. A second read collects the names of groups and resources for
    // the suggestion; its errors are ignored, since the refusal stands either way and only the
    // hint would suffer.
    if (rc == ZRHA_ERR_RSRC || rc == ZRHA_ERR_RG) {
        std::vector<std::string> names, more;
        s.read([&] {
            s.objects(zr::Kind::Group, names);
            s.objects(zr::Kind::Resource, more);
            return 0;
        });
        names.insert(names.end(), more.begin(), more.end());
        return complain(kExitRefused, "no resource group or resource " + o.only + did_you_mean(o.only, names));
    }
    return complain(kExitRefused, std::string("cannot read the cluster store: ") + zrha_strerror(rc));
}

// Splits the seconds into whole seconds and nanoseconds: 2.5 becomes 2 and 500000000. The fraction
// has to stay below one second, because nanosleep rejects a tv_nsec of 1000000000 or more.
void pause_s(double seconds)
{
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

// Looks again and again until the count is reached, and returns the status of the last look only:
// a problem that has cleared by then does not show in it. A read that fails ends the watch at once
// with its own status.
int watch(zr::Store &s, const Options &o)
{
    bool tty = isatty(1) != 0;
    ClusterView last;
    std::deque<std::string> recent;
    int status = kExitOk;
    for (long shown = 0; o.count == 0 || shown < o.count; ++shown) {
        // The pause comes before each look but the first, so the first is immediate and there is
        // no wait after the last.
        if (shown > 0)
            pause_s(o.interval);
        ClusterView v;
        if (int rc = read_or_complain(s, o, v); rc != kExitOk)
            return rc;
        // The first look has nothing to compare with, and last is still empty; comparing them
        // would report every fact as new.
        std::vector<std::string> changed = shown > 0 ? changes(last, v) : std::vector<std::string>();
        status = v.healthy() ? kExitOk : kExitProblem;
        if (o.json) {
            // One document per line, each with what changed since the one before.
            Json doc = render_json(v);
            doc["changes"] = changed;
            // dump() without an indent puts the document on one line and escapes line breaks
            // inside strings, so a reader can take the stream line by line.
            printf("%s\n", doc.dump().c_str());
        } else {
            for (const auto &c : changed)
                recent.push_back(c);
            while (recent.size() > kRecentChanges)
                recent.pop_front();
            // Moves the cursor home and clears the screen for a redraw in place. Output into a
            // file or pipe gets no such codes and simply grows.
            if (tty)
                fputs("\033[H\033[2J", stdout);
            printf("zrctl status, every %g s: %s\n\n%s", o.interval,
                   clock_text(v.time, "%Y-%m-%d %H:%M:%S").c_str(), render_table(v).c_str());
            // On a terminal the screen was just cleared, so the kept changes are shown again;
            // elsewhere the earlier ones are in the output already and only the new ones are
            // printed. The conditional yields a temporary, which the reference keeps alive to the
            // end of this block.
            const auto &list = tty ? std::vector<std::string>(recent.begin(), recent.end()) : changed;
            if (!list.empty()) {
                printf("\nChanged:\n");
                for (const auto &c : list)
                    printf("  %s\n", c.c_str());
            }
        }
        // Into a pipe or file stdout is fully buffered, and without this a reader would see a look
        // only once the buffer had filled.
        fflush(stdout);
        // Moved only now, after the last use of v; the next look is compared with it.
        last = std::move(v);
    }
    return status;
}

} // namespace

// Arguments are checked before the store is opened, so a usage error is reported even where the
// store cannot be reached. Without --watch it reads and prints once, and the exit status comes
// from the same view that was printed.
int status_cmd(const Args &args)
{
    Options o;
    if (int rc = parse(args, o); rc != kExitOk)
        return rc;
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    if (o.watch)
        return watch(*s, o);
    ClusterView v;
    if (int rc = read_or_complain(*s, o, v); rc != kExitOk)
        return rc;
    // Indented by two for a single look, whereas a watch prints one line per document.
    if (o.json)
        printf("%s\n", render_json(v).dump(2).c_str());
    else
        fputs(render_table(v).c_str(), stdout);
    return v.healthy() ? kExitOk : kExitProblem;
}

} // namespace zrctl
