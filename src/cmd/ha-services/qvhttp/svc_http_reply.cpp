/*
 * Turns a text of accepted status codes into a table of ranges, tests a code against that table,
 * and finds the code in the first line of an HTTP reply. No state is kept between calls: the
 * ranges live in the caller's structure, which the parser fills and the test reads. The reply
 * scanner works on whatever bytes have arrived and tells an undecided line from a wrong one, so a
 * caller can read more and ask again with the data from its start.
 */
#include "cvn_http_reply.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kLowest = 100;
constexpr int kHighest = 599;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

void say(char *why, size_t size, const char *fmt, int a = 0, int b = 0)
{
    if (why != nullptr && size > 0)
        // cppcheck-suppress wrongPrintfScanfArgNum ; fmt is one of this file's formats, of 0 to 2 numbers
        snprintf(why, size, fmt, a, b);
}

// A status code at p (advanced past it): 1 to 3 digits read as a number; -1
// when there is no digit, or more than 3.
int code_at(const char *&p)
{
    int n = 0;
    int digits = 0;
    while (is_digit(*p)) {
        // Stopping at the fourth digit keeps n at 999 or less.
        if (++digits > 3)
            return -1;
        n = n * 10 + (*p - '0');
        ++p;
    }
    return digits == 0 ? -1 : n;
}

} // namespace

// For example "200-299, 404" gives {200, 299} and {404, 404}. Every failure sets count back to 0,
// so no half-read list is left behind.
int svc_parse_status_ranges(const char *text, svc_status_ranges_t *out, char *why, size_t why_size)
{
    out->count = 0;
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (is_blank(*p))
        ++p;
    // Blank text is a valid empty list, while a missing element within a list, as in "200,,404",
    // fails in code_at.
    if (*p == '\0')
        return 0;
    for (;;) {
        while (is_blank(*p))
            ++p;
        int lo = code_at(p);
        if (lo < 0) {
            say(why, why_size, "an element is not a status code or a range of two");
            out->count = 0;
            return -1;
        }
        int hi = lo;
        while (is_blank(*p))
            ++p;
        if (*p == '-') {
            ++p;
            while (is_blank(*p))
                ++p;
            hi = code_at(p);
            if (hi < 0) {
                say(why, why_size, "a range does not end in a status code");
                out->count = 0;
                return -1;
            }
            while (is_blank(*p))
                ++p;
        }
        if (*p != '\0' && *p != ',') {
            say(why, why_size, "an element is not a status code or a range of two");
            out->count = 0;
            return -1;
        }
        if (lo < kLowest || lo > kHighest || hi < kLowest || hi > kHighest) {
            say(why, why_size, "status %d is outside %d-599", lo < kLowest || lo > kHighest ? lo : hi, kLowest);
            out->count = 0;
            return -1;
        }
        if (hi < lo) {
            say(why, why_size, "range %d-%d ends below its start", lo, hi);
            out->count = 0;
            return -1;
        }
        // Checked before the element is stored, so count never exceeds SVC_STATUS_RANGES_MAX.
        if (out->count == SVC_STATUS_RANGES_MAX) {
            say(why, why_size, "more than %d elements", SVC_STATUS_RANGES_MAX);
            out->count = 0;
            return -1;
        }
        out->range[out->count].lo = lo;
        out->range[out->count].hi = hi;
        out->count++;
        if (*p == '\0')
            return 0;
        // Another element must follow, so a trailing comma as in "200," is an error.
        ++p; // the comma
    }
}

// Both ends of a range count as inside; an empty list accepts no status.
int svc_status_accepted(const svc_status_ranges_t *ranges, int status)
{
    for (int i = 0; i < ranges->count && i < SVC_STATUS_RANGES_MAX; ++i)
        if (status >= ranges->range[i].lo && status <= ranges->range[i].hi)
            return 1;
    return 0;
}

// "HTTP/1.1 200 OK" with its line end sets *status to 200, while "HTTP/1.1 20" asks for more.
// *status is written only together with SVC_HTTP_STATUS.
int svc_http_status_line(const char *data, size_t len, int *status)
{
    // Walks the grammar one byte at a time; running out of bytes before a
    // decision is SVC_HTTP_MORE.
    static const char kName[] = "HTTP/";
    size_t i = 0;
    for (; i < sizeof kName - 1; ++i) {
        if (i == len)
            return SVC_HTTP_MORE;
        if (data[i] != kName[i])
            return SVC_HTTP_NOT_HTTP;
    }
    if (i == len)
        return SVC_HTTP_MORE;
    if (!is_digit(data[i++]))
        return SVC_HTTP_NOT_HTTP;
    if (i == len)
        return SVC_HTTP_MORE;
    // The minor version is optional, so "HTTP/2 200" is read as well.
    if (data[i] == '.') {
        if (++i == len)
            return SVC_HTTP_MORE;
        if (!is_digit(data[i++]))
            return SVC_HTTP_NOT_HTTP;
    }
    if (i == len)
        return SVC_HTTP_MORE;
    if (data[i] != ' ')
        return SVC_HTTP_NOT_HTTP;
    while (i < len && data[i] == ' ')
        ++i;
    int code = 0;
    for (int d = 0; d < 3; ++d, ++i) {
        if (i == len)
            return SVC_HTTP_MORE;
        if (!is_digit(data[i]))
            return SVC_HTTP_NOT_HTTP;
        code = code * 10 + (data[i] - '0');
    }
    if (i == len)
        return SVC_HTTP_MORE;
    // A fourth digit is refused here, as in "2000"; a line end right after the code is accepted.
    if (data[i] != ' ' && data[i] != '\r' && data[i] != '\n')
        return SVC_HTTP_NOT_HTTP;
    // The reason phrase runs to the end of the line; a CR only right before LF.
    for (; i < len; ++i) {
        if (data[i] == '\n') {
            *status = code;
            return SVC_HTTP_STATUS;
        }
        // A CR that is the last byte so far is undecided: the loop ends and more data is asked
        // for.
        if (data[i] == '\r' && i + 1 < len && data[i + 1] != '\n')
            return SVC_HTTP_NOT_HTTP;
        if (data[i] == '\0')
            return SVC_HTTP_NOT_HTTP;
    }
    return SVC_HTTP_MORE;
}
