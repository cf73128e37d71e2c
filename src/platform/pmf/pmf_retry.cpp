/*
 * Counts restarts either as timestamps that age out of a window or, without a period, as one
 * lifetime total.
 */
#include "pmf_retry.h"

namespace pmf {

void RetryWindow::expire(int64_t now_ms)
{
    // A stamp expires at exactly period_ms_: with 60000, one taken at 1000 goes at 61000.
    while (!stamps_.empty() && now_ms - stamps_.front() >= period_ms_)
        stamps_.pop_front();
}

int RetryWindow::count(int64_t now_ms)
{
    if (period_ms_ <= 0)
        return static_cast<int>(total_);
    expire(now_ms);
    return static_cast<int>(stamps_.size());
}

bool RetryWindow::take(int64_t now_ms)
{
    if (limit_ >= 0 && count(now_ms) >= limit_)
        return false;
    if (period_ms_ <= 0) {
        total_++;
        return true;
    }
    // An unlimited tag keeps no history: nothing ever reads it.
    if (limit_ >= 0)
        stamps_.push_back(now_ms);
    return true;
}

} // namespace pmf
