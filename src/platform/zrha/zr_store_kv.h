// zr_store_kv.h - the cluster store in a replicated key-value store (etcd),
// through the key-value interface of zr_kv.h. Keys under the prefix P:
//
//   P/cluster                          the cluster's name; its mod_rev is the
//                                      cluster generation
//   P/node/<name>                      the node's id
//   P/obj/<kind>/<name>                {"group", "type", "seq"}; its mod_rev is
//                                      the object's generation, seq its place in
//                                      the creation order (P/seq/obj the last)
//   P/def/<type>                       the type's property definitions
//   P/val/<kind>/<name>/<scope>/<prop>/<node>   one stored value (node ""
//                                      for a value not kept per node)
//   P/req/<id, 20 digits>              a control request; P/seq/req the last id
//   P/rgm/<node>                       the pid of the node's zrgmd, on its lease
//
// Name parts are written with '%' and '/' escaped (%25, %2F).
//
// Transactions are optimistic: read() and write() read the whole prefix at
// one revision, run fn against that snapshot (seeing its own writes), and a
// write sends every change at the end as one transaction that compares what
// fn read (the mod_rev or absence of each key, and for each listing that
// no key of it changed since). On a conflict fn runs again on a new
// snapshot, a bounded number of times (then ZRHA_ERR_TIMEOUT). Generations
// are revisions, which only grow, so a handle of an object that was deleted
// and made again still answers ZRHA_ERR_SEQID. Setting a value bumps no
// generation: bump() rewrites the object's key.
//
// Presence: beat() attaches P/rgm/<node> to this store's lease (granted on
// the first beat with the lease_ttl setting, kept alive by each later beat);
// the node is down once the key is gone, which etcd does when the lease
// lapses. No clocks of two machines are compared. Once a beat found the key
// in place on the lease, renew() keeps that lease alive alone: one call,
// which waits neither for a snapshot nor for the view to catch up.
#ifndef ZR_STORE_KV_H
#define ZR_STORE_KV_H

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zr_kv.h"
#include "zr_store.h"

namespace zr {

struct StoreConfig;

class KvStore final : public Store {
public:
    ~KvStore() override;

    // Opens the cluster under cfg.prefix in kv. With create, the prefix must
    // hold no cluster yet (ZRHA_ERR_INVAL); without, it must hold one
    // (ZRHA_ERR_CLUSTER). why tells what went wrong in one line.
    static int open(std::unique_ptr<Kv> kv, const StoreConfig &cfg, bool create, std::unique_ptr<Store> &out,
                    std::string &why);

    int read(const std::function<int()> &fn) override;
    int write(const std::function<int()> &fn) override;

    int cluster_name(std::string &out) override;
    int set_cluster_name(const std::string &name) override;
    int cluster_gen(int64_t &out) override;
    int bump_cluster() override;
    int nodes(std::vector<Node> &out) override;
    int node_id(const std::string &name, int &out) override;
    int add_node(const std::string &name, int id) override;

    int object(Kind kind, const std::string &name, Object &out) override;
    int objects(Kind kind, std::vector<std::string> &out) override;
    int group_resources(const std::string &group, std::vector<std::string> &out) override;
    int create_object(const Object &obj) override;
    int delete_object(Kind kind, const std::string &name) override;
    int bump(Kind kind, const std::string &name) override;

    int value(Kind kind, const std::string &name, Scope scope, const std::string &prop, const std::string &node,
              std::string &out, bool &found) override;
    int set_value(Kind kind, const std::string &name, Scope scope, const std::string &prop, const std::string &node,
                  const std::string &value) override;
    int values(Kind kind, const std::string &name, std::vector<StoredValue> &out) override;
    // One pass over the kind's keys in the snapshot.
    int all_objects(Kind kind, std::vector<Object> &out) override;
    int all_values(Kind kind, std::map<std::string, std::vector<StoredValue>> &out) override;

    int add_type(const TypeDef &def) override;
    int type_def(const std::string &name, TypeDef &out, bool with_values = true) override;

    int add_request(const Request &req, int64_t &id) override;
    int requests(const std::string &node, const std::string &state, std::vector<Request> &out) override;
    int group_requests(const std::string &group, const std::string &state, std::vector<Request> &out) override;
    int request(int64_t id, Request &out) override;
    int prune_requests(const std::vector<std::string> &states, int64_t before) override;
    int set_request_state(int64_t id, const std::string &state) override;

    int beat(const std::string &node, int pid, int64_t now_ms) override;
    int renew(const std::string &node, int pid, bool &renewed) override;
    int presence(const std::string &node, int64_t now_ms, int &pid, bool &down) override;

    int integrity_check(std::string &report) override;

    // A write of a whole new cluster into a prefix that holds none, in as
    // many transactions as it takes: P/cluster goes last, so that until
    // then no one sees a cluster; a failure on the way removes what came.
    int write_new(const std::function<int()> &fn) override;

private:
    KvStore() = default;

    // One transaction's view: the snapshot, what fn read, what it writes.
    struct Txn {
        int64_t rev = 0;
        std::shared_ptr<const std::map<std::string, KvItem>> snap_ptr;
        const std::map<std::string, KvItem> *snap_map = nullptr; // *snap_ptr
        std::map<std::string, std::optional<std::string>> writes; // nullopt: delete
        std::map<std::string, int64_t> leases;                    // puts on a lease
        std::set<std::string> read_keys;
        std::set<std::pair<std::string, std::string>> read_ranges;
    };

    int run(bool writing, const std::function<int()> &fn);
    int load(Txn &t);
    int commit(Txn &t, bool &conflict);
    std::vector<KvOp> ops_of(const Txn &t) const;

    // Within a transaction (keys relative to the prefix).
    const std::string *get(const std::string &key, const KvItem **item = nullptr);
    std::vector<std::pair<std::string, const std::string *>> scan(const std::string &sub);
    // Calls fn with every key of sub (and its value) in key order, as scan gives them.
    void each(const std::string &sub, const std::function<void(const std::string &, const std::string &)> &fn);
    void put(const std::string &key, const std::string &value, int64_t lease = 0);
    void del(const std::string &key);
    int64_t mod_rev(const std::string &key);
    int64_t create_rev(const std::string &key);
    int no_txn();

    int object_keys(Kind kind, std::vector<std::string> &names, const std::string *group);

    std::unique_ptr<Kv> kv_;
    std::string prefix_;
    int lease_ttl_ = 3;
    int64_t lease_ = 0; // the lease of this store's presence beats (0: none yet)
    // What a beat found in place on lease_ (pid 0: nothing known).
    std::string placed_node_;
    int placed_pid_ = 0;
    Txn *txn_ = nullptr;
    // The last snapshot read (keys relative to the prefix) and its revision:
    // a transport that can tell that nothing changed since spares the copy.
    std::shared_ptr<const std::map<std::string, KvItem>> cache_;
    int64_t cache_rev_ = 0;
};

// Key parts: '%' and '/' escaped.
std::string kv_escape(const std::string &s);
std::string kv_unescape(const std::string &s);
// The end of the range of every key starting with prefix.
std::string kv_prefix_end(const std::string &prefix);

} // namespace zr

#endif // ZR_STORE_KV_H
