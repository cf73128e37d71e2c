// zrgmd_reconcile.h - the store agrees with what runs: the tags that pmfd
// holds for resources the store says are offline on this node are ended.
#ifndef ZRGMD_RECONCILE_H
#define ZRGMD_RECONCILE_H

#include <functional>
#include <string>
#include <vector>

#include "zr_store.h"

namespace rgm {

// A tag of pmfd as the data services name theirs: "GROUP,RESOURCE,REST".
struct ResourceTag {
    std::string tag, group, resource;
};

// The tags of the list that name a group and a resource; others (zrgmd's
// own, a test's) are left out.
std::vector<ResourceTag> resource_tags(const std::vector<std::string> &tags);

// Asks pmfd for its tags (bounded by timeout_ms); false when it cannot
// be asked (pmfd down: nothing to reconcile).
bool pmfd_tags(std::vector<std::string> &tags, int timeout_ms);

// The tags of tags whose resource (of that group) the store says is
// OFFLINE on node, in a group that is neither pending nor held by a
// request (busy). Read in one transaction.
int offline_tags(zr::Store &s, const std::string &node, const std::vector<ResourceTag> &tags,
                 const std::function<bool(const std::string &group)> &busy, std::vector<ResourceTag> &out);

// Ends (SIGKILL, waiting up to wait_s) one tag; logs the correction at
// warning. False when pmfd did not end it.
bool end_tag(const ResourceTag &t, const std::string &node, int wait_s);

} // namespace rgm

#endif // ZRGMD_RECONCILE_H
