// zr_store_sqlite.h - the cluster store in one SQLite database (WAL, a busy
// time-out, one transaction per change), shared by every process of every
// node that sees the file. The embedded default backend.
#ifndef ZR_STORE_SQLITE_H
#define ZR_STORE_SQLITE_H

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "zr_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zr {

class SqliteStore final : public Store {
public:
    ~SqliteStore() override;

    // Opens the store file. With create, makes the file (and its folder)
    // and the schema; without, a missing file answers ZRHA_ERR_CLUSTER. On
    // a failure, why (when given) tells what went wrong.
    static int open(const std::string &path, bool create, std::unique_ptr<Store> &out, std::string *why = nullptr);

    int read(const std::function<int()> &fn) override;
    int write(const std::function<int()> &fn) override;
    int read_shared(const std::function<int()> &fn) override;
    void end_shared_read() override;
    uint64_t shared_read_id() const override { return shared_id_; }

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
    int generations(Kind kind, const std::string &name, int64_t &cluster, int64_t &object_gen) override;

    int value(Kind kind, const std::string &name, Scope scope, const std::string &prop, const std::string &node,
              std::string &out, bool &found) override;
    int set_value(Kind kind, const std::string &name, Scope scope, const std::string &prop, const std::string &node,
                  const std::string &value) override;
    int values(Kind kind, const std::string &name, std::vector<StoredValue> &out) override;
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

    // Presence: the pid in the rgm table and the wall-clock time of the
    // last renewal as the value "Rgm_beat" of the cluster record for the
    // node; down once that time is older than presence_ttl_ms(). Every node
    // of such a cluster reads the same clock (one machine).
    int beat(const std::string &node, int pid, int64_t now_ms) override;
    int presence(const std::string &node, int64_t now_ms, int &pid, bool &down) override;

    // SQLite's integrity check of the whole file, read from the file again.
    int integrity_check(std::string &report) override;

private:
    // The requests of a node and of a group ("" any) in a state ("" any).
    int select_requests(const std::string &node, const std::string &group, const std::string &state,
                        std::vector<Request> &out);
    SqliteStore() = default;
    int open_file(const std::string &path, bool create);
    sqlite3_stmt *stmt(const char *sql);
    // A statement that answered code (an SQLite result) failed: keeps
    // SQLite's message for last_error(); ZRHA_ERR_TIMEOUT when the store
    // was busy, else ZRHA_ERR_INTERNAL.
    int fail(int code);
    int step_done(sqlite3_stmt *st);
    int exec(const char *sql);
    // One transaction control statement (BEGIN, COMMIT, ROLLBACK).
    int control(const char *sql);
    int run_txn(const char *begin, const std::function<int()> &fn, bool keep_open = false);
    // An answer that says the file is malformed (SQLITE_CORRUPT,
    // SQLITE_NOTADB) is logged at LOG_ERR (at most every few seconds) and
    // named in last_error(); true when code is one.
    bool note_corrupt(int code, const std::string &msg);
    int64_t corrupt_logged_ms_ = -1;
    int set_rgm(const std::string &node, int pid);
    int pid_of(const std::string &node, int &pid);

    // The definitions of a type as registered (rt, resource, extension),
    // by name, with the creation number and generation of the record they
    // were read under (type_def).
    using DefsKey = std::pair<int64_t, int64_t>;
    int read_defs(const std::string &name, TypeDef &out);
    // object(), and the record's creation number when seq is given.
    int object(Kind kind, const std::string &name, Object &out, int64_t *seq);
    std::unordered_map<std::string, std::pair<DefsKey, TypeDef>> defs_;
    bool writing_ = false; // inside a write transaction

    // The header of the WAL index (the -shm file) as it stood before the
    // open shared read began: every commit writes a new one.
    using WalHeader = std::array<unsigned char, 48>;
    bool wal_header(WalHeader &out);
    int wal_mode_ = -1;         // the store is in WAL mode (1; the only mode it is made in), or not (0); -1 unknown yet
    bool shared_open_ = false;  // a shared read's transaction is open
    WalHeader shared_header_{}; // what wal_header() read before it began
    uint64_t shared_id_ = 0;    // shared_read_id()
    uint64_t shared_ids_ = 0;   // the last one given

    sqlite3 *db_ = nullptr;
    std::unordered_map<const char *, sqlite3_stmt *> stmts_;
};

} // namespace zr

#endif // ZR_STORE_SQLITE_H
