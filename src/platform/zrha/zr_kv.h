// zr_kv.h - the narrow key-value interface under the replicated cluster
// store (zr_store_kv.h): ranges at a revision, transactions guarded by
// comparisons, leases, watches. Revisions count every change of the whole
// key space and only grow; a key's mod_rev is the revision of its last
// change, its create_rev that of its creation.
//
// Implementations: the etcd v3 JSON gateway (libzrha_etcd.so, loaded by
// open_etcd_kv only when the settings name etcd, so that users of the SQLite
// store never load its HTTP client).
//
// Every call returns 0 or a ZRHA_ERR_* code: ZRHA_ERR_CLUSTER when the store
// cannot be reached or refuses to serve (no leader), ZRHA_ERR_INTERNAL when
// it refuses the call; last_error() says why in one line.
#ifndef ZR_KV_H
#define ZR_KV_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zr {

struct StoreConfig;

struct KvItem {
    std::string key;
    std::string value;
    int64_t create_rev = 0;
    int64_t mod_rev = 0;
    int64_t lease = 0; // 0: none
};

struct KvCompare {
    enum class Test {
        ModEqual, // the key's mod_rev is rev
        Absent,   // the key does not exist
        ModBelow, // every key of [key, range_end) has a mod_rev below rev
        LeaseEqual, // the key exists, attached to the lease rev
    };
    Test test = Test::ModEqual;
    std::string key;
    std::string range_end; // ModBelow only
    int64_t rev = 0; // LeaseEqual: the lease
};

struct KvOp {
    enum class Type { Put, Delete };
    Type type = Type::Put;
    std::string key;
    std::string value;
    int64_t lease = 0;     // a put attached to a lease
    std::string range_end; // a delete of every key of [key, range_end)
};

// One change seen by a watch.
struct KvEvent {
    bool deleted = false;
    KvItem item; // a deleted key carries only key and mod_rev
};

// The most comparisons, and the most operations, one transaction may hold
// (etcd's default --max-txn-ops).
constexpr size_t kKvMaxTxnOps = 128;

class Kv {
public:
    virtual ~Kv() = default;

    // Every key of [key, range_end) (range_end "": key alone) as it was at
    // revision rev (0: now), by key; rev_out the revision read.
    virtual int range(const std::string &key, const std::string &range_end, int64_t rev, std::vector<KvItem> &out,
                      int64_t &rev_out) = 0;
    // As range at the current revision, but when nothing of [key,
    // range_end) changed after since_rev (0: always read), may answer
    // unchanged (and no items) instead.
    virtual int range_since(const std::string &key, const std::string &range_end, int64_t since_rev, bool &unchanged,
                            std::vector<KvItem> &out, int64_t &rev_out)
    {
        (void)since_rev;
        unchanged = false;
        return range(key, range_end, 0, out, rev_out);
    }
    // Applies every op when every comparison holds (succeeded), else none;
    // rev_out the store's revision after it.
    virtual int txn(const std::vector<KvCompare> &cmp, const std::vector<KvOp> &ops, bool &succeeded,
                    int64_t &rev_out) = 0;
    virtual int lease_grant(int ttl_seconds, int64_t &id) = 0;
    // ttl_left 0: the lease has expired (its keys are gone).
    virtual int lease_keepalive(int64_t id, int64_t &ttl_left) = 0;
    virtual int lease_revoke(int64_t id) = 0;

    // Calls fn with every change of [key, range_end) after revision
    // from_rev, on one stream that stays open, until fn answers false (then
    // 0). fn also hears an empty batch (rev 0) every timeout_ms, so that an
    // idle watch can be ended; a client may also end the stream at such a
    // moment (0) to watch from a better place, and the caller then watches
    // again from where it was. ZRHA_ERR_CLUSTER when the member stops
    // serving the stream, ZRHA_ERR_STATE when from_rev was compacted away
    // (the caller reads everything again). fn may run on a thread of the
    // client's own, while the caller waits, and on the caller's; it must not
    // call the store.
    virtual int watch(const std::string &key, const std::string &range_end, int64_t from_rev, int timeout_ms,
                      const std::function<bool(const std::vector<KvEvent> &, int64_t rev)> &fn) = 0;

    // Where the store is, for messages.
    virtual std::string where() const = 0;
    // The member the next call or watch asks first.
    virtual std::string at() const { return where(); }
    const std::string &last_error() const { return last_error_; }

protected:
    std::string last_error_;
};

// Loads libzrha_etcd.so (next to libzrha) and connects to the endpoints of
// cfg; why tells in one line what failed.
int open_etcd_kv(const StoreConfig &cfg, std::unique_ptr<Kv> &out, std::string &why);

// Connects to the store through the node's zrgmd (zr_kv_wire.h); when it
// cannot (no zrgmd runs there), ZRHA_ERR_NORGM. Calls fall back to etcd
// itself when zrgmd goes away.
int open_node_kv(const StoreConfig &cfg, const std::string &node, std::unique_ptr<Kv> &out);

// The name of the function libzrha_etcd.so exports:
//   int zr_kv_etcd_open(const zr::StoreConfig *cfg, zr::Kv **out, std::string *why)
constexpr const char *kEtcdOpenSymbol = "zr_kv_etcd_open";
constexpr const char *kEtcdModule = "libzrha_etcd.so";

} // namespace zr

#endif // ZR_KV_H
