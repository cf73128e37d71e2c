// How far zrgmd's view of the etcd store lags behind a change made straight
// in etcd (by another node): the time from the change's answer to the view
// serving it. On an etcd member of the benchmark's own, quiet, and busy with
// another prefix's changes (state.range(0) a second: an etcd that many
// clusters, or other programs, share). Each sample is taken at a random
// moment, so that it falls anywhere in the life of the view's watch.
// Counters: the median, the 90th percentile, the largest and the mean lag,
// in ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zr_kv.h"
#include "zr_store_config.h"
#include "zrgmd_store_view.h"
#include "zrtest_etcd.h"
#include "zrtest_util.h"

namespace {

constexpr int kSamples = 60;
constexpr int kSeenWithinMs = 10000; // a sample not seen by then is reported as that

using Clock = std::chrono::steady_clock;

// One member, and a root for the view's socket.
struct Member {
    zrtest::TempDir dir{"zrlag"};
    zrtest::EtcdMembers etcd{dir.path() + "/etcd", 1};
    Member()
    {
        setenv("ZR_ROOT", dir.path().c_str(), 1);
        std::filesystem::create_directories(dir.path() + "/var/cluster/run");
    }
};

Member &member()
{
    static Member m;
    return m;
}

zr::StoreConfig config(const std::string &prefix)
{
    zr::StoreConfig cfg;
    cfg.backend = "etcd";
    cfg.endpoints = {member().etcd.endpoint(0)};
    cfg.prefix = prefix;
    cfg.direct = true;
    return cfg;
}

bool put(zr::Kv &kv, const std::string &key, const std::string &value)
{
    bool ok = false;
    int64_t rev = 0;
    return kv.txn({}, {{zr::KvOp::Type::Put, key, value, 0, ""}}, ok, rev) == 0 && ok;
}

void BM_ViewLag(benchmark::State &state)
{
    static int runs = 0;
    std::string prefix = "/lag" + std::to_string(++runs) + "/";
    std::string why;
    rgm::StoreView view;
    std::unique_ptr<zr::Kv> direct, busy;
    if (view.start(config(prefix), "n1", why) != 0 || zr::open_etcd_kv(config(prefix), direct, why) != 0 ||
        zr::open_etcd_kv(config("/busy/"), busy, why) != 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The other prefix's changes, at the rate asked, until the end.
    std::atomic<bool> over{false};
    std::thread other([&] {
        if (state.range(0) == 0)
            return;
        auto gap = std::chrono::microseconds(1000000 / state.range(0));
        auto next = Clock::now();
        for (int64_t i = 0; !over; ++i) {
            put(*busy, "/busy/k" + std::to_string(i % 1000), std::to_string(i));
            next += gap;
            std::this_thread::sleep_until(next);
        }
    });
    std::mt19937 rng(42);
    std::vector<double> lags;
    for (auto _ : state) {
        lags.clear();
        for (int s = 0; s < kSamples; ++s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
            std::string value = std::to_string(s) + "." + std::to_string(state.iterations());
            if (!put(*direct, prefix + "k", value)) {
                state.SkipWithError("the change was not made");
                break;
            }
            auto made = Clock::now();
            double ms = kSeenWithinMs;
            // Bounded by kSeenWithinMs.
            while (Clock::now() - made < std::chrono::milliseconds(kSeenWithinMs)) {
                std::vector<zr::KvItem> items;
                int64_t rev = 0;
                std::string err;
                if (view.range(prefix + "k", "", 0, items, rev, err) == 0 && !items.empty() &&
                    items[0].value == value) {
                    ms = std::chrono::duration<double, std::milli>(Clock::now() - made).count();
                    break;
                }
                usleep(100);
            }
            lags.push_back(ms);
        }
        std::sort(lags.begin(), lags.end());
        if (!lags.empty()) {
            state.counters["p50_ms"] = lags[lags.size() / 2];
            state.counters["p90_ms"] = lags[lags.size() * 9 / 10];
            state.counters["max_ms"] = lags.back();
            double sum = 0;
            for (double l : lags)
                sum += l;
            state.counters["mean_ms"] = sum / static_cast<double>(lags.size());
        }
    }
    over = true;
    other.join();
    view.stop();
}
BENCHMARK(BM_ViewLag)->Arg(0)->Arg(500)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
