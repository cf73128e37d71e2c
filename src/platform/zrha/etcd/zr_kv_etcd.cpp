// libzrha_etcd.so: the key-value interface (zr_kv.h) over etcd's v3 JSON
// gateway, with libcurl and nlohmann-json. Keys and values travel in
// base64; numbers come back as strings. Every call carries
// "Grpc-Metadata-hasleader: true", so that a member without a leader
// refuses at once (and never answers a stale read) instead of waiting.
//
// Endpoints are tried in turn from the last one that answered: a call moves
// on to the next when it could not connect, or when the member refused it
// unapplied (unavailable, no leader). The first endpoint (a node lists its
// own member first) is tried first again once it has not failed for
// kHomeAgainMs: a client left on another member would otherwise pay a
// whole time-out on each change when that member is cut off later. A
// transaction whose connection broke after it was sent is not sent again
// (it may have been applied); the caller hears ZRHA_ERR_CLUSTER, and the
// next call starts at the next member. A call that another member may
// serve as well (a read, a lease call) has a short time-out per member and
// goes round the members again for a while (retry_timeout_ms).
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
constexpr size_t kMaxRounds = 4; // rounds of the members for a call another member may serve
// After a failure of the first endpoint (the node's own member), how long
// calls start at the member that answered instead.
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

    // Runs the transfer h to its end; false when the link cannot run it.
    bool perform(CURL *h, CURLcode &result)
    {
        if (m_ == nullptr)
            return false;
        Job job{h};
        std::unique_lock<std::mutex> lock(mu_);
        pending_.push_back(&job);
        curl_multi_wakeup(m_);
        done_.wait(lock, [&] { return job.done; });
        result = job.result;
        return true;
    }

private:
    struct Job {
        CURL *h;
        bool done = false;
        CURLcode result = CURLE_OK;
    };

    Link()
    {
        m_ = curl_multi_init();
        if (m_ == nullptr)
            return;
        curl_multi_setopt(m_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        io_ = std::thread([this] { loop(); });
        io_.detach();
    }

    // Bounded by the process: it ends with it.
    void loop()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (Job *j : pending_) {
                    if (curl_multi_add_handle(m_, j->h) == CURLM_OK) {
                        running_[j->h] = j;
                    } else {
                        j->result = CURLE_FAILED_INIT;
                        j->done = true;
                    }
                }
                if (!pending_.empty())
                    done_.notify_all();
                pending_.clear();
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
                    it->second->result = result;
                    it->second->done = true;
                    running_.erase(it);
                }
                done_.notify_all();
            }
            curl_multi_poll(m_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM *m_ = nullptr;
    std::thread io_;
    std::mutex mu_; // guards what follows
    std::condition_variable done_;
    std::vector<Job *> pending_;
    std::map<CURL *, Job *> running_;
};

class EtcdKv final : public Kv {
public:
    ~EtcdKv() override
    {
        if (h_ != nullptr)
            curl_easy_cleanup(h_);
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
        if (int rc = call("/v3/kv/range", req, true, resp); rc != 0)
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
        if (int rc = call("/v3/kv/txn", {{"compare", compares}, {"success", success}}, false, resp); rc != 0)
            return rc;
        succeeded = resp.value("succeeded", false);
        rev_out = num(resp["header"], "revision");
        return 0;
    }

    int lease_grant(int ttl_seconds, int64_t &id) override
    {
        json resp;
        // Asked again of another member when one does not answer: a lease
        // granted twice leaves one unused, which ends on its own.
        if (int rc = call("/v3/lease/grant", {{"TTL", std::to_string(ttl_seconds)}}, true, resp); rc != 0)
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
        if (int rc = call("/v3/lease/keepalive", {{"ID", std::to_string(id)}}, true, resp); rc != 0)
            return rc;
        ttl_left = num(resp["result"], "TTL");
        return 0;
    }

    int lease_revoke(int64_t id) override
    {
        json resp;
        return call("/v3/lease/revoke", {{"ID", std::to_string(id)}}, true, resp);
    }

    int watch(const std::string &key, const std::string &range_end, int64_t from_rev, int timeout_ms,
              const std::function<bool(const std::vector<KvEvent> &, int64_t rev)> &fn) override
    {
        json create = {{"key", b64(key)}, {"range_end", b64(range_end)}, {"start_revision", std::to_string(from_rev)}};
        std::string body = json{{"create_request", create}}.dump();
        WatchState st{this, fn, {}, 0, false, false};
        CURL *w = curl_easy_init();
        if (w == nullptr)
            return ZRHA_ERR_NOMEM;
        std::string url = endpoint() + "/v3/watch";
        char err[CURL_ERROR_SIZE] = "";
        setup(w, url, body, err);
        curl_easy_setopt(w, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
        curl_easy_setopt(w, CURLOPT_WRITEFUNCTION, watch_chunk);
        curl_easy_setopt(w, CURLOPT_WRITEDATA, &st);
        CURLcode c = perform(w);
        curl_easy_cleanup(w);
        if (st.rc == ZRHA_ERR_CLUSTER)
            ++cur_; // a member that failed the watch (no leader): the next watch asks the next one
        if (st.rc != 0)
            return st.rc;
        // The slice's end is normal once the member said the watch was made;
        // a time-out before that is a member that cannot be reached.
        if ((c == CURLE_OK || c == CURLE_OPERATION_TIMEDOUT) && st.created)
            return 0;
        if (c == CURLE_WRITE_ERROR && st.stopped)
            return 0;
        last_error_ = "cannot reach the cluster store at " + endpoint() + ": " +
                      (err[0] ? err : st.created ? curl_easy_strerror(c) : "the watch was not made in time");
        ++cur_; // the next watch asks the next member
        return ZRHA_ERR_CLUSTER;
    }

private:
    struct WatchState {
        EtcdKv *self;
        const std::function<bool(const std::vector<KvEvent> &, int64_t)> &fn;
        std::string buf;
        int rc;
        bool stopped;
        bool created; // the member answered the watch's creation
    };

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
                st->self->last_error_ = "the watch of the cluster store failed: " + j["error"].dump();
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

    // One call, moving through the endpoints as the header says.
    int call(const char *path, const json &req, bool idempotent, json &resp)
    {
        std::string body = req.dump();
        std::string reason;
        std::string leaderless; // a member that answered it has no leader
        size_t n = cfg_.endpoints.size();
        // A call that another member may serve as well goes round the
        // members again while one of them timed out and its time lasts (a
        // follower waits on a leader that was cut off until it hears of a
        // new one); at most kMaxRounds rounds.
        bool again = idempotent && n > 1;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(again ? retry_budget_ms() : 0);
        bool timed_out = false;
        auto now = std::chrono::steady_clock::now();
        if (cur_ % n != 0 && now >= home_failed_ + std::chrono::milliseconds(kHomeAgainMs))
            cur_ = 0;
        for (size_t tried = 0; tried < n * kMaxRounds; ++tried, ++cur_) {
            if (tried % n == 0 && tried > 0 && (!timed_out || std::chrono::steady_clock::now() >= until))
                break;
            if (tried % n == 0)
                timed_out = false;
            url_ = endpoint();
            std::string got;
            char *err = err_;
            err[0] = '\0';
            setup(h_, url_ + path, body, err);
            curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, again ? retry_timeout_ms() : kCallTimeoutMs);
            curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(h_, CURLOPT_WRITEDATA, &got);
            CURLcode c = perform(h_);
            timed_out = timed_out || c == CURLE_OPERATION_TIMEDOUT;
            if (c != CURLE_OK) {
                home_failure();
                reason = err[0] != '\0' ? err : curl_easy_strerror(c);
                // A member that asks for a client certificate drops a client without one.
                if (url_.rfind("https://", 0) == 0 && cfg_.cert_file.empty())
                    reason += " (no client certificate was offered: cert_file, key_file)";
                if (not_sent(c) || idempotent)
                    continue;
                last_error_ = "cannot reach the cluster store at " + url_ + ": " + reason +
                              " (the change may or may not have been applied)";
                ++cur_; // the next call asks the next member, not the one that did not answer
                return ZRHA_ERR_CLUSTER;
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
                reason = msg; // refused unapplied: another member may serve it
                if (msg.find("no leader") != std::string::npos)
                    leaderless = url_;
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
        return ZRHA_ERR_CLUSTER;
    }

    // The member tried now, the first endpoint, did not serve the call.
    void home_failure()
    {
        if (cur_ % cfg_.endpoints.size() == 0)
            home_failed_ = std::chrono::steady_clock::now();
    }

    StoreConfig cfg_;
    CURL *h_ = nullptr;
    struct curl_slist *headers_ = nullptr;
    char err_[CURL_ERROR_SIZE] = ""; // curl's text of the last failure of h_
    size_t cur_ = 0;    // the endpoint tried first
    std::chrono::steady_clock::time_point home_failed_{}; // the last failure at the first endpoint
    std::string url_;   // the endpoint of the last call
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
