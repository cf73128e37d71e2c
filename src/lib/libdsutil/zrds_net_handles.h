// zrds_net_handles.h - scope owners of HA API handles for the network and
// node operations: each closes its handle once, on reset or at scope end.
#ifndef ZRDS_NET_HANDLES_H
#define ZRDS_NET_HANDLES_H

#include "zrha.h"

namespace zrds_net {

template <typename H, int (*Close)(H)> class Handle {
public:
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }
    H *place() { return &h_; }
    H get() const { return h_; }
    void reset()
    {
        if (h_ != nullptr)
            Close(h_);
        h_ = nullptr;
    }

private:
    H h_ = nullptr;
};

using ResourceHandle = Handle<zrha_resource_t, zrha_resource_close>;
using GroupHandle = Handle<zrha_resourcegroup_t, zrha_resourcegroup_close>;
using TypeHandle = Handle<zrha_resourcetype_t, zrha_resourcetype_close>;
using ClusterHandle = Handle<zrha_cluster_t, zrha_cluster_close>;

} // namespace zrds_net

#endif // ZRDS_NET_HANDLES_H
