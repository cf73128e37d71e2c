// zr_kv_wire.h - the key-value calls between a node's programs and its
// zrgmd, over zrgmd's owner-only socket run_dir()/zrgmd.<node>.store.sock.
//
// Each message is a 32-bit length (host order: both ends are on one
// machine) and its bytes. A request is an op (u8) and its fields; an answer
// is rc (i32), the error text, and the op's results. Strings are a 32-bit
// length and their bytes; numbers 64-bit.
//   range:     key, range_end, rev          -> rev, n x (key, value, create, mod, lease)
//   range_since: key, range_end, since_rev  -> unchanged (u8), rev, and unless
//                                              unchanged the items as range
//   txn:       n x (test, key, range_end, rev), n x (type, key, value, lease, range_end)
//                                           -> ok (u8), rev
//   grant:     ttl                          -> id
//   keepalive: id                           -> ttl_left
//   revoke:    id                           -> nothing
//   map:       nothing                      -> the view's prefix; a read-only
//                                              descriptor of kWireMapBytes rides
//                                              on the answer (SCM_RIGHTS)
//
// The mapped descriptor holds one 64-bit number, the view's answerable
// revision: while the view's watch runs and it holds every change made
// through it, its revision, else 0. A client whose last read of the view's
// prefix was at that revision may answer from what it read without asking.
#ifndef ZR_KV_WIRE_H
#define ZR_KV_WIRE_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zr_kv.h"

namespace zr {

enum class WireOp : uint8_t { Range = 1, Txn = 2, Grant = 3, Keepalive = 4, Revoke = 5, RangeSince = 6, Map = 7 };

// The size of the mapped answerable revision.
constexpr size_t kWireMapBytes = 4096;

// The largest message either end accepts.
constexpr uint32_t kWireMaxMessage = 64u << 20;

std::string kv_store_socket(const std::string &node);

class WireOut {
public:
    void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { buf_.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void i64(int64_t v) { buf_.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void str(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        buf_ += s;
    }
    // The message with its length in front.
    std::string framed() const
    {
        std::string out;
        uint32_t n = static_cast<uint32_t>(buf_.size());
        out.append(reinterpret_cast<const char *>(&n), sizeof n);
        return out + buf_;
    }

private:
    std::string buf_;
};

class WireIn {
public:
    explicit WireIn(const std::string &msg) : p_(msg.data()), end_(msg.data() + msg.size()) {}
    bool ok() const { return ok_; }
    uint8_t u8()
    {
        uint8_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    int64_t i64()
    {
        int64_t v = 0;
        take(&v, sizeof v);
        return v;
    }
    std::string str()
    {
        uint32_t n = u32();
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            return "";
        }
        std::string s(p_, n);
        p_ += n;
        return s;
    }
    // A count of items each at least min_bytes long: bounded by what is left.
    uint32_t count(size_t min_bytes)
    {
        uint32_t n = u32();
        if (static_cast<size_t>(end_ - p_) / (min_bytes == 0 ? 1 : min_bytes) < n)
            ok_ = false;
        return ok_ ? n : 0;
    }

private:
    void take(void *out, size_t n)
    {
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            return;
        }
        memcpy(out, p_, n);
        p_ += n;
    }
    const char *p_;
    const char *end_;
    bool ok_ = true;
};

// The items of a range answer, and reading them back.
inline void wire_items(WireOut &w, const std::vector<KvItem> &items)
{
    w.u32(static_cast<uint32_t>(items.size()));
    for (const auto &it : items) {
        w.str(it.key);
        w.str(it.value);
        w.i64(it.create_rev);
        w.i64(it.mod_rev);
        w.i64(it.lease);
    }
}

inline bool wire_items(WireIn &in, std::vector<KvItem> &out)
{
    out.clear();
    uint32_t n = in.count(4 * 2 + 8 * 3);
    out.reserve(n);
    for (uint32_t i = 0; i < n && in.ok(); ++i) {
        KvItem it;
        it.key = in.str();
        it.value = in.str();
        it.create_rev = in.i64();
        it.mod_rev = in.i64();
        it.lease = in.i64();
        out.push_back(std::move(it));
    }
    return in.ok();
}

// A message header over one buffer with room for one descriptor (the map
// answer's); it points into itself, so it stays where it is made.
struct WireFdMsg {
    WireFdMsg(void *p, size_t n) : iov{p, n}
    {
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
    }
    WireFdMsg(const WireFdMsg &) = delete;
    WireFdMsg &operator=(const WireFdMsg &) = delete;
    struct iovec iov;
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr mh {};
};

// Whole messages over a blocking socket; false when the peer is gone or the
// message is too long.
bool wire_send(int fd, const std::string &framed);
bool wire_recv(int fd, std::string &msg);

} // namespace zr

#endif // ZR_KV_WIRE_H
