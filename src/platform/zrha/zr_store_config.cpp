// The store's settings and the choice of its backend.
#include "zr_store_config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zr_kv.h"
#include "zr_paths.h"
#include "zr_store_kv.h"
#include "zr_store_sqlite.h"
#include "zr_text.h"
#include "zrha.h"

namespace zr {

namespace {

// Each set_ function checks one value and writes its field only after the check has passed, so a
// refused value leaves the earlier setting in place; set_endpoints alone builds its list as it
// goes. The reason goes into why without file or variable name, which parse_store_config or
// load_store_config puts in front.
bool set_backend(const std::string &v, StoreConfig &out, std::string &why)
{
    if (v != "sqlite" && v != "etcd") {
        why = "backend must be sqlite or etcd, not \"" + v + "\"";
        return false;
    }
    out.backend = v;
    return true;
}

bool set_endpoints(const std::string &v, StoreConfig &out, std::string &why)
{
    // The list is replaced, not extended: ZR_ETCD_ENDPOINTS takes the place of the file's
    // endpoints, and a second endpoints line that of the first.
    out.endpoints.clear();
    std::stringstream in(v);
    std::string url;
    while (std::getline(in, url, ',')) {
        url = trim(url);
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            why = "endpoint \"" + url + "\" is not an http:// or https:// URL";
            return false;
        }
        while (url.size() > 8 && url.back() == '/')
            url.pop_back();
        out.endpoints.push_back(url);
    }
    if (out.endpoints.empty()) {
        why = "endpoints names no URL";
        return false;
    }
    return true;
}

bool set_prefix(const std::string &v, StoreConfig &out, std::string &why)
{
    if (v.empty() || v[0] != '/') {
        why = "prefix must start with '/', not \"" + v + "\"";
        return false;
    }
    // KvStore joins prefix and key without a separator, so the prefix must end in '/': "/zr"
    // becomes "/zr/" and "/" stays "/". Without it the range of "/zr" would also take in
    // "/zr2/cluster".
    out.prefix = v.back() == '/' ? v : v + "/";
    return true;
}

bool set_ttl(const std::string &v, StoreConfig &out, std::string &why)
{
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // The empty string needs its own test, as strtol stops at its end just as after a whole
    // number. "5s" fails on *end. The range is checked while n is still a long, so the cast to int
    // below cannot cut it.
    if (v.empty() || *end != '\0' || errno != 0 || n < kLeaseTtlMin || n > kLeaseTtlMax) {
        why = "lease_ttl must be a whole number of seconds from " + std::to_string(kLeaseTtlMin) + " to " +
              std::to_string(kLeaseTtlMax) + ", not \"" + v + "\"";
        return false;
    }
    out.lease_ttl = static_cast<int>(n);
    return true;
}

bool set_file(const std::string &v, std::string &field, const std::string &key, std::string &why)
{
    if (v.empty() || v[0] != '/') {
        why = key + " must be an absolute path, not \"" + v + "\"";
        return false;
    }
    field = v;
    return true;
}

bool set_watchdog(const std::string &v, StoreConfig &out, std::string &why)
{
    if (v != "off" && v != "automatic" && v != "required") {
        why = "watchdog must be off, automatic or required, not \"" + v + "\"";
        return false;
    }
    out.watchdog = v;
    return true;
}

bool set_key(const std::string &key, const std::string &v, StoreConfig &out, std::string &why)
{
    if (key == "backend")
        return set_backend(v, out, why);
    if (key == "endpoints")
        return set_endpoints(v, out, why);
    if (key == "prefix")
        return set_prefix(v, out, why);
    if (key == "lease_ttl")
        return set_ttl(v, out, why);
    if (key == "ca_file")
        return set_file(v, out.ca_file, key, why);
    if (key == "cert_file")
        return set_file(v, out.cert_file, key, why);
    if (key == "key_file")
        return set_file(v, out.key_file, key, why);
    if (key == "watchdog")
        return set_watchdog(v, out, why);
    if (key == "watchdog_device")
        return set_file(v, out.watchdog_device, key, why);
    why = "unknown setting \"" + key + "\"";
    return false;
}

} // namespace

std::string store_conf_path() { return rooted("/etc/cluster/zr/store.conf"); }

bool parse_store_config(const std::string &text, const std::string &file, StoreConfig &out, std::string &why)
{
    std::stringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // A '#' ends the line wherever it stands, so no value can contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (line.empty())
            continue;
        // The first '=' splits the line, so a value may itself contain '='. When a key comes
        // twice, the later line wins.
        size_t eq = line.find('=');
        std::string reason;
        if (eq == std::string::npos)
            reason = "expected \"key = value\"";
        else if (!set_key(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), out, reason))
            ;
        else
            continue;
        // Parsing stops at the first bad line; what the lines before it set stays in out, so a
        // caller must not use out after false.
        why = file + ":" + std::to_string(n) + ": " + reason;
        return false;
    }
    return true;
}

bool load_store_config(StoreConfig &out, std::string &why)
{
    // Starting from the defaults keeps nothing of what the caller had in out, direct included: set
    // direct after this call, not before.
    out = StoreConfig();
    std::string file = store_conf_path();
    std::ifstream in(file);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        // The file must parse even where the environment would override the bad setting.
        if (!parse_store_config(text.str(), file, out, why))
            return false;
    } else if (access(file.c_str(), F_OK) == 0) {
        // A file that exists but does not open is an error, because falling back to the defaults
        // could silently pick the sqlite store on a node meant for etcd.
        why = "cannot read " + file;
        return false;
    }
    struct EnvSetting {
        const char *name;
        bool (*set)(const std::string &, StoreConfig &, std::string &);
    };
    for (const EnvSetting &e : {EnvSetting{"ZR_STORE", set_backend}, EnvSetting{"ZR_ETCD_ENDPOINTS", set_endpoints},
                                EnvSetting{"ZR_ETCD_PREFIX", set_prefix}}) {
        const char *v = getenv(e.name);
        // An empty variable counts as unset, so it cannot clear a setting of the file.
        if (v == nullptr || *v == '\0')
            continue;
        std::string reason;
        if (!e.set(v, out, reason)) {
            why = std::string(e.name) + ": " + reason;
            return false;
        }
    }
    // Settings that depend on each other are checked only now, since backend and endpoints may
    // come one from the file and the other from the environment.
    if (out.backend == "etcd" && out.endpoints.empty()) {
        why = "the etcd store needs its endpoints (endpoints in " + file + ", or ZR_ETCD_ENDPOINTS)";
        return false;
    }
    bool tls_files = !out.cert_file.empty() || !out.key_file.empty();
    if (tls_files && (out.cert_file.empty() || out.key_file.empty())) {
        why = "cert_file and key_file go together (" + file + ")";
        return false;
    }
    return true;
}

// The sqlite path opens a local file; the other builds a Kv connection first and hands its
// ownership to KvStore::open.
int open_store(const StoreConfig &cfg, bool create, std::unique_ptr<Store> &out, std::string &why)
{
    if (cfg.backend == "sqlite") {
        std::string path = store_path();
        if (create && access(path.c_str(), F_OK) == 0) {
            why = "a cluster store exists already at " + path;
            return ZRHA_ERR_INVAL;
        }
        if (int rc = SqliteStore::open(path, create, out, &why); rc != 0)
            return rc;
        // Seconds to milliseconds: the default lease_ttl of 3 gives 3000. KvStore takes the same
        // value from cfg by itself.
        out->set_presence_ttl_ms(int64_t{cfg.lease_ttl} * 1000);
        return 0;
    }
    std::unique_ptr<Kv> kv;
    char host[256] = "";
    // One byte less than the buffer, which starts zeroed, so a name that gets cut still ends in a
    // null.
    gethostname(host, sizeof host - 1);
    // The node's own service is tried first unless direct is set, and etcd itself is the fallback;
    // only when that fails too does the call fail, with the reason open_etcd_kv left in why.
    if ((cfg.direct || open_node_kv(cfg, host, kv) != 0) && open_etcd_kv(cfg, kv, why) != 0)
        return ZRHA_ERR_CLUSTER;
    return KvStore::open(std::move(kv), cfg, create, out, why);
}

int check_store(Store &s, std::string &why)
{
    std::string report;
    // The check runs inside a read transaction, so rc may also come from starting it; then report
    // can be empty and last_error holds the reason.
    int rc = s.read([&] { return s.integrity_check(report); });
    if (rc == 0)
        return 0;
    why = s.last_error().empty() ? "the cluster store " + s.path() + " fails its integrity check: " + report
                                 : s.last_error();
    return rc;
}

int open_store(bool create, std::unique_ptr<Store> &out, std::string &why)
{
    StoreConfig cfg;
    // Bad settings count as ZRHA_ERR_CLUSTER, the same answer as for a store that is missing.
    if (!load_store_config(cfg, why))
        return ZRHA_ERR_CLUSTER;
    return open_store(cfg, create, out, why);
}

} // namespace zr
