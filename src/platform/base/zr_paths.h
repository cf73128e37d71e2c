// zr_paths.h - every path of the platform, made in one place from the root
// prefix ZR_ROOT (empty or unset: the real "/").
#ifndef ZR_PATHS_H
#define ZR_PATHS_H

#include <string>

namespace zr {

// The root prefix, without a trailing '/': "" for the real root.
std::string root();

// root() followed by an absolute path.
std::string rooted(const std::string &abs);

std::string bin_dir();        // /usr/cluster/bin: pmfadm, hatimerun, pmfd, zrgmd, zrctl
std::string store_path();     // /var/cluster/zr/cluster.db: the cluster store
std::string run_dir();        // /var/cluster/run: sockets and pid files of the daemons
std::string pmfd_socket();    // run_dir()/pmfd.sock
std::string rt_dir();         // /var/cluster/rgm/rt: per-type debug level files

} // namespace zr

#endif // ZR_PATHS_H
