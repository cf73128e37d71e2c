// zrgmd_refill.h - a group with several primaries that lost one with no
// spare to replace it comes online on a spare node once there is one.
#ifndef ZRGMD_REFILL_H
#define ZRGMD_REFILL_H

#include <string>

#include "zr_store.h"
#include "zrgmd_takeover.h"

namespace rgm {

// For every group with several primaries of whose Nodelist `node` is, that
// is marked for a refill (zr::rgm_refill), held on fewer than its
// Desired_primaries nodes, whose dependencies are online, and of which
// `node` is the first spare of the Nodelist (zr::rgm_spare): holds its
// place here (PENDING_ONLINE, in one transaction that checks all of that
// again) and brings it online, as a piece of work of the group. A group
// that is busy here is looked at again on a later call.
void refill_groups(zr::Store &s, GroupWork &work, const std::string &node);

// A place of a group with several primaries that this node held for a
// start it then refused: given up (OFFLINE here), and the group marked for
// a refill, which another spare carries out.
void give_up_place(zr::Store &s, const std::string &group, const std::string &node);

} // namespace rgm

#endif // ZRGMD_REFILL_H
