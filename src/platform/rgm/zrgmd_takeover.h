// zrgmd_takeover.h - groups of a node that is down come online elsewhere.
#ifndef ZRGMD_TAKEOVER_H
#define ZRGMD_TAKEOVER_H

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

} // namespace rgm

#endif // ZRGMD_TAKEOVER_H
