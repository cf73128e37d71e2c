// The key-value calls of a node's programs through the node's zrgmd
// (zr_kv_wire.h), so that they share its one etcd client and its view.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "zr_kv_wire.h"
#include "zr_paths.h"
#include "zr_store_kv.h"
#include "zr_store_config.h"
#include "zr_unix.h"
#include "zrha.h"

namespace zr {

std::string kv_store_socket(const std::string &node) { return run_dir() + "/zrgmd." + node + ".store.sock"; }

bool wire_send(int fd, const std::string &framed)
{
    size_t done = 0;
    while (done < framed.size()) {
        ssize_t n = send(fd, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

bool read_all(int fd, char *p, size_t n)
{
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

bool wire_recv(int fd, std::string &msg)
{
    uint32_t n = 0;
    if (!read_all(fd, reinterpret_cast<char *>(&n), sizeof n) || n > kWireMaxMessage)
        return false;
    msg.resize(n);
    return read_all(fd, msg.data(), n);
}

namespace {

// How long a call waits at most for zrgmd's answer. Its view answers
// within its own bounds (a catch-up wait, then etcd's call time-outs on
// each endpoint); a zrgmd that does not answer by then is stuck, and is
// taken for gone.
constexpr int kAnswerSeconds = 30;

// Calls through zrgmd's socket; when zrgmd goes away (or answers nothing
// within kAnswerSeconds), the same calls straight to etcd (the slower
// road, with the same answers).
class SocketKv final : public Kv {
public:
    SocketKv(UniqueFd fd, StoreConfig cfg) : fd_(std::move(fd)), cfg_(std::move(cfg))
    {
        struct timeval tv = {kAnswerSeconds, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~SocketKv() override
    {
        if (answerable_ != nullptr)
            munmap(const_cast<int64_t *>(answerable_), kWireMapBytes);
    }
    SocketKv(const SocketKv &) = delete;
    SocketKv &operator=(const SocketKv &) = delete;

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
        if (direct_)
            return pass(direct_->range(key, range_end, rev, out, rev_out));
        WireOut w;
        w.u8(static_cast<uint8_t>(WireOp::Range));
        w.str(key);
        w.str(range_end);
        w.i64(rev);
        std::string ans;
        if (!ask(w, ans))
            return direct() != 0 ? ZRHA_ERR_CLUSTER : pass(direct_->range(key, range_end, rev, out, rev_out));
        WireIn in(ans);
        int rc = answer(in);
        if (rc != 0)
            return rc;
        rev_out = in.i64();
        return wire_items(in, out) ? 0 : garbled();
    }

    int range_since(const std::string &key, const std::string &range_end, int64_t since_rev, bool &unchanged,
                    std::vector<KvItem> &out, int64_t &rev_out) override
    {
        unchanged = false;
        if (direct_)
            return pass(direct_->range(key, range_end, 0, out, rev_out));
        if (still_current(key, range_end, since_rev)) {
            unchanged = true;
            rev_out = since_rev;
            return 0;
        }
        WireOut w;
        w.u8(static_cast<uint8_t>(WireOp::RangeSince));
        w.str(key);
        w.str(range_end);
        w.i64(since_rev);
        std::string ans;
        if (!ask(w, ans))
            return direct() != 0 ? ZRHA_ERR_CLUSTER : pass(direct_->range(key, range_end, 0, out, rev_out));
        WireIn in(ans);
        if (int rc = answer(in); rc != 0)
            return rc;
        unchanged = in.u8() != 0;
        rev_out = in.i64();
        if (unchanged)
            return in.ok() ? 0 : garbled();
        return wire_items(in, out) ? 0 : garbled();
    }

    int txn(const std::vector<KvCompare> &cmp, const std::vector<KvOp> &ops, bool &succeeded,
            int64_t &rev_out) override
    {
        if (direct_)
            return pass(direct_->txn(cmp, ops, succeeded, rev_out));
        WireOut w;
        w.u8(static_cast<uint8_t>(WireOp::Txn));
        w.u32(static_cast<uint32_t>(cmp.size()));
        for (const auto &c : cmp) {
            w.u8(static_cast<uint8_t>(c.test));
            w.str(c.key);
            w.str(c.range_end);
            w.i64(c.rev);
        }
        w.u32(static_cast<uint32_t>(ops.size()));
        for (const auto &op : ops) {
            w.u8(static_cast<uint8_t>(op.type));
            w.str(op.key);
            w.str(op.value);
            w.i64(op.lease);
            w.str(op.range_end);
        }
        std::string ans;
        if (!ask(w, ans)) {
            // The change may have reached etcd before zrgmd went: not sent again.
            fd_.reset();
            last_error_ = timed_out_ ? "the node's zrgmd did not answer a change of the cluster store within " +
                                           std::to_string(kAnswerSeconds) +
                                           " s (the change may or may not have been applied)"
                                     : "the node's zrgmd went away during a change of the cluster store";
            return ZRHA_ERR_CLUSTER;
        }
        WireIn in(ans);
        int rc = answer(in);
        if (rc != 0)
            return rc;
        succeeded = in.u8() != 0;
        rev_out = in.i64();
        return in.ok() ? 0 : garbled();
    }

    int lease_grant(int ttl_seconds, int64_t &id) override
    {
        return simple(WireOp::Grant, ttl_seconds, id, [&](Kv &k) { return k.lease_grant(ttl_seconds, id); });
    }
    int lease_keepalive(int64_t id, int64_t &ttl_left) override
    {
        return simple(WireOp::Keepalive, id, ttl_left, [&](Kv &k) { return k.lease_keepalive(id, ttl_left); });
    }
    int lease_revoke(int64_t id) override
    {
        int64_t none = 0;
        return simple(WireOp::Revoke, id, none, [&](Kv &k) { return k.lease_revoke(id); });
    }

    int watch(const std::string &key, const std::string &range_end, int64_t from_rev, int timeout_ms,
              const std::function<bool(const std::vector<KvEvent> &, int64_t rev)> &fn) override
    {
        if (direct() != 0)
            return ZRHA_ERR_CLUSTER;
        return pass(direct_->watch(key, range_end, from_rev, timeout_ms, fn));
    }

    // Asks for the view's shared answerable revision (without it every read
    // asks); false when zrgmd did not answer.
    bool map()
    {
        WireOut w;
        w.u8(static_cast<uint8_t>(WireOp::Map));
        std::string ans;
        UniqueFd got;
        if (!wire_send(fd_.get(), w.framed()) || !recv_with_fd(ans, got))
            return false;
        WireIn in(ans);
        int rc = static_cast<int>(in.i64());
        in.str();
        std::string prefix = in.str();
        struct stat st {};
        if (rc != 0 || !in.ok() || !got.valid() || fstat(got.get(), &st) != 0 ||
            st.st_size < static_cast<off_t>(kWireMapBytes))
            return in.ok();
        void *m = mmap(nullptr, kWireMapBytes, PROT_READ, MAP_SHARED, got.get(), 0);
        if (m == MAP_FAILED)
            return true;
        answerable_ = static_cast<const int64_t *>(m);
        view_prefix_ = prefix;
        view_end_ = kv_prefix_end(prefix);
        return true;
    }

private:
    // One whole answer, and the descriptor that came on it (if any).
    bool recv_with_fd(std::string &msg, UniqueFd &got)
    {
        uint32_t n = 0;
        WireFdMsg m(&n, sizeof n);
        ssize_t r;
        do
            r = recvmsg(fd_.get(), &m.mh, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        while (r < 0 && errno == EINTR);
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m.mh); c != nullptr; c = CMSG_NXTHDR(&m.mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
                got.reset(fd);
            }
        }
        if (r != static_cast<ssize_t>(sizeof n) || (m.mh.msg_flags & MSG_CTRUNC) != 0 || n > kWireMaxMessage)
            return false;
        msg.resize(n);
        return read_all(fd_.get(), msg.data(), n);
    }

    // Whether a read of [key, end) last answered at since is still the
    // view's answer: the view says so and zrgmd is still there.
    bool still_current(const std::string &key, const std::string &end, int64_t since) const
    {
        if (answerable_ == nullptr || since == 0 || !fd_.valid() ||
            key.compare(0, view_prefix_.size(), view_prefix_) != 0 || end.empty() || end > view_end_ ||
            __atomic_load_n(answerable_, __ATOMIC_ACQUIRE) != since)
            return false;
        // Nothing is due on an idle connection: an event means zrgmd is gone.
        struct pollfd p = {fd_.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    bool ask(const WireOut &w, std::string &ans)
    {
        if (!fd_.valid())
            return false;
        errno = 0;
        if (wire_send(fd_.get(), w.framed()) && wire_recv(fd_.get(), ans))
            return true;
        timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
        fd_.reset();
        return false;
    }

    int answer(WireIn &in)
    {
        int rc = static_cast<int>(in.i64());
        std::string err = in.str();
        if (!in.ok())
            return garbled();
        if (rc != 0)
            last_error_ = err;
        return rc;
    }

    int garbled()
    {
        fd_.reset();
        last_error_ = "the node's zrgmd answered what is not a store answer";
        return ZRHA_ERR_INTERNAL;
    }

    int simple(WireOp op, int64_t arg, int64_t &result, const std::function<int(Kv &)> &fallback)
    {
        if (direct_)
            return pass(fallback(*direct_));
        WireOut w;
        w.u8(static_cast<uint8_t>(op));
        w.i64(arg);
        std::string ans;
        if (!ask(w, ans))
            return direct() != 0 ? ZRHA_ERR_CLUSTER : pass(fallback(*direct_));
        WireIn in(ans);
        if (int rc = answer(in); rc != 0)
            return rc;
        if (op != WireOp::Revoke)
            result = in.i64();
        return in.ok() ? 0 : garbled();
    }

    // Opens the road straight to etcd: 0, or non-zero with last_error_.
    int direct()
    {
        if (direct_)
            return 0;
        std::string why;
        if (int rc = open_etcd_kv(cfg_, direct_, why); rc != 0) {
            last_error_ = why;
            return rc;
        }
        return 0;
    }

    int pass(int rc)
    {
        if (rc != 0)
            last_error_ = direct_->last_error();
        return rc;
    }

    UniqueFd fd_;
    StoreConfig cfg_;
    std::unique_ptr<Kv> direct_;
    bool timed_out_ = false;              // the last call through zrgmd had no answer in time
    const int64_t *answerable_ = nullptr; // zrgmd's shared answerable revision (kWireMapBytes)
    std::string view_prefix_, view_end_;  // what its view holds
};

} // namespace

int open_node_kv(const StoreConfig &cfg, const std::string &node, std::unique_ptr<Kv> &out)
{
    UniqueFd fd = unix_connect(kv_store_socket(node));
    // Only a zrgmd of this user or root may answer for the store.
    if (!fd.valid() || !peer_allowed(fd.get(), nullptr, nullptr))
        return ZRHA_ERR_NORGM;
    auto kv = std::make_unique<SocketKv>(std::move(fd), cfg);
    if (!kv->map())
        return ZRHA_ERR_NORGM;
    out = std::move(kv);
    return 0;
}

} // namespace zr
