// zr_store.h - the cluster store: one SQLite database per cluster (WAL, a
// busy time-out, one transaction per change), shared by every process of
// every node that sees the file.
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
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zr_props.h"

struct sqlite3;
struct sqlite3_stmt;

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

class Store {
public:
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens the store file. With create, makes the file (and its folder)
    // and the schema; without, a missing file answers ZRHA_ERR_CLUSTER.
    static int open(const std::string &path, bool create, std::unique_ptr<Store> &out);
    const std::string &path() const { return path_; }

    // Runs fn in one transaction (write: taken at once for writing),
    // committing when fn answers 0 and rolling back otherwise. A busy store
    // is retried until the busy time-out; then ZRHA_ERR_TIMEOUT.
    int read(const std::function<int()> &fn);
    int write(const std::function<int()> &fn);

    // --- the cluster (in a transaction) ---
    int cluster_name(std::string &out);
    int set_cluster_name(const std::string &name);
    int cluster_gen(int64_t &out);
    int bump_cluster();
    int nodes(std::vector<Node> &out);              // by id
    int node_id(const std::string &name, int &out); // ZRHA_ERR_MEMBER when unknown
    int add_node(const std::string &name, int id);  // ZRHA_ERR_INVAL when taken

    // --- objects (in a transaction) ---
    // ZRHA_ERR_RT / ZRHA_ERR_RG / ZRHA_ERR_RSRC when there is none.
    int object(Kind kind, const std::string &name, Object &out);
    int objects(Kind kind, std::vector<std::string> &out); // creation order
    int group_resources(const std::string &group, std::vector<std::string> &out);
    // Creates an object (a resource with its group and type); bumps the
    // cluster generation (and the group's for a resource).
    int create_object(const Object &obj);
    // Deletes an object and every value it has; bumps as create does.
    int delete_object(Kind kind, const std::string &name);
    int bump(Kind kind, const std::string &name);

    // --- values (in a transaction) ---
    // found tells whether a value is stored (else out is untouched).
    int value(Kind kind, const std::string &name, Scope scope, const std::string &prop,
              const std::string &node, std::string &out, bool &found);
    int set_value(Kind kind, const std::string &name, Scope scope, const std::string &prop,
                  const std::string &node, const std::string &value);
    int values(Kind kind, const std::string &name, std::vector<StoredValue> &out);

    // --- types (in a transaction) ---
    int add_type(const TypeDef &def); // ZRHA_ERR_INVAL when registered already
    // ZRHA_ERR_RT when none; with_values also reads the values of the rt properties.
    int type_def(const std::string &name, TypeDef &out, bool with_values = true);

    // --- requests and resource group managers (in a transaction) ---
    int add_request(const Request &req, int64_t &id);
    int requests(const std::string &node, const std::string &state, std::vector<Request> &out);
    int request(int64_t id, Request &out); // out.id 0 when there is none
    // Drops the requests in one of the given states made before `before`
    // (seconds since the epoch), so the table holds only recent history.
    int prune_requests(const std::vector<std::string> &states, int64_t before);
    int set_request_state(int64_t id, const std::string &state);
    // A resource group manager announces itself for a node (pid 0: gone).
    int set_rgm(const std::string &node, int pid);
    int rgm_pid(const std::string &node, int &pid); // 0 when none announced

    // SQLite's integrity check of the whole file: 0 with "ok" in report.
    int integrity_check(std::string &report);

    // The text of the last failure of the database (for messages).
    const std::string &last_error() const { return last_error_; }

private:
    Store() = default;
    sqlite3_stmt *stmt(const char *sql);
    int fail(int code);
    int step_done(sqlite3_stmt *st);
    int exec(const char *sql);
    int run_txn(const char *begin, const std::function<int()> &fn);

    sqlite3 *db_ = nullptr;
    std::string path_;
    std::string last_error_;
    std::unordered_map<const char *, sqlite3_stmt *> stmts_;
};

// The busy time-out of the store, in milliseconds.
constexpr int kBusyTimeoutMs = 10000;

} // namespace zr

#endif // ZR_STORE_H
