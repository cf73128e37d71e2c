// On etcd a node's presence is a key on a lease: once a beat found the key
// in place, renew() keeps the lease alive with one call and no read of the
// store, so that a renewal never waits for a snapshot or for a view that
// lags behind a slow store.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "zr_clock.h"
#include "zr_kv.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zr_store_kv.h"
#include "zrtest_etcd.h"
#include "zrtest_root.h"

namespace zrtest {

namespace {

// The store's calls, counted on their way to etcd.
struct Calls {
    std::atomic<int> reads{0}, txns{0}, keepalives{0};
};

class CountingKv final : public zr::Kv {
public:
    CountingKv(std::unique_ptr<zr::Kv> kv, Calls &calls) : kv_(std::move(kv)), calls_(calls) {}
    int range(const std::string &key, const std::string &end, int64_t rev, std::vector<zr::KvItem> &out,
              int64_t &rev_out) override
    {
        ++calls_.reads;
        return pass(kv_->range(key, end, rev, out, rev_out));
    }
    int range_since(const std::string &key, const std::string &end, int64_t since, bool &unchanged,
                    std::vector<zr::KvItem> &out, int64_t &rev_out) override
    {
        ++calls_.reads;
        return pass(kv_->range_since(key, end, since, unchanged, out, rev_out));
    }
    int txn(const std::vector<zr::KvCompare> &cmp, const std::vector<zr::KvOp> &ops, bool &ok,
            int64_t &rev_out) override
    {
        ++calls_.txns;
        return pass(kv_->txn(cmp, ops, ok, rev_out));
    }
    int lease_grant(int ttl, int64_t &id) override { return pass(kv_->lease_grant(ttl, id)); }
    int lease_keepalive(int64_t id, int64_t &ttl_left) override
    {
        ++calls_.keepalives;
        return pass(kv_->lease_keepalive(id, ttl_left));
    }
    int lease_revoke(int64_t id) override { return pass(kv_->lease_revoke(id)); }
    int watch(const std::string &key, const std::string &end, int64_t from, int timeout_ms,
              const std::function<bool(const std::vector<zr::KvEvent> &, int64_t)> &fn) override
    {
        return pass(kv_->watch(key, end, from, timeout_ms, fn));
    }
    std::string where() const override { return kv_->where(); }

private:
    int pass(int rc)
    {
        last_error_ = kv_->last_error();
        return rc;
    }
    std::unique_ptr<zr::Kv> kv_;
    Calls &calls_;
};

class PresenceRenewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (etcd_fixture_dir().empty())
            GTEST_SKIP() << "the presence is a lease only on etcd";
        root = std::make_unique<PrivateRoot>();
        std::string why;
        ASSERT_TRUE(zr::load_store_config(cfg, why)) << why;
        cfg.direct = true;
        store = open_counted(calls);
        other = open_counted(other_calls);
    }
    std::unique_ptr<zr::Store> open_counted(Calls &c)
    {
        std::unique_ptr<zr::Kv> kv;
        std::unique_ptr<zr::Store> s;
        std::string why;
        EXPECT_EQ(zr::open_etcd_kv(cfg, kv, why), 0) << why;
        EXPECT_EQ(zr::KvStore::open(std::make_unique<CountingKv>(std::move(kv), c), cfg, false, s, why), 0) << why;
        return s;
    }
    int beat(int pid)
    {
        return store->write([&] { return zr::rgm_beat(*store, node, pid, zr::wall_ms()); });
    }
    // The pid of node's presence as another client reads it (0: none).
    int present()
    {
        int pid = 0;
        bool down = true;
        EXPECT_EQ(other->read([&] { return other->presence(node, zr::wall_ms(), pid, down); }), 0);
        return down ? 0 : pid;
    }
    struct Renewal {
        int rc = -1;
        bool renewed = false;
        int reads = 0, txns = 0, keepalives = 0;
    };
    Renewal renew(int pid)
    {
        calls.reads = calls.txns = calls.keepalives = 0;
        Renewal r;
        r.rc = store->renew(node, pid, r.renewed);
        r.reads = calls.reads;
        r.txns = calls.txns;
        r.keepalives = calls.keepalives;
        return r;
    }

    std::unique_ptr<PrivateRoot> root;
    zr::StoreConfig cfg;
    Calls calls, other_calls;
    std::unique_ptr<zr::Store> store, other;
    std::string node = hostname();
};

TEST_F(PresenceRenewTest, OnceABeatFoundThePresenceInPlaceARenewalIsOneCallThatReadsNothing)
{
    Renewal first = renew(42); // no beat yet: nothing is known to be in place
    EXPECT_EQ(first.rc, 0);
    EXPECT_FALSE(first.renewed);
    EXPECT_EQ(first.reads + first.txns + first.keepalives, 0);
    ASSERT_EQ(beat(42), 0); // places the key on a new lease
    ASSERT_EQ(present(), 42);
    EXPECT_FALSE(renew(42).renewed) << "the first beat wrote the key: the next one finds it";
    ASSERT_EQ(beat(42), 0);
    struct Case {
        int pid;
        bool renewed;
        int keepalives;
    } cases[] = {
        {42, true, 1}, // in place: the lease alone
        {42, true, 1}, // and again
        {43, false, 0}, // another pid: a beat writes it
        {0, false, 0},  // zrgmd ends: a beat writes it
    };
    for (const auto &c : cases) {
        Renewal r = renew(c.pid);
        EXPECT_EQ(r.rc, 0) << c.pid;
        EXPECT_EQ(r.renewed, c.renewed) << c.pid;
        EXPECT_EQ(r.reads, 0) << c.pid;
        EXPECT_EQ(r.txns, 0) << c.pid;
        EXPECT_EQ(r.keepalives, c.keepalives) << c.pid;
    }
    EXPECT_EQ(present(), 42);
    // Inside a transaction a renewal leaves it to the beat.
    bool inside = true;
    ASSERT_EQ(store->read([&] { return store->renew(node, 42, inside); }), 0);
    EXPECT_FALSE(inside);
}

TEST_F(PresenceRenewTest, ALeaseThatLapsedIsNotRenewedAndTheNextBeatPlacesThePresenceAgain)
{
    ASSERT_EQ(beat(7), 0);
    ASSERT_EQ(beat(7), 0);
    ASSERT_TRUE(renew(7).renewed);
    // The lease ends under the store (as when etcd let it lapse): its key goes with it.
    std::unique_ptr<zr::Kv> kv;
    std::string why;
    ASSERT_EQ(zr::open_etcd_kv(cfg, kv, why), 0) << why;
    std::vector<zr::KvItem> items;
    int64_t rev = 0;
    ASSERT_EQ(kv->range(cfg.prefix + "rgm/" + zr::kv_escape(node), "", 0, items, rev), 0);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(kv->lease_revoke(items[0].lease), 0);
    ASSERT_EQ(present(), 0);
    Renewal lapsed = renew(7);
    EXPECT_EQ(lapsed.rc, 0);
    EXPECT_FALSE(lapsed.renewed);
    EXPECT_EQ(lapsed.keepalives, 1);
    EXPECT_FALSE(renew(7).renewed) << "nothing is in place until a beat";
    ASSERT_EQ(beat(7), 0);
    EXPECT_EQ(present(), 7);
    ASSERT_EQ(beat(7), 0);
    Renewal again = renew(7);
    EXPECT_TRUE(again.renewed);
    EXPECT_EQ(again.reads, 0);
    EXPECT_EQ(present(), 7);
}

} // namespace

} // namespace zrtest
