// The process monitor's pieces: the request and reply codec, signal names,
// the retry window, the process tree from /proc, the peer check.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pmf_proc.h"
#include "pmf_proto.h"
#include "pmf_retry.h"

namespace {

using pmf::Op;
using pmf::Request;

TEST(PmfProto, RequestsSurviveTheRoundTrip)
{
    Request start;
    start.op = Op::Start;
    start.tag = "rg1,rs1,0.svc";
    start.action = "/opt/base dir/cvn_pmf_action";
    start.has_retries = true;
    start.retries = -1;
    start.period = 2;
    start.level = 0;
    start.argv = {"/bin/sh", "-c", "start 2>/dev/null", ""};
    Request stop;
    stop.op = Op::Stop;
    stop.tag = "t";
    stop.wait = 240;
    stop.signal = SIGTERM;
    Request kill_all;
    kill_all.op = Op::KillAll;
    kill_all.tag = pmf::kListTag;
    kill_all.wait = 5;
    Request dead_man;
    dead_man.op = Op::DeadMan;
    dead_man.tag = pmf::kListTag;
    dead_man.dead_man_ms = 2500;
    Request disarm = dead_man;
    disarm.dead_man_ms = 0;
    for (const Request &in : {start, stop, kill_all, dead_man, disarm}) {
        Request out;
        std::string why;
        ASSERT_TRUE(pmf::decode_request(pmf::encode_request(in), &out, &why)) << why;
        EXPECT_EQ(out.op, in.op);
        EXPECT_EQ(out.tag, in.tag);
        EXPECT_EQ(out.action, in.action);
        EXPECT_EQ(out.has_retries, in.has_retries);
        EXPECT_EQ(out.retries, in.retries);
        EXPECT_EQ(out.period, in.period);
        EXPECT_EQ(out.level, in.level);
        EXPECT_EQ(out.wait, in.wait);
        EXPECT_EQ(out.signal, in.signal);
        EXPECT_EQ(out.dead_man_ms, in.dead_man_ms);
        EXPECT_EQ(out.argv, in.argv);
    }
}

TEST(PmfProto, MalformedRequestsAreRefused)
{
    using namespace std::string_literals;
    const std::string cases[] = {
        ""s,
        "garbage"s,
        "pmf1\0c\0t\0--\0"s,              // start without a command
        "pmf1\0x\0t\0--\0"s,              // unknown operation
        "pmf1\0q\0\0--\0"s,               // empty tag
        "pmf1\0q\0t\0"s,                  // no end of options
        "pmf1\0q\0t\0z=1\0--\0"s,         // unknown option
        "pmf1\0k\0t\0--\0"s,              // signal request without a signal
        "pmf1\0k\0t\0g=99\0--\0"s,        // no such signal
        "pmf1\0q\0t\0n=x\0--\0"s,         // not a number
        "pmf1\0q\0t\0--\0cmd\0"s,         // command words on a query
        "pmf1\0q\0t\0--"s,                // last word without its end
        "pmf1\0D\0*\0--\0"s,              // dead-man switch without a time
        "pmf1\0D\0*\0m=-1\0--\0"s,       // a time below 0
        "pmf1\0D\0*\0m=86400001\0--\0"s, // above a day
        "pmf1\0q\0t\0m=5\0--\0"s,        // a dead-man time on a query
        "pmf1\0q\0a\nb\0--\0"s,           // control character in the tag
        "pmf1\0q\0"s + std::string(1024, 'x') + "\0--\0"s, // tag too long
    };
    for (const auto &c : cases) {
        Request out;
        std::string why;
        EXPECT_FALSE(pmf::decode_request(c, &out, &why)) << "case: " << c;
        EXPECT_FALSE(why.empty());
    }
}

TEST(PmfProto, RepliesAndSignals)
{
    pmf::Reply r;
    ASSERT_TRUE(pmf::decode_reply(pmf::encode_reply({1, "tag t is not registered"}), &r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "tag t is not registered");
    EXPECT_FALSE(pmf::decode_reply("", &r));
    EXPECT_FALSE(pmf::decode_reply("x\n", &r));

    struct {
        const char *text;
        int sig;
    } cases[] = {{"15", SIGTERM}, {"TERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"cont", SIGCONT},
                 {"0", -1},       {"65", -1},        {"BOGUS", -1},        {"SIG", -1},
                 {" 9", -1},      {"", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(pmf::parse_signal(c.text), c.sig) << "signal: '" << c.text << "'";
}

TEST(PmfProto, PeersOfTheSameUidOrRootOnly)
{
    EXPECT_TRUE(pmf::peer_allowed(1000, 1000));
    EXPECT_TRUE(pmf::peer_allowed(0, 1000));
    EXPECT_FALSE(pmf::peer_allowed(1001, 1000));
    EXPECT_FALSE(pmf::peer_allowed(1000, 0));
}

TEST(PmfRetry, RestartsAreCountedWithinThePeriod)
{
    pmf::RetryWindow w(2, 60000);
    EXPECT_TRUE(w.take(0));
    EXPECT_TRUE(w.take(10000));
    EXPECT_FALSE(w.take(59999)); // two within the minute already
    EXPECT_TRUE(w.take(60000));  // the first has left the window
    EXPECT_FALSE(w.take(60001));

    pmf::RetryWindow life(1, 0); // no period: the whole life counts
    EXPECT_TRUE(life.take(0));
    EXPECT_FALSE(life.take(int64_t{1} << 40));

    pmf::RetryWindow none(0, 60000);
    EXPECT_FALSE(none.take(0));

    pmf::RetryWindow unlimited(-1, 60000);
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(unlimited.take(i));
}

TEST(PmfProc, StatLinesWithOddNames)
{
    pmf::ProcInfo p;
    ASSERT_TRUE(pmf::parse_stat("123 (a) b (c)) S 45 123 123 0 -1", &p));
    EXPECT_EQ(p.pid, 123);
    EXPECT_EQ(p.ppid, 45);
    EXPECT_EQ(p.state, 'S');
    EXPECT_FALSE(pmf::parse_stat("", &p));
    EXPECT_FALSE(pmf::parse_stat("12 (x", &p));
}

TEST(PmfProc, DescendantsSkipZombiesAndKeepDepth)
{
    std::vector<pmf::ProcInfo> procs = {
        {10, 1, 'S'}, {11, 10, 'S'}, {12, 11, 'R'}, {13, 10, 'Z'}, {14, 13, 'S'}, {20, 1, 'S'}, {21, 20, 'S'},
    };
    auto d = pmf::descendants(procs, 10);
    std::map<pid_t, int> want = {{11, 1}, {12, 2}};
    EXPECT_EQ(d, want);
    EXPECT_TRUE(pmf::descendants(procs, 12).empty());
}

TEST(PmfProc, SnapshotSeesThisProcessAndItsChild)
{
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    auto d = pmf::descendants(pmf::proc_snapshot(), getpid());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(d.count(child), 1u);
}

// Requests made of random pieces of real ones never crash the parser, and
// what it accepts encodes back to a request it accepts the same way.
TEST(PmfProto, RandomRequestsAreParsedSafely)
{
    using namespace std::string_literals;
    const std::string pieces[] = {"pmf1\0"s, "c\0"s, "q\0"s, "s\0"s, "k\0"s, "t\0"s, "--\0"s, "a=/x\0"s,
                                  "n=-1\0"s, "w=3\0"s, "g=15\0"s, "C=0\0"s, "\0"s, "="s, "x"s, "\n"s};
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    int accepted = 0;
    for (int i = 0; i < 20000; i++) {
        std::string bytes = (next() % 4 != 0) ? "pmf1\0"s : ""s;
        for (unsigned n = next() % 10; n > 0; n--)
            bytes += pieces[(next() >> 8) % std::size(pieces)];
        Request req;
        std::string why;
        if (!pmf::decode_request(bytes, &req, &why))
            continue;
        accepted++;
        Request again;
        ASSERT_TRUE(pmf::decode_request(pmf::encode_request(req), &again, &why)) << why;
        EXPECT_EQ(again.tag, req.tag);
        EXPECT_EQ(again.argv, req.argv);
        EXPECT_EQ(again.signal, req.signal);
    }
    EXPECT_GT(accepted, 0);
}

} // namespace
