/*
 * Builds each path from ZR_ROOT, which is read from the environment again at every call.
 */
#include "zr_paths.h"

#include <cstdlib>

namespace zr {

std::string root()
{
    const char *env = getenv("ZR_ROOT");
    std::string r = env != nullptr ? env : "";
    // "/tmp/x/" gives "/tmp/x" and "/" gives "", so a rooted path gets no doubled slash.
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

std::string rooted(const std::string &abs) { return root() + abs; }

std::string bin_dir() { return rooted("/usr/cluster/bin"); }
std::string store_path() { return rooted("/var/cluster/zr/cluster.db"); }
std::string run_dir() { return rooted("/var/cluster/run"); }
std::string pmfd_socket() { return run_dir() + "/pmfd.sock"; }
std::string rt_dir() { return rooted("/var/cluster/rgm/rt"); }

} // namespace zr
