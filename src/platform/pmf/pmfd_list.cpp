// The monitor's answer to a List request: every tag with the process at
// the top of its current run, when that run began, and its restarts.
#include "pmfd_monitor.h"

#include <time.h>
#include <unistd.h>

#include "pmf_client.h"

namespace pmf {

namespace {

const char *state_word(int state)
{
    switch (state) {
    case 0:
        return "running";
    case 1:
        return "action";
    case 2:
        return "waiting";
    default:
        return "stopping";
    }
}

} // namespace

Reply Monitor::list_tags()
{
    std::vector<ProcInfo> procs = proc_snapshot();
    int64_t mono = host_->now_ms();
    int64_t wall = static_cast<int64_t>(time(nullptr));
    std::vector<TagInfo> out;
    for (auto &[id, tag] : tags_) {
        TagInfo t;
        t.tag = tag.name;
        t.state = state_word(static_cast<int>(tag.state));
        t.restarts = tag.window.count(mono);
        auto r = tag.current >= 0 ? runs_.find(tag.current) : runs_.end();
        if (r != runs_.end()) {
            t.started = wall - (mono - r->second->began_ms) / 1000;
            // The server is the process nearest the top of the tree (a
            // start script's daemon, once the script is gone); the oldest
            // of those, by pid order, when there are several.
            int best = -1;
            for (const auto &[pid, depth] : descendants(procs, r->second->keeper, getpid()))
                if (best < 0 || depth < best) {
                    best = depth;
                    t.pid = pid;
                }
        }
        out.push_back(t);
    }
    return Reply{kExitOk, encode_list(out)};
}

} // namespace pmf
