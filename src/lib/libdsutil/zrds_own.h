// zrds_own.h - scope owners of what the library opens: descriptors, files,
// the mount table and HA API handles. Each closes what it holds once, on
// reset or at scope end, and keeps errno as it was.
#ifndef ZRDS_OWN_H
#define ZRDS_OWN_H

#include <mntent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "zrha.h"

namespace zrds {

// Owns one H; None is the value that holds nothing, Close what closes it.
template <typename H, auto Close, H None = H{}> class Owned {
public:
    Owned() = default;
    explicit Owned(H h) : h_(h) {}
    ~Owned() { reset(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    // Where an open call writes the new value.
    H *place() { return &h_; }
    H get() const { return h_; }
    bool valid() const { return h_ != None; }
    H release() { return std::exchange(h_, None); }
    void reset(H h = None)
    {
        if (h_ != None) {
            int saved = errno;
            Close(h_);
            errno = saved;
        }
        h_ = h;
    }

private:
    H h_ = None;
};

using UniqueFd = Owned<int, ::close, -1>;
using File = Owned<FILE *, ::fclose>;
using MountTable = Owned<FILE *, ::endmntent>;
using ResourceHandle = Owned<zrha_resource_t, zrha_resource_close>;
using GroupHandle = Owned<zrha_resourcegroup_t, zrha_resourcegroup_close>;
using TypeHandle = Owned<zrha_resourcetype_t, zrha_resourcetype_close>;
using ClusterHandle = Owned<zrha_cluster_t, zrha_cluster_close>;

} // namespace zrds

#endif // ZRDS_OWN_H
