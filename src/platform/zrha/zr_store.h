// zr_store.h - the cluster store: what a cluster keeps, whichever backend
// holds it.
//
// What it holds:
//   - the cluster: its name and its nodes (name and id);
//   - resource types, with their own properties (`rt` lines of a
//     registration) and the definitions of the system and extension
//     properties their resources carry;
//   - resource groups and resources, with typed property values and, for
//     per-node properties (Status, Status_msg, Resource_state, RG_state),
//     one value per node;
//   - control requests for the nodes' resource group managers.
//
// Generations: the cluster configuration (nodes, types, the set of groups
// and resources) has one, every object has its own. A change of an object's
// configuration bumps its generation; creating or deleting a resource bumps
// its group's. Per-node state values (status, states) are not configuration
// and bump nothing. A handle remembers the generations it was opened with;
// a read through it after either changed answers ZRHA_ERR_SEQID.
//
// Every function returns a ZRHA_ERR_* code (0 success). Functions marked
// "in a transaction" must run inside read() or write().
#ifndef ZR_STORE_H
#define ZR_STORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zr_props.h"

namespace zr {

enum class Kind : int { Cluster = 0, Type = 1, Group = 2, Resource = 3 };

// Scope of a stored value.
enum class Scope : int { System = 0, Extension = 1 };

struct Node {
    std::string name;
    int id = 0;
};

struct Object {
    Kind kind = Kind::Cluster;
    std::string name;
    int64_t gen = 0;    // the object's generation
    std::string group;  // a resource's group
    std::string type;   // a resource's type
};

struct StoredValue {
    Scope scope = Scope::System;
    std::string prop;
    std::string node; // "" for a value that is not per node
    std::string value; // stored form (zr_props.h)
};

// A request for a node's resource group manager (zrha_control).
struct Request {
    int64_t id = 0;
    std::string node;     // the node that asked
    std::string tag;      // "RESTART" or "GIVEOVER"
    std::string group;
    std::string resource;
    int64_t at = 0;       // seconds since the epoch
    std::string state;    // "new", "norgm" (none ran to take it), "taken", "done", "refused"
};

// The cluster store as libzrha, zrctl and zrgmd use it. Two backends
// implement it: one SQLite file (SqliteStore, zr_store_sqlite.h), shared by
// the nodes that see the file, and a replicated key-value store (KvStore,
// zr_store_kv.h) reached over the network. open_store() (zr_store_config.h)
// opens the one the settings name.
class Store {
public:
    virtual ~Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Where the store is, for messages: a file, or endpoints and prefix.
    const std::string &path() const { return path_; }

    // Runs fn in one transaction (write: for writing), committing when fn
    // answers 0 and rolling back otherwise. A busy store is retried until
    // the busy time-out; then ZRHA_ERR_TIMEOUT. A store that cannot be
    // reached answers ZRHA_ERR_CLUSTER, with the reason in last_error().
    virtual int read(const std::function<int()> &fn) = 0;
    virtual int write(const std::function<int()> &fn) = 0;
    // A read like read(), which may go on in the read transaction of the
    // shared read before it when nothing was committed to the store since
    // that one began: it sees what a read of its own would see, for fewer
    // locks. The transaction stays open after fn until end_shared_read(),
    // any other read or write, or a shared read that finds a change.
    virtual int read_shared(const std::function<int()> &fn) { return read(fn); }
    virtual void end_shared_read() {}
    // Which shared read's transaction is open (a number of its own, never
    // used again), or 0 when none is: what was read in it still holds.
    virtual uint64_t shared_read_id() const { return 0; }
    // A write that fills a new, empty store (zrctl store import), however
    // many changes it holds; nothing of it is seen unless all of it is.
    virtual int write_new(const std::function<int()> &fn) { return write(fn); }

    // --- the cluster (in a transaction) ---
    virtual int cluster_name(std::string &out) = 0;
    virtual int set_cluster_name(const std::string &name) = 0;
    virtual int cluster_gen(int64_t &out) = 0;
    virtual int bump_cluster() = 0;
    virtual int nodes(std::vector<Node> &out) = 0;              // by id
    virtual int node_id(const std::string &name, int &out) = 0; // ZRHA_ERR_MEMBER when unknown
    virtual int add_node(const std::string &name, int id) = 0;  // ZRHA_ERR_INVAL when taken

    // --- objects (in a transaction) ---
    // ZRHA_ERR_RT / ZRHA_ERR_RG / ZRHA_ERR_RSRC when there is none.
    virtual int object(Kind kind, const std::string &name, Object &out) = 0;
    virtual int objects(Kind kind, std::vector<std::string> &out) = 0; // creation order
    virtual int group_resources(const std::string &group, std::vector<std::string> &out) = 0;
    // Creates an object (a resource with its group and type); bumps the
    // cluster generation (and the group's for a resource).
    virtual int create_object(const Object &obj) = 0;
    // Deletes an object and every value it has; bumps as create does.
    virtual int delete_object(Kind kind, const std::string &name) = 0;
    virtual int bump(Kind kind, const std::string &name) = 0;
    // The cluster's generation and an object's (what a handle checks at
    // each read), at once where the store can; object() answers as above.
    virtual int generations(Kind kind, const std::string &name, int64_t &cluster, int64_t &object_gen)
    {
        if (int rc = cluster_gen(cluster); rc != 0)
            return rc;
        Object obj;
        if (int rc = object(kind, name, obj); rc != 0)
            return rc;
        object_gen = obj.gen;
        return 0;
    }

    // --- values (in a transaction) ---
    // found tells whether a value is stored (else out is untouched).
    virtual int value(Kind kind, const std::string &name, Scope scope, const std::string &prop,
                      const std::string &node, std::string &out, bool &found) = 0;
    virtual int set_value(Kind kind, const std::string &name, Scope scope, const std::string &prop,
                          const std::string &node, const std::string &value) = 0;
    virtual int values(Kind kind, const std::string &name, std::vector<StoredValue> &out) = 0;
    // Every object of a kind (creation order), and the values of every
    // object of a kind by object name (each as values() gives it): what a
    // view of the whole cluster reads, at once where the store can. Defined
    // here, as every other method of the class is inline or pure: the class
    // has no key function, so its type information is in each program that
    // uses it, not only in the library (which does not export it).
    virtual int all_objects(Kind kind, std::vector<Object> &out)
    {
        out.clear();
        std::vector<std::string> names;
        if (int rc = objects(kind, names); rc != 0)
            return rc;
        for (const auto &n : names) {
            Object o;
            if (int rc = object(kind, n, o); rc != 0)
                return rc;
            out.push_back(std::move(o));
        }
        return 0;
    }
    virtual int all_values(Kind kind, std::map<std::string, std::vector<StoredValue>> &out)
    {
        out.clear();
        std::vector<std::string> names;
        if (int rc = objects(kind, names); rc != 0)
            return rc;
        for (const auto &n : names)
            if (int rc = values(kind, n, out[n]); rc != 0)
                return rc;
        return 0;
    }

    // --- types (in a transaction) ---
    virtual int add_type(const TypeDef &def) = 0; // ZRHA_ERR_INVAL when registered already
    // ZRHA_ERR_RT when none; with_values also reads the values of the rt properties.
    virtual int type_def(const std::string &name, TypeDef &out, bool with_values = true) = 0;

    // --- requests and resource group managers (in a transaction) ---
    virtual int add_request(const Request &req, int64_t &id) = 0;
    virtual int requests(const std::string &node, const std::string &state, std::vector<Request> &out) = 0;
    // The requests of one group in a state ("" any), oldest first: a read
    // of that group's alone (kept by group), whatever the other groups ask.
    virtual int group_requests(const std::string &group, const std::string &state, std::vector<Request> &out) = 0;
    virtual int request(int64_t id, Request &out) = 0; // out.id 0 when there is none
    // Drops the requests in one of the given states made before `before`
    // (seconds since the epoch), so the table holds only recent history.
    virtual int prune_requests(const std::vector<std::string> &states, int64_t before) = 0;
    virtual int set_request_state(int64_t id, const std::string &state) = 0;

    // Presence of a node's resource group manager (zr_rgm.h). beat renews
    // it (pid 0: zrgmd ends; it takes no more requests, the node goes down
    // once its presence lapses); now_ms is the wall clock of the renewal.
    virtual int beat(const std::string &node, int pid, int64_t now_ms) = 0;
    // Outside a transaction: renews the presence that this store's last
    // beat of node with pid left in place, without reading the store, where
    // the backend can (renewed true); renewed false: nothing was done and a
    // beat in a transaction is due.
    virtual int renew(const std::string &node, int pid, bool &renewed)
    {
        (void)node;
        (void)pid;
        renewed = false;
        return 0;
    }
    // The pid the node's zrgmd announced (0: none or ended), and whether
    // the node is down at now_ms: its presence lapsed or it never had one.
    virtual int presence(const std::string &node, int64_t now_ms, int &pid, bool &down) = 0;
    int rgm_pid(const std::string &node, int &pid)
    {
        bool down = true;
        return presence(node, 0, pid, down);
    }

    // How long a presence lasts without renewal, in milliseconds.
    int64_t presence_ttl_ms() const { return presence_ttl_ms_; }
    void set_presence_ttl_ms(int64_t ms) { presence_ttl_ms_ = ms; }

    // A check of the whole store: 0 with "ok" in report.
    virtual int integrity_check(std::string &report) = 0;

    // The text of the last failure of the store (for messages).
    const std::string &last_error() const { return last_error_; }

protected:
    Store() = default;
    std::string path_;
    std::string last_error_;
    int64_t presence_ttl_ms_ = 3000;
};

// The busy time-out of the store, in milliseconds.
constexpr int kBusyTimeoutMs = 10000;

} // namespace zr

#endif // ZR_STORE_H
