// libzrha: opens, closes, status, control requests, node name, error texts.
#include "zr_api.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zr_paths.h"
#include "zr_rgm.h"
#include "zr_store_config.h"

namespace zr {

namespace {

// The process's single store connection, replaced as a whole by api_store when the environment or
// the process has changed.
struct Connection {
    std::unique_ptr<Store> store;
    // Not just a path: the full identity string from store_identity, compared on each api_store
    // call.
    std::string path;
    unsigned forks = 0; // fork_count when it was opened
};

// Counted up in the child of every fork (pthread_atfork), so that a child
// tells its parent's connection from its own without asking the kernel
// for its pid on every call.
std::atomic<unsigned> fork_count{0};

// This and the two variables below are plain data guarded by api_mutex.
Connection conn;
int shared_reads = 0; // SharedReads alive
// Connections inherited through a fork: a child must not use nor close
// them (SQLite's locks belong to the parent), so they stay reachable here.
std::vector<Store *> inherited;

// Reads what the handle remembers of its object (in a transaction).
int fill_handle(Store &s, zrha_handle &h, Kind kind, const char *name, const char *group)
{
    // Read for every kind, because check_generations compares the cluster generation whatever the
    // handle refers to.
    if (int rc = s.cluster_gen(h.cluster_gen); rc != 0)
        return rc;
    if (kind == Kind::Cluster)
        return 0;
    Object obj;
    if (int rc = s.object(kind, name, obj); rc != 0)
        return rc;
    // The group itself is not looked up here, so a group that does not exist also gives
    // ZRHA_ERR_RSRC; check_resource reports the group's own error first. A null group accepts the
    // resource wherever it is.
    if (kind == Kind::Resource && group != nullptr && obj.group != group)
        return ZRHA_ERR_RSRC;
    h.name = name;
    h.gen = obj.gen;
    h.group = obj.group;
    if (kind == Kind::Resource)
        return s.type_def(obj.type, h.type, false);
    if (kind == Kind::Type)
        return s.type_def(name, h.type, false);
    return 0;
}

int open_handle(zr::Kind kind, const char *name, const char *group, zrha_handle **out)
{
    if (out == nullptr)
        return ZRHA_ERR_INVAL;
    *out = nullptr;
    // Only the cluster has no name; its open passes null.
    if (kind != Kind::Cluster && (name == nullptr || *name == '\0'))
        return ZRHA_ERR_INVAL;
    std::lock_guard<std::mutex> lock(api_mutex());
    Store *s = nullptr;
    if (int rc = api_store(s); rc != 0)
        return rc;
    auto *h = new (std::nothrow) zrha_handle();
    if (h == nullptr)
        return ZRHA_ERR_NOMEM;
    h->kind = kind;
    // One api_read covers all of fill_handle, so the generations and the type definition belong
    // together. Running out of memory is caught inside the callback and leaves it as an ordinary
    // error code, not as an exception passing through the store.
    int rc = api_read(*s, [&] {
        try {
            return fill_handle(*s, *h, kind, name, group);
        } catch (const std::bad_alloc &) {
            return ZRHA_ERR_NOMEM;
        }
    });
    if (rc != 0) {
        // A plain delete is enough: fill_handle puts nothing into the lists that free_handle
        // walks.
        delete h;
        return rc;
    }
    h->checked_in = s->shared_read_id(); // its generations as they stand in the open shared read
    *out = h;
    return 0;
}

int close_handle(zrha_handle *h)
{
    // Needs neither lock nor store, and closing a null handle succeeds.
    free_handle(h);
    return 0;
}

} // namespace

std::mutex &api_mutex()
{
    static std::mutex mu;
    return mu;
}

// Opens nothing itself; while the count is above zero, api_read goes through read_shared. The
// mutex is not recursive, so a thread already holding it must not create or destroy one of these.
SharedReads::SharedReads()
{
    std::lock_guard<std::mutex> lock(api_mutex());
    ++shared_reads;
}

SharedReads::~SharedReads()
{
    std::lock_guard<std::mutex> lock(api_mutex());
    // Only the last one ends the shared read: with two alive, the first to go takes the count from
    // 2 to 1 and leaves it open. The store is null if no call has opened one yet.
    if (--shared_reads == 0 && conn.store != nullptr)
        conn.store->end_shared_read();
}

// The caller holds api_mutex, since shared_reads is not atomic.
int api_read(Store &s, const std::function<int()> &fn) { return shared_reads > 0 ? s.read_shared(fn) : s.read(fn); }

// Meant to run inside the caller's read or write, so that both lookups and what follows see the
// same state. A null rgname skips the group checks.
int check_resource(Store &s, const char *rname, const char *rgname)
{
    Object obj;
    if (rgname != nullptr)
        if (int rc = s.object(Kind::Group, rgname, obj); rc != 0)
            return rc;
    if (int rc = s.object(Kind::Resource, rname, obj); rc != 0)
        return rc;
    return rgname != nullptr && obj.group != rgname ? ZRHA_ERR_RSRC : 0;
}


// What decides which store a process reaches: its root and the settings of
// its environment (the settings file is read when the store is opened).
// Made in place (every call of the API asks).
void store_identity(std::string &id)
{
    const char *r = getenv("ZR_ROOT");
    id.assign(r != nullptr ? r : "");
    while (!id.empty() && id.back() == '/')
        id.pop_back();
    // The newline keeps the fields apart; without it "ab" then "" would equal "a" then "b". With
    // ZR_ROOT=/srv/zr// and ZR_STORE=x alone, the result is "/srv/zr", "x" and two empty fields.
    // Unset and empty count as the same.
    for (const char *name : {"ZR_STORE", "ZR_ETCD_ENDPOINTS", "ZR_ETCD_PREFIX"}) {
        const char *v = getenv(name);
        id += '\n';
        id += v != nullptr ? v : "";
    }
}

// Call with api_mutex held and keep it while using the store: conn owns the pointer handed out,
// and a later call may replace it.
int api_store(Store *&out)
{
    static std::once_flag counting;
    std::call_once(counting, [] { pthread_atfork(nullptr, nullptr, [] { fork_count.fetch_add(1); }); });
    static std::string path;
    store_identity(path);
    unsigned forks = fork_count.load();
    // The fork test must come first, as reset() in a child would close the parent's connection. A
    // store opened at count 0 is seen at count 1 in the child, so it is released undestroyed and a
    // new one is opened below.
    if (conn.store != nullptr && conn.forks != forks) {
        inherited.push_back(conn.store.release());
    } else if (conn.store != nullptr && conn.path != path) {
        conn.store.reset();
    }
    if (conn.store == nullptr) {
        std::unique_ptr<Store> s;
        std::string why;
        // ZRHA_ERR_INVAL tells API callers that their arguments are wrong, so a store that cannot
        // be opened for that reason is reported as a cluster error. conn stays empty on failure,
        // and the next call tries again.
        if (int rc = open_store(false, s, why); rc != 0)
            return rc == ZRHA_ERR_INVAL ? ZRHA_ERR_CLUSTER : rc;
        conn.store = std::move(s);
        conn.path = path;
        conn.forks = forks;
    }
    out = conn.store.get();
    return 0;
}

int local_node(std::string &out)
{
    char buf[HOST_NAME_MAX + 1];
    if (gethostname(buf, sizeof buf) != 0)
        return ZRHA_ERR_INTERNAL;
    // gethostname need not terminate a name it had to cut short.
    buf[HOST_NAME_MAX] = '\0';
    out = buf;
    return 0;
}

// The lock is held while fn runs, so fn must not call anything that takes api_mutex again, such as
// the open functions.
int on_local_node(const std::function<int(Store &, const std::string &)> &fn)
{
    try {
        std::string node;
        if (int rc = local_node(node); rc != 0)
            return rc;
        std::lock_guard<std::mutex> lock(api_mutex());
        Store *s = nullptr;
        if (int rc = api_store(s); rc != 0)
            return rc;
        return fn(*s, node);
    } catch (const std::bad_alloc &) {
        return ZRHA_ERR_NOMEM;
    }
}

// A handle opened at cluster generation 7 and object generation 3 is stale once either number
// differs, say 7 and 4. Cluster handles have no object and compare only the first.
int check_generations(Store &s, const zrha_handle &h)
{
    int64_t cg = 0;
    if (h.kind == Kind::Cluster) {
        if (int rc = s.cluster_gen(cg); rc != 0)
            return rc;
        return cg == h.cluster_gen ? 0 : ZRHA_ERR_SEQID;
    }
    int64_t gen = 0;
    int rc = s.generations(h.kind, h.name, cg, gen);
    if (rc == ZRHA_ERR_RT || rc == ZRHA_ERR_RG || rc == ZRHA_ERR_RSRC)
        return ZRHA_ERR_SEQID; // deleted since the open
    if (rc != 0)
        return rc;
    return cg == h.cluster_gen && gen == h.gen ? 0 : ZRHA_ERR_SEQID;
}

// Whatever is put into these lists must come from malloc or its kin, while the handle itself comes
// from new. Each extprops entry is freed as one block.
void free_handle(zrha_handle *h)
{
    if (h == nullptr)
        return;
    for (char *p : h->strings)
        free(p);
    for (zrha_str_array_t *a : h->arrays) {
        for (uint32_t i = 0; i < a->count; ++i)
            free(a->values[i]);
        free(a->values);
        free(a);
    }
    for (zrha_extprop_value_t *e : h->extprops)
        free(e);
    delete h;
}

} // namespace zr

using zr::Kind;

extern "C" {

int zrha_resource_open(const char *rname, const char *rgname, zrha_resource_t *handle)
{
    return zr::open_handle(Kind::Resource, rname, rgname, handle);
}

int zrha_resourcegroup_open(const char *rgname, zrha_resourcegroup_t *handle)
{
    return zr::open_handle(Kind::Group, rgname, nullptr, handle);
}

int zrha_resourcetype_open(const char *rtname, zrha_resourcetype_t *handle)
{
    return zr::open_handle(Kind::Type, rtname, nullptr, handle);
}

int zrha_cluster_open(zrha_cluster_t *handle) { return zr::open_handle(Kind::Cluster, nullptr, nullptr, handle); }

int zrha_resource_close(zrha_resource_t handle) { return zr::close_handle(handle); }
int zrha_resourcegroup_close(zrha_resourcegroup_t handle) { return zr::close_handle(handle); }
int zrha_resourcetype_close(zrha_resourcetype_t handle) { return zr::close_handle(handle); }
int zrha_cluster_close(zrha_cluster_t handle) { return zr::close_handle(handle); }

// The caller owns the returned string and releases it with free().
int zrha_cluster_getnodename(char **nodename)
{
    if (nodename == nullptr)
        return ZRHA_ERR_INVAL;
    *nodename = nullptr;
    std::string name;
    if (int rc = zr::local_node(name); rc != 0)
        return rc;
    *nodename = strdup(name.c_str());
    return *nodename == nullptr ? ZRHA_ERR_NOMEM : 0;
}

int zrha_resource_setstatus(const char *rname, const char *rgname, int status, const char *msg)
{
    if (rname == nullptr || status < ZRHA_RSTATUS_OK || status > ZRHA_RSTATUS_UNKNOWN)
        return ZRHA_ERR_INVAL;
    return zr::on_local_node([&](zr::Store &s, const std::string &node) {
        // Checks, note and values share one write, and the old status is read before it is
        // overwritten.
        return s.write([&] {
            if (int r = zr::check_resource(s, rname, rgname); r != 0)
                return r;
            int id = 0;
            if (int r = s.node_id(node, id); r != 0)
                return r;
            std::string old_code, old_msg;
            bool had = false, had_msg = false;
            if (int r = s.value(Kind::Resource, rname, zr::Scope::System, "Status", node, old_code, had); r != 0)
                return r;
            if (int r = s.value(Kind::Resource, rname, zr::Scope::System, "Status_msg", node, old_msg, had_msg); r != 0)
                return r;
            std::string text = msg ? msg : "";
            // Repeating the same status and message adds no note, though the values are still
            // written. A first report shows the default as the old status.
            if (!had || old_code != std::to_string(status) || old_msg != text) {
                const zr::PropDef *d = zr::find_def(zr::resource_defs(), "Status");
                std::string note = "status " + zr::to_display(*d, had ? old_code : d->dflt) + " -> " +
                                   zr::to_display(*d, std::to_string(status)) + (text.empty() ? "" : ": " + text);
                if (int r = zr::rgm_note(s, Kind::Resource, rname, node, note); r != 0)
                    return r;
            }
            if (int r = s.set_value(Kind::Resource, rname, zr::Scope::System, "Status", node, std::to_string(status));
                r != 0)
                return r;
            if (int r = s.set_value(Kind::Resource, rname, zr::Scope::System, "Status_msg", node, msg ? msg : "");
                r != 0)
                return r;
            // A fault or degradation is remembered as the last failure,
            // for the operator, after the status has moved on.
            if (status != ZRHA_RSTATUS_FAULTED && status != ZRHA_RSTATUS_DEGRADED)
                return 0;
            // Stored as seconds since the epoch, a space and the message, for example "1700000000
            // disk slow". Repeating a fault renews the time, even when no note was added.
            return s.set_value(Kind::Resource, rname, zr::Scope::System, "Last_failure", node,
                               std::to_string(time(nullptr)) + " " + (msg ? msg : ""));
        });
    });
}

int zrha_control(const char *tag, const char *rgname, const char *rname)
{
    if (tag == nullptr || rgname == nullptr || rname == nullptr)
        return ZRHA_ERR_INVAL;
    std::string t = tag;
    if (t != "CHECK_RESTART" && t != "RESTART" && t != "GIVEOVER")
        return ZRHA_ERR_INVAL;
    // The read has ended before rgm_control is called, but api_mutex is still held. Unlike
    // zrha_resource_setstatus, the group is required here.
    return zr::on_local_node([&](zr::Store &s, const std::string &node) {
        int rc = s.read([&] { return zr::check_resource(s, rname, rgname); });
        // The answer, and the request for the node's resource group
        // manager: zr_rgm.h.
        return rc != 0 ? rc : zr::rgm_control(s, node, t, rgname, rname);
    });
}

} // extern "C"
