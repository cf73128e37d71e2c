// zr_store_config.h - which backend holds the cluster store, and how to
// reach it.
//
// Settings come from $ZR_ROOT/etc/cluster/zr/store.conf (lines "key =
// value", '#' starts a comment; a missing file means the defaults), and the
// environment wins over the file:
//   backend    sqlite (default: the file $ZR_ROOT/var/cluster/zr/cluster.db)
//              or etcd                                   env ZR_STORE
//   endpoints  comma-separated http:// or https:// URLs   env ZR_ETCD_ENDPOINTS
//   prefix     the key prefix of the cluster (default /zrcluster/)
//                                                         env ZR_ETCD_PREFIX
//   lease_ttl  seconds a node's presence lasts without renewal (default 3,
//              at least 2); on either backend
//   ca_file, cert_file, key_file: PEM files for TLS with client
//              certificates (the CA that signed the members' certificates,
//              this client's certificate and its key)
//   watchdog   off (default), automatic or required: zrgmd's watchdog
//              (zrgmd_watchdog.h)
//   watchdog_device  its device (default /dev/watchdog), under $ZR_ROOT
#ifndef ZR_STORE_CONFIG_H
#define ZR_STORE_CONFIG_H

#include <memory>
#include <string>
#include <vector>

#include "zr_store.h"

namespace zr {

struct StoreConfig {
    std::string backend = "sqlite";
    std::vector<std::string> endpoints;
    std::string prefix = "/zrcluster/"; // always ends in '/'
    int lease_ttl = 3;                  // seconds
    std::string ca_file, cert_file, key_file;
    std::string watchdog = "off";                   // off, automatic, required
    std::string watchdog_device = "/dev/watchdog"; // under $ZR_ROOT
    // Not a setting: reach etcd itself even where the node's zrgmd serves
    // the store (zrgmd itself, and what must not depend on it).
    bool direct = false;
};

constexpr int kLeaseTtlMin = 2;
constexpr int kLeaseTtlMax = 3600;

// $ZR_ROOT/etc/cluster/zr/store.conf
std::string store_conf_path();

// Parses the text of a settings file into out (over its defaults); false
// with a one-line reason ("FILE:LINE: ...") in why.
bool parse_store_config(const std::string &text, const std::string &file, StoreConfig &out, std::string &why);
// The file (when there is one), then the environment.
bool load_store_config(StoreConfig &out, std::string &why);

// Opens the store the settings name. With create, makes a new, empty one
// (ZRHA_ERR_INVAL when one exists); without, a missing store answers
// ZRHA_ERR_CLUSTER. Every failure comes with a one-line reason in why.
int open_store(bool create, std::unique_ptr<Store> &out, std::string &why);
int open_store(const StoreConfig &cfg, bool create, std::unique_ptr<Store> &out, std::string &why);
// The store's integrity check, as a daemon or node start runs it before
// anything: 0, or why says what is wrong ("the cluster store PATH is
// malformed: ..."; logged at LOG_ERR by the store itself).
int check_store(Store &s, std::string &why);
// The same, for callers that need no reason (tests, benchmarks).
inline int open_store(bool create, std::unique_ptr<Store> &out)
{
    std::string why;
    return open_store(create, out, why);
}

} // namespace zr

#endif // ZR_STORE_CONFIG_H
