// zr_api.h - what libzrha's C calls share: the handle, the process's
// connection to the store, the local node.
#ifndef ZR_API_H
#define ZR_API_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zr_store.h"
#include "zrha.h"

// A handle: the object it was opened on, the generations it was opened
// with, and every value read through it (released by the close).
struct zrha_handle {
    zr::Kind kind = zr::Kind::Cluster;
    std::string name;
    std::string group;      // a resource's group
    zr::TypeDef type;       // a resource's type definitions, or the type's own
    int64_t gen = 0;        // the object's generation when opened
    int64_t cluster_gen = 0; // the cluster configuration's generation when opened
    uint64_t checked_in = 0; // the shared read in which the generations were last found unchanged
    std::vector<char *> strings;
    std::vector<zrha_str_array_t *> arrays;
    std::vector<zrha_extprop_value_t *> extprops;
};

namespace zr {

// Serializes the process's use of its store connection.
std::mutex &api_mutex();

// The process's connection to the store of the current root (ZR_ROOT),
// opened on first use and again when the root changed or after a fork.
// Call with api_mutex() held.
int api_store(Store *&out);

// While one of these lives (in any thread), the process's gets and handle
// opens are shared reads of the store (Store::read_shared): each sees what
// was committed before it, as a read of its own would, and they go on in
// one read transaction for as long as nothing new is committed. Its end
// ends that transaction. For a burst of reads, such as a property table's.
class SharedReads {
public:
    SharedReads();
    ~SharedReads();
    SharedReads(const SharedReads &) = delete;
    SharedReads &operator=(const SharedReads &) = delete;
};

// A read of the HA API's calls: shared while a SharedReads lives, else a
// transaction of its own. Call with api_mutex() held.
int api_read(Store &s, const std::function<int()> &fn);

// The local node's name: this machine's host name.
int local_node(std::string &out);

// The frame of the calls about this node: fn(store, local node) with
// api_mutex() held. No node name or no store is the answer without fn;
// running out of memory anywhere is ZRHA_ERR_NOMEM.
int on_local_node(const std::function<int(Store &, const std::string &)> &fn);

// The resource exists and, where a group is named, the group exists and
// holds it.
int check_resource(Store &s, const char *rname, const char *rgname);

// Checks that the handle's object and the cluster configuration are as
// they were at open: ZRHA_ERR_SEQID when not (in a transaction).
int check_generations(Store &s, const zrha_handle &h);

// Releases a handle and everything read through it.
void free_handle(zrha_handle *h);

} // namespace zr

#endif // ZR_API_H
