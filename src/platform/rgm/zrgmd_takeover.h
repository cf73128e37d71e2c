// zrgmd_takeover.h - groups of a node that is down come online elsewhere,
// and those that fail back move home when their first node comes back.
#ifndef ZRGMD_TAKEOVER_H
#define ZRGMD_TAKEOVER_H

#include <functional>
#include <map>
#include <string>

#include "zr_store.h"
#include "zrgmd_engine.h"

namespace rgm {

// Where the node's own work on a group (a takeover, a failback, an online
// after a rejoin) is carried out: as the requests are, one piece of work
// per group at a time, the group busy meanwhile, so that a request for it
// waits until that work is done.
class GroupWork {
public:
    virtual ~GroupWork() = default;
    // Whether a request or a piece of work holds the group, or waits for it.
    virtual bool busy(const std::string &group) const = 0;
    // Carries job out on an engine of its own (under the daemon's lock),
    // at once when the group is free, else once the work that holds it ended.
    virtual void run(const std::string &group, std::function<void(Engine &)> job) = 0;
};

// For every group that a node which is down (zr_rgm.h: no presence renewed
// for its presence time-out) holds, and for which `node` is the next node of its
// Nodelist that is up: records the group and its resources OFFLINE on the
// dead node (in one transaction, so that one node only takes it) and brings
// it online here, as a piece of work of that group. A group that is busy
// here is looked at again on a later call.
void take_over_down_nodes(zr::Store &s, GroupWork &work, const std::string &node);

// Failback: a group online on `node` whose Failback is TRUE moves back to
// the first node of its Nodelist when that node comes back (it was seen
// not up, and now is: restarted after a death, or rejoined after a cut):
// offline here, then an ONLINE request for that node. A node whose zrgmd
// runs with another pid than at the last look came back too (killed and
// started again between two looks). A node that was up all along takes
// nothing back, so a group that left it after failures does not move to
// and fro. The move is a piece of work of the group; when it comes to run,
// a group no longer online here stays where it is.
class Failback {
public:
    explicit Failback(std::string node) : node_(std::move(node)) {}
    // Looks at the nodes' presence, and moves what fails back to a node
    // that came back since the last look.
    void run(zr::Store &s, GroupWork &work);

private:
    std::string node_;
    struct Seen {
        bool up = false;
        int pid = 0;
    };
    std::map<std::string, Seen> seen_; // each node as the last look saw it
};

} // namespace rgm

#endif // ZRGMD_TAKEOVER_H
