// The key-value store backend: transactions, the cluster's own records,
// requests and presence.
#include "zr_store_kv.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "zr_store_config.h"
#include "zrha.h"

namespace zr {

namespace {

using json = nlohmann::json;

// How often a transaction runs again after others changed what it read.
constexpr int kConflictRetries = 64;

// Milliseconds since the epoch by the wall clock; beat compares its now_ms with this, so its
// callers must use the same clock.
int64_t wall_now_ms()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Zero-padding to 20 digits makes key order the order of ids: request 7 is
// "req/00000000000000000007" and sorts before 10. Listing by id and pruning the oldest first rest
// on this.
std::string req_key(int64_t id)
{
    char buf[32];
    snprintf(buf, sizeof buf, "req/%020lld", static_cast<long long>(id));
    return buf;
}

// The requests of one group, by id: "reqgrp/<group>/" and the request's
// key after "req/" (the value is empty: the request is the req/ key's).
std::string req_group_prefix(const std::string &group) { return "reqgrp/" + kv_escape(group) + "/"; }

bool request_of(const std::string &text, Request &out)
{
    // Parsing without exceptions turns broken text into a value that is no object, so the callers
    // can pass over such a record. A field that is missing takes its default.
    json j = json::parse(text, nullptr, false);
    if (!j.is_object())
        return false;
    out.id = j.value("id", int64_t{0});
    out.node = j.value("node", "");
    out.tag = j.value("tag", "");
    out.group = j.value("group", "");
    out.resource = j.value("resource", "");
    out.at = j.value("at", int64_t{0});
    out.state = j.value("state", "");
    return true;
}

// The field names must match those in request_of, which would read a renamed field as its default.
std::string request_text(const Request &r)
{
    return json{{"id", r.id},           {"node", r.node}, {"tag", r.tag},     {"group", r.group},
                {"resource", r.resource}, {"at", r.at},   {"state", r.state}}
        .dump();
}

} // namespace

// Escaping '/' keeps a name within one part of a key, and escaping '%' makes the result
// reversible: "a/b%" becomes "a%2Fb%25". Every key built from a node or group name must go through
// here.
std::string kv_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

std::string kv_unescape(const std::string &s)
{
    if (s.find('%') == std::string::npos)
        return s; // nothing escaped: most names
    std::string out;
    out.reserve(s.size());
    // One pass from left to right never looks again at what it has produced, so "%252F" becomes
    // "%2F" and not "/". Any other '%' is copied as it stands.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else if (s.compare(i, 3, "%2F") == 0) {
            out += '/';
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first key after all those with the prefix, as the exclusive end of a range: "req/" gives
// "req0", since '0' follows '/'. A trailing 0xff byte cannot be raised, so it is dropped and the
// byte before it raised instead.
std::string kv_prefix_end(const std::string &prefix)
{
    std::string end = prefix;
    while (!end.empty()) {
        unsigned char last = static_cast<unsigned char>(end.back());
        if (last < 0xff) {
            end.back() = static_cast<char>(last + 1);
            return end;
        }
        end.pop_back();
    }
    return std::string(1, '\0'); // every key
}

KvStore::~KvStore() = default;

int KvStore::open(std::unique_ptr<Kv> kv, const StoreConfig &cfg, bool create, std::unique_ptr<Store> &out,
                  std::string &why)
{
    std::unique_ptr<KvStore> s(new KvStore());
    s->kv_ = std::move(kv);
    s->prefix_ = cfg.prefix;
    s->lease_ttl_ = cfg.lease_ttl;
    s->presence_ttl_ms_ = int64_t{cfg.lease_ttl} * 1000;
    s->path_ = s->kv_->where() + " under " + cfg.prefix;
    std::vector<KvItem> items;
    int64_t rev = 0;
    // The "cluster" record alone tells whether a store exists, which is why write_new writes it
    // last. Creating writes nothing here; the caller fills the store afterwards.
    if (int rc = s->kv_->range(s->prefix_ + "cluster", "", 0, items, rev); rc != 0) {
        why = s->kv_->last_error();
        return rc;
    }
    if (create && !items.empty()) {
        why = "a cluster store exists already at " + s->path_;
        return ZRHA_ERR_INVAL;
    }
    if (!create && items.empty()) {
        why = "no cluster store at " + s->path_;
        return ZRHA_ERR_CLUSTER;
    }
    out = std::move(s);
    return 0;
}

// Gives the transaction a snapshot of every key under the prefix. The cached one is used again
// when the backend reports no change since cache_rev_, which saves copying the whole store for
// each transaction.
int KvStore::load(Txn &t)
{
    std::vector<KvItem> items;
    bool unchanged = false;
    if (int rc = kv_->range_since(prefix_, kv_prefix_end(prefix_), cache_ ? cache_rev_ : 0, unchanged, items, t.rev);
        rc != 0) {
        last_error_ = kv_->last_error();
        return rc;
    }
    if (!unchanged || !cache_) {
        // A new map is built instead of changing the old one, because a Txn may still share that
        // through snap_ptr.
        auto snap = std::make_shared<std::map<std::string, KvItem>>();
        for (auto &it : items) {
            std::string key = it.key.substr(prefix_.size());
            snap->emplace_hint(snap->end(), std::move(key), std::move(it)); // they come in key order
        }
        cache_ = std::move(snap);
        cache_rev_ = t.rev;
    }
    t.snap_ptr = cache_;
    t.snap_map = cache_.get();
    return 0;
}

// Turns the transaction's writes into operations with full keys. An entry without a value is a
// deletion; one for a key the snapshot lacks, such as a key put and deleted in the same
// transaction, yields none.
std::vector<KvOp> KvStore::ops_of(const Txn &t) const
{
    std::vector<KvOp> ops;
    for (const auto &[key, v] : t.writes) {
        KvOp op;
        op.key = prefix_ + key;
        if (v) {
            op.value = *v;
            auto l = t.leases.find(key);
            op.lease = l != t.leases.end() ? l->second : 0;
        } else if (t.snap_map->count(key) != 0) {
            op.type = KvOp::Type::Delete;
        } else {
            continue; // deleting what is not there
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// Sends the writes on condition that what the transaction read is unchanged. A key that was found
// must still have its revision, and one that was not found must still be absent. A key written
// without being read gets no condition, so there the last writer wins.
int KvStore::commit(Txn &t, bool &conflict)
{
    std::vector<KvCompare> cmps;
    std::set<std::string> keys = t.read_keys;
    if (!t.read_ranges.empty())
        keys.insert("cluster"); // deletions inside a listing change the cluster's record
    for (const auto &k : keys) {
        KvCompare c;
        c.key = prefix_ + k;
        auto it = t.snap_map->find(k);
        if (it != t.snap_map->end()) {
            c.test = KvCompare::Test::ModEqual;
            c.rev = it->second.mod_rev;
        } else {
            c.test = KvCompare::Test::Absent;
        }
        cmps.push_back(c);
    }
    // The test is "below", so the bound is one past the snapshot: with a snapshot at revision 41,
    // a key in the range changed at 42 fails it.
    for (const auto &[from, to] : t.read_ranges)
        cmps.push_back({KvCompare::Test::ModBelow, prefix_ + from, prefix_ + to, t.rev + 1});
    if (cmps.size() > kKvMaxTxnOps) // too many to name: nothing of the prefix may have changed
        cmps = {{KvCompare::Test::ModBelow, prefix_, kv_prefix_end(prefix_), t.rev + 1}};
    std::vector<KvOp> ops = ops_of(t);
    // Without writes there is nothing to protect: all reads came from one snapshot and agree with
    // each other.
    if (ops.empty()) {
        conflict = false;
        return 0;
    }
    // Splitting the change would let others see half of it, so it fails as a whole.
    if (ops.size() > kKvMaxTxnOps) {
        last_error_ = "a change of " + std::to_string(ops.size()) + " keys is more than one transaction of the " +
                      "cluster store holds (" + std::to_string(kKvMaxTxnOps) + ")";
        return ZRHA_ERR_INTERNAL;
    }
    bool ok = false;
    int64_t rev = 0;
    if (int rc = kv_->txn(cmps, ops, ok, rev); rc != 0) {
        last_error_ = kv_->last_error();
        return rc;
    }
    conflict = !ok;
    return 0;
}

// Runs fn against a snapshot and commits its writes, starting over with a new snapshot after a
// conflict. fn may thus run up to kConflictRetries times and must reset its own results on each
// run. An error from fn drops the writes.
int KvStore::run(bool writing, const std::function<int()> &fn)
{
    // A nested call adds its reads and writes to the outer transaction, which alone commits or
    // retries them. A write nested in a read is still committed, since the test below looks at
    // t.writes.
    if (txn_ != nullptr)
        return fn(); // within the caller's transaction
    for (int attempt = 0; attempt < kConflictRetries; ++attempt) {
        Txn t;
        if (int rc = load(t); rc != 0)
            return rc;
        int rc;
        {
            txn_ = &t;
            struct Reset { // no transaction once fn is left, however it is left
                Txn *&p;
                ~Reset() { p = nullptr; }
            } reset{txn_};
            rc = fn();
        }
        if (rc != 0)
            return rc;
        if (!writing && t.writes.empty())
            return 0;
        bool conflict = false;
        if (int c = commit(t, conflict); c != 0)
            return c;
        if (!conflict)
            return 0;
        // The first two retries come at once; then the pause grows with the attempt, from 2 ms up
        // to 20 ms, so that competing writers drift apart.
        poll(nullptr, 0, attempt < 2 ? 0 : std::min(attempt, 20));
    }
    last_error_ = "what the change read kept changing in the cluster store at " + path_;
    return ZRHA_ERR_TIMEOUT;
}

int KvStore::read(const std::function<int()> &fn) { return run(false, fn); }
int KvStore::write(const std::function<int()> &fn) { return run(true, fn); }

// Fills an empty store with more keys than one transaction may hold, at the price of atomicity. It
// does not retry and cannot be nested, as its batches commit on their own.
int KvStore::write_new(const std::function<int()> &fn)
{
    if (txn_ != nullptr)
        return ZRHA_ERR_INTERNAL;
    Txn t;
    if (int rc = load(t); rc != 0)
        return rc;
    if (!t.snap_map->empty()) {
        last_error_ = "the store at " + path_ + " is not empty";
        return ZRHA_ERR_INVAL;
    }
    int rc;
    {
        txn_ = &t;
        struct Reset {
            Txn *&p;
            ~Reset() { p = nullptr; }
        } reset{txn_};
        rc = fn();
    }
    if (rc != 0)
        return rc;
    std::vector<KvOp> ops = ops_of(t);
    // The "cluster" record moves to the end, so it arrives with the last batch. Until then open
    // finds no cluster, and a fill that breaks off is not taken for a finished store.
    std::stable_partition(ops.begin(), ops.end(), [&](const KvOp &op) { return op.key != prefix_ + "cluster"; });
    const KvCompare none = {KvCompare::Test::Absent, prefix_ + "cluster", "", 0};
    // Each batch goes out only while no "cluster" record exists. If a batch held 100 operations,
    // 250 would go as 100, 100 and 50, the record being the last of the 50.
    for (size_t at = 0; at < ops.size(); at += kKvMaxTxnOps) {
        std::vector<KvOp> batch(ops.begin() + static_cast<long>(at),
                                ops.begin() + static_cast<long>(std::min(ops.size(), at + kKvMaxTxnOps)));
        bool ok = false;
        int64_t rev = 0;
        rc = kv_->txn({none}, batch, ok, rev);
        if (rc == 0 && ok)
            continue;
        last_error_ = rc != 0 ? kv_->last_error() : "another cluster appeared at " + path_;
        if (rc == 0 || at > 0) { // take back what came, unless a cluster is there now
            // The wipe covers the whole prefix, so it carries the same condition: it must not
            // delete a cluster that somebody else has created meanwhile. Its own outcome does not
            // change the error returned.
            KvOp wipe{KvOp::Type::Delete, prefix_, "", 0, kv_prefix_end(prefix_)};
            kv_->txn({none}, {wipe}, ok, rev);
        }
        return rc != 0 ? rc : ZRHA_ERR_INVAL;
    }
    return 0;
}

// get, put, del and scan use txn_ without a test, so a public call must check it, itself or
// through another call, before it reaches them.
int KvStore::no_txn()
{
    last_error_ = "a store call outside a transaction";
    return ZRHA_ERR_INTERNAL;
}

// Looks in this transaction's writes first, then in the snapshot. The pointer leads into one of
// these without a copy, so use it before writing the same key and before the transaction ends.
// item stays null for a key this transaction wrote.
const std::string *KvStore::get(const std::string &key, const KvItem **item)
{
    if (item != nullptr)
        *item = nullptr;
    // The key is noted even when it is absent, so that commit notices if someone else creates it.
    txn_->read_keys.insert(key);
    if (auto w = txn_->writes.find(key); w != txn_->writes.end())
        return w->second ? &*w->second : nullptr;
    auto it = txn_->snap_map->find(key);
    if (it == txn_->snap_map->end())
        return nullptr;
    if (item != nullptr)
        *item = &it->second;
    return &it->second.value;
}

void KvStore::each(const std::string &sub, const std::function<void(const std::string &, const std::string &)> &fn)
{
    std::string end = kv_prefix_end(sub);
    // Noting the range, not just the keys found, makes a key that others add to it a conflict as
    // well.
    txn_->read_ranges.emplace(sub, end);
    // The snapshot's keys and this transaction's writes, merged in key order.
    auto s = txn_->snap_map->lower_bound(sub);
    auto w = txn_->writes.lower_bound(sub);
    auto s_in = [&] { return s != txn_->snap_map->end() && s->first < end; };
    auto w_in = [&] { return w != txn_->writes.end() && w->first < end; };
    // Bounded by the two ranges: each turn moves s or w on.
    while (s_in() || w_in()) {
        // On equal keys the write goes first and the snapshot's entry is skipped, so the older
        // value is not shown. With a, b and c in the snapshot, b deleted and d written, fn sees a,
        // c and d.
        if (w_in() && (!s_in() || w->first <= s->first)) {
            if (s_in() && s->first == w->first)
                ++s;
            if (w->second)
                fn(w->first, *w->second);
            ++w;
        } else {
            fn(s->first, s->second.value);
            ++s;
        }
    }
}

// Collects the entries before the caller works on them. The values are pointers as in get, with
// the same limits.
std::vector<std::pair<std::string, const std::string *>> KvStore::scan(const std::string &sub)
{
    std::vector<std::pair<std::string, const std::string *>> out;
    each(sub, [&](const std::string &key, const std::string &value) { out.emplace_back(key, &value); });
    return out;
}

// Only notes the write; nothing is sent before the commit. A lease of 0 also removes one given by
// an earlier put of the same key, so the last put decides.
void KvStore::put(const std::string &key, const std::string &value, int64_t lease)
{
    txn_->writes[key] = value;
    if (lease != 0)
        txn_->leases[key] = lease;
    else
        txn_->leases.erase(key);
}

// The empty entry hides the snapshot's value from get and each, which simply erasing the key from
// writes would not do.
void KvStore::del(const std::string &key) { txn_->writes[key] = std::nullopt; }

// 0 means the key does not exist. For a key this transaction wrote, the answer is higher than any
// revision in its snapshot.
int64_t KvStore::mod_rev(const std::string &key)
{
    txn_->read_keys.insert(key);
    if (txn_->writes.count(key) != 0)
        return txn_->rev + 1; // written by this transaction: its revision
    auto it = txn_->snap_map->find(key);
    return it != txn_->snap_map->end() ? it->second.mod_rev : 0;
}

// Unlike mod_rev, this does not note the key as read, so it adds no condition to the commit.
int64_t KvStore::create_rev(const std::string &key)
{
    auto it = txn_->snap_map->find(key);
    return it != txn_->snap_map->end() ? it->second.create_rev : txn_->rev + 1;
}

// --- the cluster ---

int KvStore::cluster_name(std::string &out)
{
    if (txn_ == nullptr)
        return no_txn();
    const std::string *v = get("cluster");
    out = v != nullptr ? *v : "";
    return 0;
}

// Writes the record by which open recognises a store.
int KvStore::set_cluster_name(const std::string &name)
{
    if (txn_ == nullptr)
        return no_txn();
    put("cluster", name);
    return 0;
}

// The revision of the "cluster" record serves as the generation, so no counter is stored, and
// writing the record again raises it even if the name stays the same.
int KvStore::cluster_gen(int64_t &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out = mod_rev("cluster");
    return 0;
}

// Writes the same name back just for the new revision. Transactions that listed a range compare
// this record in commit, so they conflict and run again.
int KvStore::bump_cluster()
{
    if (txn_ == nullptr)
        return no_txn();
    const std::string *v = get("cluster");
    put("cluster", v != nullptr ? std::string(*v) : "");
    return 0;
}

int KvStore::nodes(std::vector<Node> &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out.clear();
    for (const auto &[key, v] : scan("node/"))
        out.push_back({kv_unescape(key.substr(5)), std::atoi(v->c_str())});
    // The scan comes in order of the escaped names; callers get the nodes by id.
    std::sort(out.begin(), out.end(), [](const Node &a, const Node &b) { return a.id < b.id; });
    return 0;
}

// An unknown name answers ZRHA_ERR_MEMBER and leaves out untouched.
int KvStore::node_id(const std::string &name, int &out)
{
    if (txn_ == nullptr)
        return no_txn();
    const std::string *v = get("node/" + kv_escape(name));
    if (v == nullptr)
        return ZRHA_ERR_MEMBER;
    out = std::atoi(v->c_str());
    return 0;
}

int KvStore::add_node(const std::string &name, int id)
{
    std::vector<Node> all;
    // Listing all nodes puts the whole "node/" range under the commit's condition: when two
    // callers add the same id at once, the second conflicts, runs again and then finds it taken.
    if (int rc = nodes(all); rc != 0)
        return rc;
    for (const auto &n : all) {
        if (n.name == name || n.id == id) {
            last_error_ = "node name " + name + " or id " + std::to_string(id) + " is taken";
            return ZRHA_ERR_INVAL;
        }
    }
    put("node/" + kv_escape(name), std::to_string(id));
    return bump_cluster();
}

// --- requests ---

int KvStore::add_request(const Request &req, int64_t &id)
{
    if (txn_ == nullptr)
        return no_txn();
    // Reading the counter makes two concurrent requests conflict, so no id is given twice. The
    // first id is 1, which leaves 0 to mean "no such request". Pruning does not touch the counter,
    // so ids are not used again.
    const std::string *last = get("seq/req");
    Request r = req;
    r.id = (last != nullptr ? std::strtoll(last->c_str(), nullptr, 10) : 0) + 1;
    if (r.at == 0)
        r.at = static_cast<int64_t>(time(nullptr));
    put("seq/req", std::to_string(r.id));
    put(req_key(r.id), request_text(r));
    // Request 8 of group g gets "reqgrp/g/00000000000000000008": substr(4) drops "req/" and keeps
    // the padded number.
    if (!r.group.empty())
        put(req_group_prefix(r.group) + req_key(r.id).substr(4), "");
    id = r.id;
    return 0;
}

// An empty node or state matches all. The result is in order of id, and records that do not parse
// are left out.
int KvStore::requests(const std::string &node, const std::string &state, std::vector<Request> &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out.clear();
    for (const auto &[key, v] : scan("req/")) {
        Request r;
        if (request_of(*v, r) && (node.empty() || r.node == node) && (state.empty() || r.state == state))
            out.push_back(r);
    }
    return 0;
}

int KvStore::group_requests(const std::string &group, const std::string &state, std::vector<Request> &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out.clear();
    const std::string prefix = req_group_prefix(group);
    // Reads only the group's entries and fetches each request by its key, so the commit depends on
    // this group's requests and not on all of them. An entry whose request is gone is skipped.
    for (const auto &entry : scan(prefix)) {
        const std::string *v = get("req/" + entry.first.substr(prefix.size()));
        Request r;
        if (v != nullptr && request_of(*v, r) && r.group == group && (state.empty() || r.state == state))
            out.push_back(r);
    }
    return 0;
}

// A request that is missing or unreadable is no error: the answer is 0 with out.id 0, and the
// caller has to test the id.
int KvStore::request(int64_t id, Request &out)
{
    if (txn_ == nullptr)
        return no_txn();
    out = Request();
    const std::string *v = get(req_key(id));
    if (v != nullptr && !request_of(*v, out))
        out = Request();
    return 0;
}

// Deletes requests in one of the given states with a time before the given one, in seconds like
// Request::at. The scan covers all of "req/", so a request added or changed meanwhile makes the
// transaction run again.
int KvStore::prune_requests(const std::vector<std::string> &states, int64_t before)
{
    if (txn_ == nullptr)
        return no_txn();
    // Two keys each (the request and its group's entry), the oldest first,
    // at most kPrunedAtOnce of them a change, so that the change stays far
    // below etcd's limit of keys in one transaction; the rest go with the
    // next requests.
    constexpr size_t kPrunedAtOnce = 32;
    std::vector<std::string> gone;
    for (const auto &[key, v] : scan("req/")) {
        Request r;
        // The cap counts keys, not requests: 32 requests with a group reach it, or 64 without.
        if (gone.size() >= 2 * kPrunedAtOnce)
            break;
        if (request_of(*v, r) && r.at < before && std::find(states.begin(), states.end(), r.state) != states.end()) {
            gone.push_back(key);
            if (!r.group.empty())
                gone.push_back(req_group_prefix(r.group) + key.substr(4));
        }
    }
    for (const auto &k : gone)
        del(k);
    return 0;
}

int KvStore::set_request_state(int64_t id, const std::string &state)
{
    Request r;
    // An unknown id returns 0 and changes nothing.
    if (int rc = request(id, r); rc != 0 || r.id == 0)
        return rc;
    r.state = state;
    // The group's entry can stay as it is, since it holds no state.
    put(req_key(id), request_text(r));
    return 0;
}

// --- presence ---

int KvStore::beat(const std::string &node, int pid, int64_t now_ms)
{
    if (txn_ == nullptr)
        return no_txn();
    std::string key = "rgm/" + kv_escape(node);
    // With a ttl of 3000 ms, a beat stamped 10000 but handled at 13001 comes too late: others may
    // already count the node as down, so its key is removed instead of renewed.
    if (now_ms + presence_ttl_ms_ < wall_now_ms()) { // a renewal that lapsed already: none
        placed_pid_ = 0;
        if (get(key) != nullptr)
            del(key);
        return 0;
    }
    int64_t ttl_left = 0;
    if (lease_ != 0) {
        if (int rc = kv_->lease_keepalive(lease_, ttl_left); rc != 0) {
            last_error_ = kv_->last_error();
            return rc;
        }
    }
    // A lease with no time left cannot be revived, so a new one is granted; the key still bound to
    // the old one fails the test below and is written again.
    if (lease_ == 0 || ttl_left <= 0) {
        if (int rc = kv_->lease_grant(lease_ttl_, lease_); rc != 0) {
            // Back to 0, so that the next beat asks for a new lease and does not try to keep this
            // one alive.
            lease_ = 0;
            last_error_ = kv_->last_error();
            return rc;
        }
    }
    const KvItem *item = nullptr;
    const std::string *v = get(key, &item);
    std::string text = std::to_string(pid);
    // True only if the snapshot already holds the key with this pid and this lease. After a put it
    // stays false, because the commit may still fail; the next beat confirms it, and only then may
    // renew take over.
    bool placed = v != nullptr && *v == text && item != nullptr && item->lease == lease_;
    if (!placed)
        put(key, text, lease_);
    placed_node_ = placed ? node : "";
    placed_pid_ = placed ? pid : 0;
    return 0;
}

// The short way for a steady node: it keeps the lease alive without loading a snapshot. It answers
// 0 with renewed false whenever no beat has confirmed the key for this node and pid, or a
// transaction is open; the caller must then use beat.
int KvStore::renew(const std::string &node, int pid, bool &renewed)
{
    renewed = false;
    if (txn_ != nullptr || lease_ == 0 || pid == 0 || placed_pid_ != pid || placed_node_ != node)
        return 0;
    int64_t ttl_left = 0;
    if (int rc = kv_->lease_keepalive(lease_, ttl_left); rc != 0) {
        last_error_ = kv_->last_error();
        return rc;
    }
    // A lease that lapsed took the key with it: a beat places it again.
    renewed = ttl_left > 0;
    if (!renewed)
        placed_pid_ = 0;
    return 0;
}

// The node is down exactly when its key is absent, and pid is then 0.
int KvStore::presence(const std::string &node, int64_t now_ms, int &pid, bool &down)
{
    (void)now_ms; // the store's lease decides, not a clock
    if (txn_ == nullptr)
        return no_txn();
    const std::string *v = get("rgm/" + kv_escape(node));
    pid = v != nullptr ? std::atoi(v->c_str()) : 0;
    down = v == nullptr;
    return 0;
}

// Reads nothing itself; for this backend check_store can fail only while its read loads the
// snapshot.
int KvStore::integrity_check(std::string &report)
{
    report = "ok"; // the store keeps its own data whole
    return 0;
}

} // namespace zr
