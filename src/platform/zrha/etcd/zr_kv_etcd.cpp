// libzrha_etcd.so: the key-value interface (zr_kv.h) over etcd's v3 JSON
// gateway, with libcurl and nlohmann-json. Keys and values travel in
// base64; numbers come back as strings. Every call carries
// "Grpc-Metadata-hasleader: true", so that a member without a leader
// refuses at once (and never answers a stale read) instead of waiting.
//
// Endpoints are tried in turn from the last one that answered: a call moves
// on to the next when it could not connect, or when the member refused it
// unapplied (no leader, leader changed). A call that another member may
// serve as well (a read, a lease call) has a short time-out per member. A
// call goes round the members again, with a short pause, while they refuse
// it for want of a leader or time out, for a bounded time: half the lease
// time for lease calls (a renewal's deadline is not moved), kElectionMs for
// reads and changes, so that a leader election is not seen. A change whose
// connection broke after it was sent, or that timed out in the member, may
// have been applied: it is sent again only when one of its comparisons
// guards a key it writes (a second try that finds the first applied then
// fails its comparison, and is reported as "may or may not have been
// applied", never applied twice); else the caller hears ZRHA_ERR_CLUSTER,
// and the next call starts at the next member.
//
// The first endpoint is the node's own member. Once a client moved off it,
// it comes back when the member answered health asks for a while (the
// watch asks, every second): calls then start there again, and the watch
// moves back. A member that was killed or hangs answers none, so nothing
// flaps. In a process without a watch, calls start at the first endpoint
// again once it has not failed for kHomeAgainMs: a client left on another
// member would otherwise pay a whole time-out on each change when that
// member is cut off later. A member that answered nothing to one of the
// process's calls, asks or watches lately is passed over by every client
// of the process while another member may serve (Members).
//
// A watch is one stream that stays open. Beside it the member is asked
// every timeout_ms whether it still serves (a read that needs its leader):
// a member that answers nothing twice in a row, or has no leader, ends the
// watch (ZRHA_ERR_CLUSTER), and the next one asks the next member.
//
// Every call and watch of the process goes through one Link: one thread
// driving one curl multi handle that multiplexes them. With https endpoints
// (HTTP/2 by ALPN) that is one connection to the member in use, the watch's
// stream beside the calls; the gateway does not take cleartext HTTP/2, so
// with http endpoints a watch and a call each hold an HTTP/1.1 connection.
// A watch's function runs on the link's thread: it must not call the store.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zr_kv.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace zr {

namespace {

using json = nlohmann::json;

constexpr long kConnectTimeoutMs = 1000;
constexpr long kCallTimeoutMs = 5000;
constexpr int kGrpcUnavailable = 14;
constexpr long kElectionMs = 8000;   // reads and changes go round the members for this long at most
constexpr long kPauseMs[] = {50, 100, 200, 400}; // between rounds that every member refused
constexpr size_t kMaxRounds = 64;    // and at most so many rounds
constexpr long kProbeTimeoutMs = 1000; // a health ask beside a watch
constexpr int kProbeMisses = 2;      // asks in a row that end a watch
constexpr int kOwnHealthyAsks = 3;   // asks in a row the own member answered before it is used again
constexpr long kOwnFreshMs = 3000;   // and no older than this
constexpr long kSilentMs = 5000;     // a member that answered nothing is passed over for this long
// Where no watch asks (a process without one), after a failure of the
// first endpoint (the node's own member), how long calls start at the
// member that answered instead.
constexpr int64_t kHomeAgainMs = 5000;

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(const std::string &in)
{
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += kB64[(v >> k) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string unb64(const std::string &in)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const char *p = c != '\0' ? strchr(kB64, c) : nullptr;
        if (p == nullptr)
            continue; // '=' padding
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// etcd's JSON carries 64-bit numbers as strings, and leaves out zeros.
int64_t num(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end())
        return 0;
    if (it->is_string())
        return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    if (it->is_number_integer())
        return it->get<int64_t>();
    return 0;
}

std::string text(const json &j, const char *name)
{
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

KvItem item_of(const json &kv)
{
    KvItem it;
    it.key = unb64(text(kv, "key"));
    it.value = unb64(text(kv, "value"));
    it.create_rev = num(kv, "create_revision");
    it.mod_rev = num(kv, "mod_revision");
    it.lease = num(kv, "lease");
    return it;
}

size_t collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// The failures after which nothing reached the member: another endpoint may be tried.
bool not_sent(CURLcode c)
{
    return c == CURLE_COULDNT_CONNECT || c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_SSL_CONNECT_ERROR ||
           c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_CERTPROBLEM || c == CURLE_SSL_CACERT_BADFILE;
}

// The process's transfers, driven by one thread of its own.
class Link {
public:
    // A transfer the link runs: its owner starts it, and waits for it to
    // end before the job goes away.
    struct Job {
        CURL *h;
        bool done = false;
        CURLcode result = CURLE_OK;
    };

    // The process's link (a child made by fork gets one of its own: the
    // parent's thread is not in it).
    static Link &get()
    {
        static std::mutex mu;
        static Link *link = nullptr;
        static pid_t owner = 0;
        std::lock_guard<std::mutex> lock(mu);
        if (link == nullptr || owner != getpid()) {
            link = new Link(); // never freed: it serves the process to its end
            owner = getpid();
        }
        return *link;
    }

    // Starts job; false when the link cannot run it.
    bool start(Job &job)
    {
        if (m_ == nullptr)
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        pending_.push_back(&job);
        curl_multi_wakeup(m_);
        return true;
    }
    // Waits for job to end, for ms at most (-1: however long); whether it ended.
    bool wait(Job &job, long ms)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (ms < 0) {
            done_.wait(lock, [&] { return job.done; });
            return true;
        }
        return done_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return job.done; });
    }
    // Ends job now (CURLE_ABORTED_BY_CALLBACK) unless it ended already.
    void cancel(Job &job)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (job.done)
                return;
            cancels_.push_back(&job);
            curl_multi_wakeup(m_);
        }
        wait(job, -1);
    }
    // Runs the transfer h to its end; false when the link cannot run it.
    bool perform(CURL *h, CURLcode &result)
    {
        Job job{h};
        if (!start(job))
            return false;
        wait(job, -1);
        result = job.result;
        return true;
    }

private:
    Link()
    {
        m_ = curl_multi_init();
        if (m_ == nullptr)
            return;
        curl_multi_setopt(m_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        io_ = std::thread([this] { loop(); });
        io_.detach();
    }

    // With mu_ held.
    void finish(Job *j, CURLcode result)
    {
        j->result = result;
        j->done = true;
        done_.notify_all();
    }

    // Bounded by the process: it ends with it.
    void loop()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (Job *j : pending_) {
                    if (curl_multi_add_handle(m_, j->h) == CURLM_OK)
                        running_[j->h] = j;
                    else
                        finish(j, CURLE_FAILED_INIT);
                }
                pending_.clear();
                for (Job *j : cancels_) {
                    if (auto it = running_.find(j->h); it != running_.end()) {
                        curl_multi_remove_handle(m_, j->h);
                        running_.erase(it);
                        finish(j, CURLE_ABORTED_BY_CALLBACK);
                    }
                }
                cancels_.clear();
            }
            int still = 0;
            curl_multi_perform(m_, &still);
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(m_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                CURL *h = msg->easy_handle;
                CURLcode result = msg->data.result;
                curl_multi_remove_handle(m_, h);
                std::lock_guard<std::mutex> lock(mu_);
                if (auto it = running_.find(h); it != running_.end()) {
                    finish(it->second, result);
                    running_.erase(it);
                }
            }
            curl_multi_poll(m_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM *m_ = nullptr;
    std::thread io_;
    std::mutex mu_; // guards what follows
    std::condition_variable done_;
    std::vector<Job *> pending_, cancels_;
    std::map<CURL *, Job *> running_;
};

// What the process's clients know of the members. Of each node's own
// member (the first endpoint of a list): since when the watch found it
// answering. Of every member: whether it lately answered nothing to a
// client of the process (a try that timed out or could not connect, a
// watch not made in time, an ask unanswered), so that no client pays a
// whole time-out on a member that another just found silent: a member cut
// off from the others after a connection to it was made answers nothing
// until the try's time-out (5 s for a change). A member is silent until it
// answers again or kSilentMs after it was last found so.
class Members {
public:
    static Members &get()
    {
        static Members m;
        return m;
    }
    // A health ask of the own member url answered (ok) or not.
    void asked(const std::string &url, bool ok)
    {
        std::lock_guard<std::mutex> lock(mu_);
        Seen &s = seen_[url];
        s.in_row = ok ? s.in_row + 1 : 0;
        s.at = std::chrono::steady_clock::now();
    }
    // Whether a watch of the process asks url at all.
    bool known(const std::string &url)
    {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_.count(url) != 0;
    }
    // Whether url answered the last kOwnHealthyAsks asks, the last one lately.
    bool healthy(const std::string &url)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = seen_.find(url);
        return it != seen_.end() && it->second.in_row >= kOwnHealthyAsks &&
               std::chrono::steady_clock::now() - it->second.at < std::chrono::milliseconds(kOwnFreshMs);
    }
    // Whether url answered a try, an ask or a watch of the process.
    void heard(const std::string &url, bool answered)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (answered)
            silent_since_.erase(url);
        else
            silent_since_[url] = std::chrono::steady_clock::now();
    }
    bool silent(const std::string &url)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = silent_since_.find(url);
        return it != silent_since_.end() &&
               std::chrono::steady_clock::now() - it->second < std::chrono::milliseconds(kSilentMs);
    }

private:
    struct Seen {
        int in_row = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mu_;
    std::map<std::string, Seen> seen_;
    std::map<std::string, std::chrono::steady_clock::time_point> silent_since_;
};

// Whether a change may be sent again after an answer that leaves open
// whether it was applied: one of its comparisons holds only before it is
// applied (the mod_rev or absence of a key it writes, or no change of a
// range holding one), so that a second one fails when the first went
// through.
bool guarded(const std::vector<KvCompare> &cmp, const std::vector<KvOp> &ops)
{
    auto writes = [](const KvOp &o, const std::string &key) {
        return o.key == key || (o.type == KvOp::Type::Delete && !o.range_end.empty() && key >= o.key &&
                                key < o.range_end);
    };
    for (const auto &c : cmp)
        for (const auto &o : ops) {
            bool put = o.type == KvOp::Type::Put;
            if ((c.test == KvCompare::Test::ModEqual && c.rev != 0 && writes(o, c.key)) ||
                (c.test == KvCompare::Test::Absent && put && o.key == c.key) ||
                (c.test == KvCompare::Test::ModBelow && put && o.key >= c.key && o.key < c.range_end))
                return true;
        }
    return false;
}

class EtcdKv final : public Kv {
public:
    ~EtcdKv() override
    {
        if (h_ != nullptr)
            curl_easy_cleanup(h_);
        if (probe_ != nullptr)
            curl_easy_cleanup(probe_);
        if (headers_ != nullptr)
            curl_slist_free_all(headers_);
    }

    int init(const StoreConfig &cfg, std::string &why)
    {
        cfg_ = cfg;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Grpc-Metadata-hasleader: true");
        h_ = curl_easy_init();
        if (h_ == nullptr || headers_ == nullptr) {
            why = "cannot set up the etcd client";
            return ZRHA_ERR_NOMEM;
        }
        return 0;
    }

    std::string where() const override
    {
        std::string all;
        for (const auto &e : cfg_.endpoints)
            all += (all.empty() ? "" : ",") + e;
        return all;
    }

    int range(const std::string &key, const std::string &range_end, int64_t rev, std::vector<KvItem> &out,
              int64_t &rev_out) override
    {
        out.clear();
        json req = {{"key", b64(key)}};
        if (!range_end.empty())
            req["range_end"] = b64(range_end);
        if (rev != 0)
            req["revision"] = std::to_string(rev);
        json resp;
        if (int rc = call("/v3/kv/range", req, Kind::Read, resp); rc != 0)
            return rc;
        rev_out = num(resp["header"], "revision");
        if (auto it = resp.find("kvs"); it != resp.end() && it->is_array())
            for (const auto &kv : *it)
                out.push_back(item_of(kv));
        return 0;
    }

    int txn(const std::vector<KvCompare> &cmp, const std::vector<KvOp> &ops, bool &succeeded,
            int64_t &rev_out) override
    {
        json compares = json::array();
        for (const auto &c : cmp) {
            json j = {{"key", b64(c.key)}};
            switch (c.test) {
            case KvCompare::Test::ModEqual:
                j["target"] = "MOD";
                j["result"] = "EQUAL";
                j["mod_revision"] = std::to_string(c.rev);
                break;
            case KvCompare::Test::Absent:
                j["target"] = "CREATE";
                j["result"] = "EQUAL";
                j["create_revision"] = "0";
                break;
            case KvCompare::Test::ModBelow:
                j["target"] = "MOD";
                j["result"] = "LESS";
                j["mod_revision"] = std::to_string(c.rev);
                j["range_end"] = b64(c.range_end);
                break;
            case KvCompare::Test::LeaseEqual: // a key that is gone has lease 0: it fails too
                j["target"] = "LEASE";
                j["result"] = "EQUAL";
                j["lease"] = std::to_string(c.rev);
                break;
            }
            compares.push_back(j);
        }
        json success = json::array();
        for (const auto &op : ops) {
            if (op.type == KvOp::Type::Put) {
                json put = {{"key", b64(op.key)}, {"value", b64(op.value)}};
                if (op.lease != 0)
                    put["lease"] = std::to_string(op.lease);
                success.push_back({{"request_put", put}});
            } else {
                json del = {{"key", b64(op.key)}};
                if (!op.range_end.empty())
                    del["range_end"] = b64(op.range_end);
                success.push_back({{"request_delete_range", del}});
            }
        }
        json resp;
        bool uncertain = false; // a try before the one that answered may have been applied
        if (int rc = call("/v3/kv/txn", {{"compare", compares}, {"success", success}},
                          guarded(cmp, ops) ? Kind::GuardedChange : Kind::Change, resp, &uncertain);
            rc != 0)
            return rc;
        succeeded = resp.value("succeeded", false);
        // A second try whose comparison failed after a first one that may
        // have been applied: when the store holds every write of the change,
        // the first one was (or the store is as it would have made it).
        if (!succeeded && uncertain && holds(ops)) {
            succeeded = true;
            return 0;
        }
        if (!succeeded && uncertain) {
            last_error_ = "cannot reach the cluster store at " + url_ + ": " + uncertain_why_ +
                          " (the change may or may not have been applied)";
            return ZRHA_ERR_CLUSTER;
        }
        rev_out = num(resp["header"], "revision");
        return 0;
    }

    int lease_grant(int ttl_seconds, int64_t &id) override
    {
        json resp;
        // Asked again of another member when one does not answer: a lease
        // granted twice leaves one unused, which ends on its own.
        if (int rc = call("/v3/lease/grant", {{"TTL", std::to_string(ttl_seconds)}}, Kind::Lease, resp); rc != 0)
            return rc;
        id = num(resp, "ID");
        if (id == 0) {
            last_error_ = "the cluster store at " + url_ + " granted no lease: " + text(resp, "error");
            return ZRHA_ERR_INTERNAL;
        }
        return 0;
    }

    int lease_keepalive(int64_t id, int64_t &ttl_left) override
    {
        json resp;
        if (int rc = call("/v3/lease/keepalive", {{"ID", std::to_string(id)}}, Kind::Lease, resp); rc != 0)
            return rc;
        ttl_left = num(resp["result"], "TTL");
        return 0;
    }

    int lease_revoke(int64_t id) override
    {
        json resp;
        return call("/v3/lease/revoke", {{"ID", std::to_string(id)}}, Kind::Lease, resp);
    }

    int watch(const std::string &key, const std::string &range_end, int64_t from_rev, int timeout_ms,
              const std::function<bool(const std::vector<KvEvent> &, int64_t rev)> &fn) override
    {
        json create = {{"key", b64(key)}, {"range_end", b64(range_end)}, {"start_revision", std::to_string(from_rev)}};
        std::string body = json{{"create_request", create}}.dump();
        WatchState st{this, fn, {}, {0}, {false}, {false}};
        CURL *w = curl_easy_init();
        if (w == nullptr)
            return ZRHA_ERR_NOMEM;
        size_t n = cfg_.endpoints.size();
        pass_silent();
        size_t at = cur_ % n; // the member of this stream
        std::string url = endpoint() + "/v3/watch";
        char err[CURL_ERROR_SIZE] = "";
        setup(w, url, body, err);
        curl_easy_setopt(w, CURLOPT_WRITEFUNCTION, watch_chunk);
        curl_easy_setopt(w, CURLOPT_WRITEDATA, &st);
        Link &link = Link::get();
        Link::Job job{w};
        std::string why;
        bool back = false; // ended to go back to the own member
        if (!link.start(job)) {
            // No link: a slice of timeout_ms, as the caller then asks again.
            curl_easy_setopt(w, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
            job.result = curl_easy_perform(w);
            if (job.result == CURLE_OPERATION_TIMEDOUT && st.created)
                st.stopped = true; // the slice's normal end
        } else {
            auto made_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + kConnectTimeoutMs);
            int misses = 0, own = 0;
            // Bounded by fn, which the caller answers false to end the watch,
            // and by the asks below: a member that stops serving ends it.
            while (!link.wait(job, timeout_ms)) {
                if (!fn({}, 0)) {
                    st.stopped = true;
                    break;
                }
                if (!st.created) {
                    if (std::chrono::steady_clock::now() < made_by)
                        continue;
                    why = "the watch was not made in time";
                    Members::get().heard(cfg_.endpoints[at], false);
                    break;
                }
                std::string reason;
                Ask a = ask(cfg_.endpoints[at], key, reason);
                if (at == 0)
                    Members::get().asked(cfg_.endpoints[0], a == Ask::Served);
                misses = a == Ask::Silent ? misses + 1 : 0;
                // A member without a leader ends it at once: what it holds may
                // be behind the majority's (reads go to the store meanwhile).
                if (misses >= kProbeMisses || a == Ask::Leaderless) {
                    why = reason;
                    break;
                }
                if (at != 0 && n > 1) {
                    std::string ignored;
                    bool served = ask(cfg_.endpoints[0], key, ignored) == Ask::Served;
                    Members::get().asked(cfg_.endpoints[0], served);
                    own = served ? own + 1 : 0;
                    if (own >= kOwnHealthyAsks) {
                        back = true;
                        break;
                    }
                }
            }
            link.cancel(job);
        }
        curl_easy_cleanup(w);
        if (back) {
            cur_ = 0; // the next watch, and the calls, start at the own member again
            return 0;
        }
        if (st.rc != 0) {
            if (st.rc == ZRHA_ERR_CLUSTER)
                ++cur_; // a member that failed the watch (no leader): the next watch asks the next one
            return st.rc;
        }
        if (st.stopped)
            return 0;
        if (why.empty())
            why = err[0] ? err
                  : !st.created ? "the watch was not made in time"
                  : job.result == CURLE_OK ? "the member ended the watch"
                                           : curl_easy_strerror(job.result);
        last_error_ = "cannot reach the cluster store at " + cfg_.endpoints[at] + ": " + why;
        ++cur_; // the next watch asks the next member
        return ZRHA_ERR_CLUSTER;
    }

    std::string at() const override { return cfg_.endpoints[first_heard()]; }

    // Whether every put of ops is in the store with its value, and every
    // key ops deletes is gone.
    bool holds(const std::vector<KvOp> &ops)
    {
        for (const auto &o : ops) {
            std::vector<KvItem> items;
            int64_t rev = 0;
            if (range(o.key, o.type == KvOp::Type::Put ? "" : o.range_end, 0, items, rev) != 0)
                return false;
            bool in_place = o.type == KvOp::Type::Put ? items.size() == 1 && items[0].value == o.value
                                                      : items.empty();
            if (!in_place)
                return false;
        }
        return true;
    }

private:
    // Written on the link's thread, read on the caller's.
    struct WatchState {
        EtcdKv *self;
        const std::function<bool(const std::vector<KvEvent> &, int64_t)> &fn;
        std::string buf;
        std::atomic<int> rc{0};
        std::atomic<bool> stopped{false};
        std::atomic<bool> created{false}; // the member answered the watch's creation
    };

    enum class Ask { Served, Leaderless, Silent };

    // Whether the member at url serves: a read of key that needs its
    // leader (count only), within kProbeTimeoutMs.
    Ask ask(const std::string &url, const std::string &key, std::string &reason)
    {
        if (probe_ == nullptr && (probe_ = curl_easy_init()) == nullptr) {
            reason = "cannot set up the etcd client";
            return Ask::Silent;
        }
        std::string got;
        char err[CURL_ERROR_SIZE] = "";
        setup(probe_, url + "/v3/kv/range", json{{"key", b64(key)}, {"count_only", true}}.dump(), err);
        curl_easy_setopt(probe_, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
        curl_easy_setopt(probe_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(probe_, CURLOPT_WRITEDATA, &got);
        CURLcode c = perform(probe_);
        Members::get().heard(url, c == CURLE_OK);
        if (c != CURLE_OK) {
            reason = err[0] ? err : curl_easy_strerror(c);
            return Ask::Silent;
        }
        json resp = json::parse(got, nullptr, false);
        if (resp.is_object() && resp.contains("header") && !resp.contains("code"))
            return Ask::Served;
        reason = resp.is_object() ? text(resp, "message") : "";
        if (resp.is_object() && num(resp, "code") == kGrpcUnavailable)
            return Ask::Leaderless;
        if (reason.empty())
            reason = "the answer is not etcd's";
        return Ask::Silent;
    }

    // The gateway streams one JSON object per line.
    static size_t watch_chunk(char *data, size_t size, size_t n, void *user)
    {
        auto *st = static_cast<WatchState *>(user);
        st->buf.append(data, size * n);
        size_t nl;
        while ((nl = st->buf.find('\n')) != std::string::npos) {
            std::string line = st->buf.substr(0, nl);
            st->buf.erase(0, nl + 1);
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object())
                continue;
            if (j.contains("error")) {
                // Its reader logs it after "the watch of the cluster store failed: ".
                st->self->last_error_ = "the member ended it: " + j["error"].dump();
                st->rc = ZRHA_ERR_CLUSTER;
                return 0;
            }
            const json &r = j["result"];
            st->created = true;
            if (num(r, "compact_revision") != 0 || r.value("canceled", false)) {
                st->self->last_error_ = "the watch's revision was compacted";
                st->rc = ZRHA_ERR_STATE;
                return 0;
            }
            std::vector<KvEvent> events;
            if (auto it = r.find("events"); it != r.end() && it->is_array())
                for (const auto &e : *it) {
                    KvEvent ev;
                    ev.deleted = text(e, "type") == "DELETE";
                    ev.item = item_of(e["kv"]);
                    events.push_back(ev);
                }
            if (events.empty())
                continue;
            if (!st->fn(events, num(r["header"], "revision"))) {
                st->stopped = true;
                return 0;
            }
        }
        return size * n;
    }

    const std::string &endpoint() const { return cfg_.endpoints[cur_ % cfg_.endpoints.size()]; }

    // The time-out of each try of a call that another member may serve as
    // well (a read, a renewal): a sixth of the lease time, from 0.5 to
    // 1 s, and the time in which it goes round the members again: half the
    // lease time. So a member cut off after the connection to it was made
    // (it answers nothing, refuses nothing), or one waiting for a leader
    // that was cut off, leaves the renewals time to reach another before
    // the node's presence ends.
    long retry_timeout_ms() const { return std::clamp<long>(cfg_.lease_ttl * 1000L / 6, 500, 1000); }
    long retry_budget_ms() const { return cfg_.lease_ttl * 1000L / 2; }

    static CURLcode perform(CURL *h)
    {
        CURLcode c = CURLE_OK;
        return Link::get().perform(h, c) ? c : curl_easy_perform(h);
    }

    void setup(CURL *h, const std::string &url, const std::string &body, char *err)
    {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L); // onto the link's connection rather than a new one
        if (!cfg_.ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, cfg_.ca_file.c_str());
        if (!cfg_.cert_file.empty()) {
            curl_easy_setopt(h, CURLOPT_SSLCERT, cfg_.cert_file.c_str());
            curl_easy_setopt(h, CURLOPT_SSLKEY, cfg_.key_file.c_str());
        }
    }

    // What a call is: whether another member may serve it as well, and
    // how long it may go round the members.
    enum class Kind {
        Read,          // reads: short tries, kElectionMs in all
        Lease,         // lease calls: short tries, within half the lease time
        Change,        // a transaction not sent again once it may have been applied
        GuardedChange, // one whose comparisons make a second try harmless (guarded())
    };

    // An answer of etcd's "unavailable" kind that says the member did not
    // take the call in (no leader, or it is changing): anything else of
    // that kind (a time-out, a stop) may come after a change was applied.
    static bool refused_unapplied(const std::string &msg)
    {
        for (const char *m : {"no leader", "leader changed", "not capable", "unhealthy cluster"})
            if (msg.find(m) != std::string::npos)
                return true;
        return false;
    }

    // One call, moving through the endpoints as the header says. uncertain
    // (a change): set when a try before the one that answered may have been
    // applied.
    int call(const char *path, const json &req, Kind kind, json &resp, bool *uncertain = nullptr)
    {
        using Clock = std::chrono::steady_clock;
        std::string body = req.dump();
        std::string reason;
        std::string leaderless; // a member that answered it has no leader
        size_t n = cfg_.endpoints.size();
        bool change = kind == Kind::Change || kind == Kind::GuardedChange;
        if (uncertain != nullptr)
            *uncertain = false;
        if (cur_ % n != 0 && home_again())
            cur_ = 0; // the node's own member serves again
        pass_silent();
        // A call goes round the members again while one of them timed out
        // or refused it for want of a leader (a follower waits on a leader
        // that was cut off until it hears of a new one; an election takes a
        // moment), until its time is up; at most kMaxRounds rounds.
        auto until = Clock::now() + std::chrono::milliseconds(kind == Kind::Lease ? retry_budget_ms() : kElectionMs);
        bool again = false; // a member of the round may serve in a later one
        size_t pauses = 0;
        for (size_t tried = 0; tried < n * kMaxRounds; ++tried, ++cur_) {
            if (tried % n == 0 && tried > 0) {
                long pause = kPauseMs[std::min(pauses++, std::size(kPauseMs) - 1)];
                if (!again || Clock::now() + std::chrono::milliseconds(pause) >= until)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                again = false;
            }
            url_ = endpoint();
            // A member that answered nothing lately is passed over while
            // another may answer: its silence would cost a whole try.
            if (n > 1 && Members::get().silent(url_) && first_heard() != cur_ % n)
                continue;
            long per_try = kCallTimeoutMs;
            if (!change && n > 1) { // short tries, never past the call's time
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                per_try = std::clamp<long>(left, 100, retry_timeout_ms());
            }
            std::string got;
            char *err = err_;
            err[0] = '\0';
            setup(h_, url_ + path, body, err);
            curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, per_try);
            curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(h_, CURLOPT_WRITEDATA, &got);
            CURLcode c = perform(h_);
            Members::get().heard(url_, c == CURLE_OK);
            again = again || c == CURLE_OPERATION_TIMEDOUT;
            if (c != CURLE_OK) {
                home_failure();
                reason = err[0] != '\0' ? err : curl_easy_strerror(c);
                // A member that asks for a client certificate drops a client without one.
                if (url_.rfind("https://", 0) == 0 && cfg_.cert_file.empty())
                    reason += " (no client certificate was offered: cert_file, key_file)";
                curl_off_t sent_at = 0; // 0: the request never went out (a connect that timed out)
                curl_easy_getinfo(h_, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
                if (not_sent(c) || sent_at == 0 || !change)
                    continue;
                if (!may_send_again(kind, reason, uncertain))
                    return ZRHA_ERR_CLUSTER;
                again = true;
                continue;
            }
            long status = 0;
            curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
            resp = json::parse(got, nullptr, false);
            bool is_etcd = resp.is_object() && (resp.contains("header") || resp.contains("result") ||
                                                resp.contains("code"));
            if (!is_etcd) {
                home_failure();
                reason = "the answer is not etcd's (HTTP " + std::to_string(status) + ")";
                continue;
            }
            if (status == 200 && !resp.contains("code"))
                return 0;
            std::string msg = text(resp, "message");
            if (msg.empty())
                msg = text(resp, "error");
            if (num(resp, "code") == kGrpcUnavailable) {
                home_failure();
                reason = msg;
                if (msg.find("no leader") != std::string::npos)
                    leaderless = url_;
                if (change && !refused_unapplied(msg) && !may_send_again(kind, msg, uncertain))
                    return ZRHA_ERR_CLUSTER;
                again = true; // another member, or this one once it has a leader, may serve it
                continue;
            }
            if (msg.find("raft proposal dropped") != std::string::npos) {
                reason = msg; // a follower that has no leader to hand a change to drops it unapplied
                again = true;
                continue;
            }
            last_error_ = "the cluster store at " + url_ + " refused the request: " + msg;
            return ZRHA_ERR_INTERNAL;
        }
        // A member answered, but has no leader, and no other member served:
        // the members this client reaches are not a majority.
        if (!leaderless.empty())
            reason = "the cluster store has no quorum (" + leaderless + " has no leader)";
        last_error_ = "cannot reach the cluster store at " + (n == 1 ? url_ : where()) + ": " + reason;
        if (uncertain != nullptr && *uncertain)
            last_error_ += " (the change may or may not have been applied)";
        return ZRHA_ERR_CLUSTER;
    }

    // The first member from cur_ on that was not found silent lately (cur_'s
    // own when every one was).
    size_t first_heard() const
    {
        size_t n = cfg_.endpoints.size();
        for (size_t k = 0; k < n; ++k)
            if (!Members::get().silent(cfg_.endpoints[(cur_ + k) % n]))
                return (cur_ + k) % n;
        return cur_ % n;
    }
    // Moves cur_ on to that member.
    void pass_silent()
    {
        size_t n = cfg_.endpoints.size();
        cur_ += (first_heard() + n - cur_ % n) % n;
    }

    // Whether calls start at the first endpoint (the node's own member)
    // again: where a watch of the process asks it, once it answered the
    // watch's asks for a while; else once it has not failed for kHomeAgainMs.
    bool home_again()
    {
        Members &h = Members::get();
        const std::string &home = cfg_.endpoints[0];
        if (h.known(home))
            return h.healthy(home);
        return std::chrono::steady_clock::now() >= home_failed_ + std::chrono::milliseconds(kHomeAgainMs);
    }

    // The member tried now, the first endpoint, did not serve the call.
    void home_failure()
    {
        if (cur_ % cfg_.endpoints.size() == 0)
            home_failed_ = std::chrono::steady_clock::now();
    }

    // After a try of a change that may have been applied (why): whether it
    // may be sent again; if not, the caller hears so (last_error_) and the
    // next call asks the next member, not the one that did not answer.
    bool may_send_again(Kind kind, const std::string &why, bool *uncertain)
    {
        if (kind == Kind::GuardedChange && uncertain != nullptr) {
            *uncertain = true;
            uncertain_why_ = why;
            return true;
        }
        last_error_ = "cannot reach the cluster store at " + url_ + ": " + why +
                      " (the change may or may not have been applied)";
        ++cur_;
        return false;
    }

    StoreConfig cfg_;
    CURL *h_ = nullptr;
    CURL *probe_ = nullptr; // a watch's health asks
    struct curl_slist *headers_ = nullptr;
    char err_[CURL_ERROR_SIZE] = ""; // curl's text of the last failure of h_
    size_t cur_ = 0;    // the endpoint tried first
    std::chrono::steady_clock::time_point home_failed_{}; // the last failure at the first endpoint
    std::string url_;   // the endpoint of the last call
    std::string uncertain_why_; // why a try of the last change may have been applied
};

} // namespace

} // namespace zr

extern "C" int zr_kv_etcd_open(const zr::StoreConfig *cfg, zr::Kv **out, std::string *why)
{
    try {
        auto kv = std::make_unique<zr::EtcdKv>();
        if (int rc = kv->init(*cfg, *why); rc != 0)
            return rc;
        *out = kv.release();
        return 0;
    } catch (const std::exception &e) {
        *why = std::string("the etcd client failed: ") + e.what();
        return ZRHA_ERR_INTERNAL;
    }
}
