/*
 * Keeps a sliding time window of probe cycles and decides from the failure amounts in it whether
 * to do nothing, restart or fail over. The records form a doubly linked list, newest at s_list and
 * oldest at s_oldest, with p_next leading to older ones. zrds_fm_init must come first; each
 * zrds_fm_evaluate then adds one record, drops those older than s_interval and compares the new
 * sum with s_theresold. The list owns its records until they age out or zrds_fm_close frees them.
 * No lock is taken here, so callers must not use one history from two threads at once.
 */
#include "zrds_fm_history.h"

#include <syslog.h>

#include <cstdlib>

#include "zrds_util_log.h"

namespace {

// Unsigned 32-bit age of `older` as seen from `now`: a time stamp later than
// now (the clock was set back) wraps to a huge age and counts as outside.
uint32_t age(uint32_t now, uint32_t older) { return now - older; }

uint32_t clock_now() { return static_cast<uint32_t>(zrds_fm_timesec()); }

// Makes the first record of a history; calloc leaves both links null, as a list of one needs.
zrds_probe_record_t *create_record(float status)
{
    auto *r = static_cast<zrds_probe_record_t *>(calloc(1, sizeof(zrds_probe_record_t)));
    if (r == nullptr)
        return nullptr;
    r->p_status = status;
    r->p_tstamp = clock_now();
    return r;
}

// Makes the newer neighbour of `r` the tail (or empties the list when `r`
// has none), so that `r` and every older record are off the list.
void cut_before(zrds_probe_summary_t *s, zrds_probe_record_t *r)
{
    // A null p_prev marks the head, so cutting there leaves no record and both ends must be
    // cleared together.
    zrds_probe_record_t *newer = r->p_prev;
    if (newer == nullptr) {
        s->s_list = nullptr;
        s->s_oldest = nullptr;
        return;
    }
    newer->p_next = nullptr;
    s->s_oldest = newer;
}

// The chain must already be off the list, or s_list or s_oldest would point at freed memory.
void free_from(zrds_probe_record_t *r)
{
    while (r != nullptr) {
        // Read before the free, since r's link is gone afterwards.
        zrds_probe_record_t *older = r->p_next;
        free(r);
        r = older;
    }
}

// Takes ownership of rec, whose p_prev must be null because it becomes the head. The sum is built
// anew on each call, so amounts that have aged out need no subtraction.
int insert_record(zrds_probe_summary_t *s, zrds_probe_record_t *rec)
{
    s->s_current = 0.0f;
    for (zrds_probe_record_t *r = s->s_list; r != nullptr; r = r->p_next) {
        // Records run from newest to oldest, so the first one outside the window ends the scan and
        // takes all older ones with it. An age equal to s_interval still counts: with 300, a
        // record 300 seconds old stays and one of 301 goes.
        if (age(rec->p_tstamp, r->p_tstamp) > static_cast<uint32_t>(s->s_interval)) {
            cut_before(s, r);
            r->p_prev = nullptr;
            free_from(r);
            break;
        }
        s->s_current += r->p_status;
    }
    // The head has no newer record: when it aged out above, cut_before
    // emptied the list, so s_list is no freed record here.
    if (s->s_list != nullptr) {
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): see above
        s->s_list->p_prev = rec;
        rec->p_next = s->s_list;
        s->s_list = rec;
    } else {
        s->s_list = rec;
        s->s_oldest = rec;
    }
    if (s->s_oldest == nullptr)
        s->s_oldest = rec;
    // The scan covered only the earlier records, so the new amount is added here.
    s->s_current += rec->p_status;
    return 0;
}

// The oldest record when it has aged out of the window, detached for reuse;
// otherwise NULL.
zrds_probe_record_t *take_aged_oldest(zrds_probe_summary_t *s)
{
    // Only the tail is looked at; further aged records are left for insert_record to free.
    zrds_probe_record_t *old = s->s_oldest;
    if (old == nullptr || age(clock_now(), old->p_tstamp) <= static_cast<uint32_t>(s->s_interval))
        return nullptr;
    cut_before(s, old);
    // The record goes back in as the head, so links from its old place must not survive.
    old->p_next = nullptr;
    old->p_prev = nullptr;
    return old;
}

void zrds_fm_print_probe_record(const zrds_probe_record_t *r, int level)
{
    if (r == nullptr) {
        zrds_syslog_debug(level, "\tProbe Record is NULL\n");
        return;
    }
    zrds_syslog_debug(
        level, "\tp=<%p>\tp_prev=<%p>\tp_next=<%p>\tp_tstamp=<%u>\tp_status=<%1.1f>\n",
        static_cast<const void *>(r), static_cast<const void *>(r->p_prev),
        static_cast<const void *>(r->p_next), r->p_tstamp, static_cast<double>(r->p_status));
}

} // namespace

int zrds_fm_init(zrds_probe_summary_t **summary, const zrds_ptable_t *ptable)
{
    if (summary == nullptr)
        return -1;
    *summary = nullptr;
    if (ptable == nullptr || ptable->r_info == nullptr || ptable->r_info->sysdef == nullptr) {
        zrds_internal_error("Cannot create the probe history: NULL property table");
        return -1;
    }
    auto *s = static_cast<zrds_probe_summary_t *>(calloc(1, sizeof(zrds_probe_summary_t)));
    if (s == nullptr)
        return 12;
    // Both limits are copied once, so a later change in the table does not reach this history.
    s->s_interval = ptable->r_info->sysdef->retry_interval;
    s->s_theresold = static_cast<float>(ptable->r_info->sysdef->retry_count);
    *summary = s;
    return 0;
}

int zrds_fm_close(zrds_probe_summary_t **summary)
{
    if (summary == nullptr || *summary == nullptr)
        return 0;
    free_from((*summary)->s_list);
    free(*summary);
    *summary = nullptr;
    return 0;
}

int zrds_fm_evaluate(zrds_probe_summary_t *s, float status, float response)
{
    // The list is empty only before the first recorded cycle, so this branch also seeds s_perf
    // once.
    if (s->s_list == nullptr) {
        zrds_probe_record_t *first = create_record(status);
        if (first == nullptr)
            return ZRDS_FM_NOMEM;
        s->s_list = first;
        s->s_oldest = first;
        s->s_perf = response;
        return status >= 1.0f ? ZRDS_FM_RESTART : ZRDS_FM_NO_ACTION;
    }

    zrds_probe_record_t *rec = take_aged_oldest(s);
    if (rec == nullptr) {
        rec = static_cast<zrds_probe_record_t *>(calloc(1, sizeof(zrds_probe_record_t)));
        if (rec == nullptr)
            return ZRDS_FM_NOMEM;
    }
    rec->p_status = status;
    rec->p_tstamp = clock_now();
    insert_record(s, rec);

    // A moving average that gives the new response one eighth of the weight: with s_perf 0.8 and
    // response 1.6, (5.6 + 1.6) * 0.125 = 0.9. Failed cycles leave it alone.
    if (status == 0.0f && s->s_perf > 0.0f)
        s->s_perf = static_cast<float>((static_cast<double>(s->s_perf) * 7.0 + response) * 0.125);
    // A successful cycle asks for nothing, even while older failures keep s_current high.
    if (status == 0.0f)
        return ZRDS_FM_NO_ACTION;
    // Tested before the restart limit, since a sum that reaches both must fail over. With
    // s_theresold 2, cycles of 0.5, 0.5 and 1.0 inside the window give no action, then a restart
    // at 1.0, then failover at 2.0.
    if (s->s_current >= s->s_theresold)
        return ZRDS_FM_FAILOVER;
    if (s->s_current >= 1.0f)
        return ZRDS_FM_RESTART;
    return ZRDS_FM_NO_ACTION;
}

float zrds_fm_perf(const zrds_probe_summary_t *s) { return s->s_perf; }

void zrds_fm_print_probe_summary(const zrds_probe_summary_t *s, int level)
{
    if (s == nullptr) {
        zrds_syslog_debug(level, "Probe Summary is NULL\n");
        return;
    }
    zrds_syslog_debug(level, "Printing Probe Summary for <%p>\n", static_cast<const void *>(s));
    zrds_syslog_debug(level, "s_list <%p>:\n", static_cast<const void *>(s->s_list));
    for (const zrds_probe_record_t *r = s->s_list; r != nullptr; r = r->p_next)
        zrds_fm_print_probe_record(r, level);
    zrds_syslog_debug(level, "s_oldest <%p>\n", static_cast<const void *>(s->s_oldest));
    zrds_syslog_debug(level, "s_interval <%d>\n", s->s_interval);
    zrds_syslog_debug(level, "s_theresold <%2.2f>\n", static_cast<double>(s->s_theresold));
    zrds_syslog_debug(level, "s_current <%2.2f>\n", static_cast<double>(s->s_current));
    zrds_syslog_debug(level, "s_perf <%5.2f>\n", static_cast<double>(s->s_perf));
}
