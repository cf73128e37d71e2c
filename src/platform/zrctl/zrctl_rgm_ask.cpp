// Waiting for a request as an operator at a terminal would: each method
// printed as it starts and ends, a request that waits behind another one
// said so, Ctrl-C that asks before it cancels, and what a failed method
// logged last.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "zr_rgm.h"
#include "zrctl_rgm.h"
#include "zrha.h"

namespace zrctl {

namespace {

// How long a command waits at most for a zrgmd to carry its request out
// (the methods' own time-outs bound it long before).
constexpr int64_t kWaitMs = 3600 * 1000;
constexpr int64_t kLookMs = 200;      // between two looks at the request
constexpr int64_t kBehindMs = 2000;   // a request still new after this waits behind another

volatile sig_atomic_t interrupts = 0;

void on_interrupt(int) { interrupts = interrupts + 1; }

// Whether an entry of a resource's Events is a method's start or end.
bool method_entry(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && (isupper(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        ++i;
    return i > 0 && (text.compare(i, std::string::npos, " started") == 0 || text.compare(i, 2, ": ") == 0);
}

// Prints the method entries of the group's resources on node since since_ms
// that were not printed yet.
void print_progress(zr::Store &s, const std::string &group, const std::string &node, int64_t since_ms,
                    std::set<std::pair<int64_t, std::string>> &printed)
{
    std::vector<std::string> lines;
    s.read([&] {
        lines.clear();
        std::vector<std::string> rs;
        if (int rc = s.group_resources(group, rs); rc != 0)
            return rc;
        std::vector<std::pair<int64_t, std::string>> found;
        for (const auto &r : rs) {
            std::string v;
            bool have = false;
            if (int rc = s.value(zr::Kind::Resource, r, zr::Scope::System, "Events", node, v, have); rc != 0)
                return rc;
            for (const auto &e : zr::rgm_parse_events(v)) {
                if (e.us < since_ms * 1000 || !method_entry(e.text))
                    continue;
                size_t cut = e.text.find(e.text.find(" started") != std::string::npos ? ' ' : ':');
                std::string line = e.text.substr(0, cut) + " of resource " + r + e.text.substr(cut);
                found.emplace_back(e.us, line);
            }
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &f : found)
            if (printed.insert(f).second)
                lines.push_back(f.second);
        return 0;
    });
    for (const auto &l : lines)
        printf("node %s: %s\n", node.c_str(), l.c_str());
    fflush(stdout);
}

// The request that node's zrgmd carries out now on the group, other than
// id: the one the request waits for (those of other groups run beside it);
// its id 0 when none.
zr::Request ahead_of(zr::Store &s, const std::string &node, int64_t id, const std::string &group)
{
    zr::Request ahead;
    s.read([&] {
        std::vector<zr::Request> taken;
        if (int rc = zr::rgm_requests(s, node, zr::RequestState::Taken, taken); rc != 0)
            return rc;
        for (const auto &q : taken)
            if (q.id != id && q.group == group)
                ahead = q;
        return 0;
    });
    return ahead;
}

std::string what(const std::string &tag, const std::string &group, const std::string &resource)
{
    return tag + " of " + (resource.empty() ? "resource group " + group : "resource " + resource);
}

// What node's zrgmd does to the group of its own accord (a takeover, a
// failback, an online after a rejoin) while no request holds it: "brings
// resource group G online", or "" when the group is not on its way, or
// request id is no longer new (it is carried out itself).
std::string own_work_on(zr::Store &s, const std::string &node, int64_t id, const std::string &group)
{
    int st = 0;
    zr::Request mine;
    if (group.empty() || s.read([&] {
            if (int rc = s.request(id, mine); rc != 0)
                return rc;
            return zr::rgm_state(s, zr::Kind::Group, group, node, st);
        }) != 0 ||
        mine.state != zr::state_text(zr::RequestState::New))
        return "";
    if (st == ZRHA_RGSTATE_PENDING_ONLINE)
        return "brings resource group " + group + " online";
    if (st == ZRHA_RGSTATE_PENDING_OFFLINE)
        return "takes resource group " + group + " offline";
    return "";
}

class InterruptGuard {
public:
    InterruptGuard()
    {
        interrupts = 0;
        struct sigaction sa {};
        sa.sa_handler = on_interrupt; // no SA_RESTART: a wait ends at once
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_);
    }
    ~InterruptGuard() { sigaction(SIGINT, &old_, nullptr); }
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
    struct sigaction old_ {};
};

} // namespace

AskOptions &ask_options()
{
    static AskOptions o{isatty(1) != 0, false};
    return o;
}

Args take_ask_flags(const Args &args)
{
    Args rest;
    for (const auto &a : args) {
        if (a == "--progress")
            ask_options().progress = true;
        else if (a == "--no-progress")
            ask_options().progress = false;
        else if (a == "--cancel-on-interrupt")
            ask_options().cancel_on_interrupt = true;
        else
            rest.push_back(a);
    }
    return rest;
}

zr::RequestState ask_and_wait(zr::Store &s, const std::string &node, const std::string &tag,
                              const std::string &group, const std::string &resource)
{
    InterruptGuard guard;
    int64_t start = zr::wall_ms();
    int64_t id = 0;
    if (int rc = zr::rgm_ask(s, node, tag, group, resource, id); rc != 0) {
        complain(kExitRefused, std::string("cannot record the request: ") + zrha_strerror(rc));
        return zr::RequestState::Failed;
    }
    std::string req = "request " + std::to_string(id) + " (" + what(tag, group, resource) + ")";
    std::set<std::pair<int64_t, std::string>> printed;
    bool told_behind = false, told_interrupt = false, cancelled = false;
    zr::RequestState state = zr::RequestState::New;
    // Bounded by kWaitMs, and by a third Ctrl-C.
    for (int64_t waited = 0;; waited += kLookMs) {
        int rc = zr::rgm_wait(s, id, kLookMs, state);
        if (ask_options().progress)
            print_progress(s, group, node, start, printed);
        if (rc == 0)
            break;
        if (rc != ZRHA_ERR_TIMEOUT || waited >= kWaitMs) {
            complain(kExitRefused, std::string("no answer from node ") + node + ": " + zrha_strerror(rc));
            return zr::RequestState::Failed;
        }
        if (!told_behind && waited >= kBehindMs && state == zr::RequestState::New) {
            zr::Request ahead = ahead_of(s, node, id, group);
            std::string own = ahead.id == 0 ? own_work_on(s, node, id, group) : "";
            if (ahead.id != 0)
                fprintf(stderr, "zrctl: %s waits: node %s carries out request %lld (%s) first\n", req.c_str(),
                        node.c_str(), static_cast<long long>(ahead.id),
                        what(ahead.tag, ahead.group, ahead.resource).c_str());
            else if (!own.empty())
                fprintf(stderr, "zrctl: %s waits: node %s %s first\n", req.c_str(), node.c_str(), own.c_str());
            told_behind = ahead.id != 0 || !own.empty();
        }
        if (interrupts >= 3) {
            fprintf(stderr, "zrctl: no longer waiting for %s\n", req.c_str());
            _exit(130);
        }
        bool cancel = !cancelled && interrupts >= 1 && (ask_options().cancel_on_interrupt || interrupts >= 2);
        if (cancel) {
            zr::RequestState now = state;
            if (zr::rgm_cancel(s, id, now) == 0) {
                fprintf(stderr, "zrctl: cancelling %s: the method that runs is ended, nothing more is started\n",
                        req.c_str());
                cancelled = true;
            }
        } else if (interrupts == 1 && !told_interrupt && !cancelled) {
            fprintf(stderr, "\nzrctl: %s goes on on node %s; Ctrl-C again cancels it\n", req.c_str(), node.c_str());
            told_interrupt = true;
        }
    }
    if (state == zr::RequestState::Cancelled)
        complain(kExitRefused, req + " was cancelled");
    return state;
}

std::string failed_methods_said(zr::Store &s, const std::string &group, const std::string &node)
{
    std::string out;
    s.read([&] {
        out.clear();
        std::vector<std::string> rs;
        if (int rc = s.group_resources(group, rs); rc != 0)
            return rc;
        for (const auto &r : rs) {
            int st = 0;
            if (int rc = zr::rgm_state(s, zr::Kind::Resource, r, node, st); rc != 0)
                return rc;
            if (st != ZRHA_RSTATE_START_FAILED && st != ZRHA_RSTATE_STOP_FAILED && st != ZRHA_RSTATE_MONITOR_FAILED)
                continue;
            std::string v;
            bool have = false;
            if (int rc = s.value(zr::Kind::Resource, r, zr::Scope::System, "Last_method_log", node, v, have);
                rc != 0 || !have)
                return rc;
            size_t nl = v.find('\n');
            std::string method = v.substr(0, nl);
            std::string lines = nl == std::string::npos ? "" : v.substr(nl + 1);
            out += method + " of resource " + r + " on node " + node + (lines.empty() ? " logged nothing\n" : " logged last:\n");
            size_t pos = 0;
            while (pos < lines.size()) {
                size_t e = lines.find('\n', pos);
                out += "    " + lines.substr(pos, e == std::string::npos ? std::string::npos : e - pos) + "\n";
                pos = e == std::string::npos ? lines.size() : e + 1;
            }
        }
        return 0;
    });
    return out;
}

} // namespace zrctl
