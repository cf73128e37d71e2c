// zrgmd_takeover.h - groups of a node that is down come online elsewhere,
// and those that fail back move home when their first node comes back.
#ifndef ZRGMD_TAKEOVER_H
#define ZRGMD_TAKEOVER_H

#include <map>
#include <string>

#include "zr_store.h"
#include "zrgmd_engine.h"

namespace rgm {

// For every group that a node which is down (zr_rgm.h: no presence renewed
// for its presence time-out) holds, and for which `node` is the next node of its
// Nodelist that is up: records the group and its resources OFFLINE on the
// dead node (in one transaction, so that one node only takes it) and brings
// it online here.
void take_over_down_nodes(zr::Store &s, Engine &engine, const std::string &node);

// Failback: a group online on `node` whose Failback is TRUE moves back to
// the first node of its Nodelist when that node comes back (it was seen
// not up, and now is: restarted after a death, or rejoined after a cut):
// offline here, then an ONLINE request for that node. A node whose zrgmd
// runs with another pid than at the last look came back too (killed and
// started again between two looks). A node that was up all along takes
// nothing back, so a group that left it after failures does not move to
// and fro.
class Failback {
public:
    explicit Failback(std::string node) : node_(std::move(node)) {}
    // Looks at the nodes' presence, and moves what fails back to a node
    // that came back since the last look.
    void run(zr::Store &s, Engine &engine);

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
