// pmf_retry.h - restarts counted against a limit within a period.
#ifndef PMF_RETRY_H
#define PMF_RETRY_H

#include <cstdint>
#include <deque>
#include <utility>

namespace pmf {

class RetryWindow {
public:
    // limit: restarts allowed, -1 unlimited; period_ms: the window, 0 or
    // less for the whole life of the tag.
    RetryWindow(int limit, int64_t period_ms) : limit_(limit), period_ms_(period_ms) {}

    // Whether one more restart at `now_ms` stays within the limit; records
    // it when it does.
    bool take(int64_t now_ms);
    // Restarts counted in the window ending at now_ms.
    int count(int64_t now_ms);

    int limit() const { return limit_; }

    // The restarts counted so far (monotonic ms; the count over the whole
    // life), to be kept in a record and put back with restore().
    const std::deque<int64_t> &stamps() const { return stamps_; }
    int64_t total() const { return total_; }
    void restore(std::deque<int64_t> stamps, int64_t total)
    {
        stamps_ = std::move(stamps);
        total_ = total;
    }

private:
    void expire(int64_t now_ms);

    int limit_;
    int64_t period_ms_;
    std::deque<int64_t> stamps_; // restarts still in the window, oldest first
    int64_t total_ = 0;          // restarts over the whole life (no window)
};

} // namespace pmf

#endif // PMF_RETRY_H
