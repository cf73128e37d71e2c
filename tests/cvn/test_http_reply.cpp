/*
 * Drives the status range parser, its matching test and the HTTP status line reader through tables
 * of inputs and expected answers. A range text is parsed into a struct of lo/hi pairs, which the
 * matcher then takes to accept or refuse a code. The status line reader gets raw bytes with a
 * length and gives one of three outcomes: a status, a need for more bytes, or not HTTP. The cases
 * share no state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cvn_http_reply.h"

namespace {

using Ranges = std::vector<std::pair<int, int>>;

struct RangeCase {
    const char *text;
    bool ok;
    Ranges ranges;   // when ok
    const char *why; // when not
};

// Empty or blank text is valid and yields no ranges. The number of digits decides which message
// comes: "99" is read as a number and fails the 100-599 limit, while "2000" is refused as an
// element before any limit applies.
const RangeCase kRangeCases[] = {
    {"", true, {}, ""},
    {"   ", true, {}, ""},
    {"200-399", true, {{200, 399}}, ""},
    {"200,204,301-302", true, {{200, 200}, {204, 204}, {301, 302}}, ""},
    {" 200 - 299 , 404 ", true, {{200, 299}, {404, 404}}, ""},
    {"100-599", true, {{100, 599}}, ""},
    {"599", true, {{599, 599}}, ""},
    {"99", false, {}, "status 99 is outside 100-599"},
    {"600", false, {}, "status 600 is outside 100-599"},
    {"200-600", false, {}, "status 600 is outside 100-599"},
    {"399-200", false, {}, "range 399-200 ends below its start"},
    {"2000", false, {}, "an element is not a status code or a range of two"},
    {"200,", false, {}, "an element is not a status code or a range of two"},
    {",200", false, {}, "an element is not a status code or a range of two"},
    {"200-", false, {}, "a range does not end in a status code"},
    {"200-300-400", false, {}, "an element is not a status code or a range of two"},
    {"2xx", false, {}, "an element is not a status code or a range of two"},
    {"200;204", false, {}, "an element is not a status code or a range of two"},
    {"-200", false, {}, "an element is not a status code or a range of two"},
};

TEST(StatusRanges, ParseTable)
{
    for (const auto &c : kRangeCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        svc_status_ranges_t r;
        char why[128] = "";
        int rc = svc_parse_status_ranges(c.text, &r, why, sizeof why);
        if (!c.ok) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(why, c.why);
            // A failed parse has to leave no ranges behind, even when earlier elements were good,
            // as in "200-600" or "200,".
            EXPECT_EQ(r.count, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        Ranges got;
        for (int i = 0; i < r.count; ++i)
            got.emplace_back(r.range[i].lo, r.range[i].hi);
        EXPECT_EQ(got, c.ranges);
    }
}

// Builds "200,201,..." up to the limit, then adds one element more. The expected message spells
// out 32, so it must change together with SVC_STATUS_RANGES_MAX.
TEST(StatusRanges, AtMostThirtyTwoElements)
{
    std::string text;
    for (int i = 0; i < SVC_STATUS_RANGES_MAX; ++i)
        text += (i ? "," : "") + std::to_string(200 + i);
    svc_status_ranges_t r;
    char why[128] = "";
    EXPECT_EQ(svc_parse_status_ranges(text.c_str(), &r, why, sizeof why), 0);
    EXPECT_EQ(r.count, SVC_STATUS_RANGES_MAX);
    text += ",300";
    EXPECT_EQ(svc_parse_status_ranges(text.c_str(), &r, why, sizeof why), -1);
    EXPECT_STREQ(why, "more than 32 elements");
}

TEST(StatusRanges, EveryEdgeOfTheRanges)
{
    svc_status_ranges_t r;
    // A null message buffer of size 0 is allowed for a caller that does not want the reason.
    ASSERT_EQ(svc_parse_status_ranges("200,204,301-302,400-499", &r, nullptr, 0), 0);
    const std::pair<int, int> cases[] = {{199, 0}, {200, 1}, {201, 0}, {203, 0}, {204, 1}, {205, 0}, {300, 0},
                                         {301, 1}, {302, 1}, {303, 0}, {399, 0}, {400, 1}, {499, 1}, {500, 0}};
    for (auto [status, accepted] : cases)
        EXPECT_EQ(svc_status_accepted(&r, status), accepted) << status;
}

struct LineCase {
    std::string bytes;
    int outcome;
    int status; // with SVC_HTTP_STATUS
};

const LineCase kLineCases[] = {
    {"HTTP/1.1 200 OK\r\n", SVC_HTTP_STATUS, 200},
    {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n", SVC_HTTP_STATUS, 404},
    {"HTTP/1.0 200 OK\n", SVC_HTTP_STATUS, 200},
    {"HTTP/1.0 204\r\n", SVC_HTTP_STATUS, 204},
    {"HTTP/1.0 503 \n", SVC_HTTP_STATUS, 503},
    {"HTTP/2 301 Moved\r\n", SVC_HTTP_STATUS, 301},
    {"HTTP/1.0  200 OK\r\n", SVC_HTTP_STATUS, 200},
    {"HTTP/1.0 000 odd\r\n", SVC_HTTP_STATUS, 0},
    {"", SVC_HTTP_MORE, 0},
    {"HTT", SVC_HTTP_MORE, 0},
    {"HTTP/1.", SVC_HTTP_MORE, 0},
    {"HTTP/1.0 20", SVC_HTTP_MORE, 0},
    {"HTTP/1.0 200", SVC_HTTP_MORE, 0},
    {"HTTP/1.0 200 OK", SVC_HTTP_MORE, 0},
    {"HTTP/1.0 200 OK\r", SVC_HTTP_MORE, 0},
    {"SSH-2.0-OpenSSH_9.2\r\n", SVC_HTTP_NOT_HTTP, 0},
    {"http/1.0 200 OK\r\n", SVC_HTTP_NOT_HTTP, 0},
    {"HTTP/x.0 200 OK\r\n", SVC_HTTP_NOT_HTTP, 0},
    {"HTTP/1.0 2000 OK\r\n", SVC_HTTP_NOT_HTTP, 0},
    {"HTTP/1.0 20x OK\r\n", SVC_HTTP_NOT_HTTP, 0},
    {"HTTP/1.0\t200 OK\r\n", SVC_HTTP_NOT_HTTP, 0},
    {"HTTP/1.0 200 OK\rX\n", SVC_HTTP_NOT_HTTP, 0},
    {std::string("HTTP/1.0 200 O\0K\n", 17), SVC_HTTP_NOT_HTTP, 0},
    {"\x16\x03\x01\x02\x00", SVC_HTTP_NOT_HTTP, 0},
    {" HTTP/1.0 200 OK\r\n", SVC_HTTP_NOT_HTTP, 0},
};

TEST(StatusLine, Table)
{
    for (const auto &c : kLineCases) {
        SCOPED_TRACE("\"" + c.bytes + "\"");
        // Starts at -1 so that the "000" row, whose status is 0, shows that the value was really
        // written.
        int status = -1;
        EXPECT_EQ(svc_http_status_line(c.bytes.data(), c.bytes.size(), &status), c.outcome);
        if (c.outcome == SVC_HTTP_STATUS) {
            EXPECT_EQ(status, c.status);
        }
    }
}

TEST(StatusLine, EveryPrefixOfAStatusLineWaitsForMore)
{
    const std::string line = "HTTP/1.1 302 Found\r\n";
    // The rest of the line lies in memory right behind the n bytes, so reading past the given
    // length would show up as a status. The longest prefix, 19 of 20 bytes, lacks just the LF.
    for (size_t n = 0; n < line.size(); ++n) {
        int status = -1;
        EXPECT_EQ(svc_http_status_line(line.data(), n, &status), SVC_HTTP_MORE) << n;
    }
}

} // namespace
