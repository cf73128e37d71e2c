// The fencing deadline of a node: moved on by the loop's renewals and by
// the renewer thread's renewals of the lease alone, never moved back, not
// moved once the node fenced itself (pmfd is not running in that test's
// private root: the switch's armings and the kill fail, and are only
// logged); what pmfd's answers to the armings make the node do.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zr_clock.h"
#include "zrgmd_fence.h"
#include "zrtest_root.h"

namespace rgmtest {

namespace {

TEST(FenceDeadline, MovesOnWithEitherRenewalNeverBackAndNotOnceFenced)
{
    zrtest::PrivateRoot root; // no pmfd, no address: nothing of the machine is reached
    constexpr int64_t t = 1000000;
    rgm::Fence f("n1", 3000); // deadline: sent + 3000 - 500
    struct Step {
        const char *what;
        char by;         // 'l' the loop's renewal, 'r' the renewer's, 'c' a check at at
        int64_t at;
        int64_t deadline; // after the step
        bool fenced;
    };
    const std::vector<Step> steps = {
        {"the renewer before any renewal of the loop", 'r', t, 0, false},
        {"the loop's first renewal", 'l', t, t + 2500, false},
        {"the renewer, later", 'r', t + 1000, t + 3500, false},
        {"the renewer, earlier than the deadline it gave", 'r', t + 500, t + 3500, false},
        {"the loop, earlier", 'l', t + 200, t + 3500, false},
        {"a check just before the deadline", 'c', t + 3499, t + 3500, false},
        {"the renewer, sent once the deadline had passed", 'r', t + 3500, t + 3500, false},
        {"a check at the deadline", 'c', t + 3500, t + 3500, true},
        {"the renewer once fenced", 'r', t + 4000, t + 3500, true},
    };
    for (const auto &s : steps) {
        if (s.by == 'l')
            f.renewed(s.at, rgm::HeldAddresses());
        else if (s.by == 'r')
            f.lease_renewed(s.at);
        else
            f.check(s.at);
        EXPECT_EQ(f.deadline(), s.deadline) << s.what;
        EXPECT_EQ(f.fenced(), s.fenced) << s.what;
    }
    f.rejoined();
    f.renewed(t + 5000, rgm::HeldAddresses());
    EXPECT_EQ(f.deadline(), t + 7500);
    EXPECT_FALSE(f.fenced());
}

// The renewer thread renews for a loop that began a renewal lately, or that
// waits for the daemon's lock while a worker holds it over slow calls to
// the store; not for a loop that hangs.
TEST(FenceRenewer, CoversALoopThatWaitsForTheDaemonsLockButNotOneThatHangs)
{
    constexpr int64_t t = 1000000;
    struct Case {
        const char *what;
        int64_t now, last_beat, waits_since;
        bool covered;
    } cases[] = {
        {"a renewal begun just now", t, t, 0, true},
        {"the last renewal begun 10 s ago", t + 10000, t, 0, true},
        {"a loop that hangs: no renewal for 10 s and more", t + 10001, t, 0, false},
        {"a loop waiting 20 s for a worker's store calls", t + 20000, t, t, true},
        {"a loop waiting 60 s", t + 60000, t, t, true},
        {"a loop waiting over 60 s", t + 60001, t, t, false},
        {"a loop that began waiting 5 s after its last renewal", t + 64000, t, t + 5000, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rgm::loop_goes_round(c.now, c.last_beat, c.waits_since), c.covered) << c.what;
}

// What a fence and the switch's armings made pmfd and the fence say, in order.
std::vector<std::string> fence_lines(const zrtest::PrivateRoot &root)
{
    std::vector<std::string> out;
    for (const auto &r : root.syslog()) {
        bool ours = (r.ident == "pmfd" && (r.message.find("dead-man switch") != std::string::npos ||
                                           r.message.find("every tag is killed") != std::string::npos)) ||
                    r.message.find("fencing itself") != std::string::npos;
        if (ours)
            out.push_back(std::to_string(r.priority) + "|" + r.message.substr(0, r.message.find(": every process")));
    }
    return out;
}

// A renewal sent before the deadline may come back after pmfd's switch
// fired and killed every tag. pmfd's answer to the arming that follows
// says so, and the node fences itself as if its deadline had passed (its
// fence disarms the switch, which ends the saying). One that comes back
// in time fences nothing; nor does the arming after a fence of zrgmd's
// own that raced the switch's deadline, once the node rejoined.
TEST(FenceArming, ARenewalThatCameBackAfterTheSwitchFiredFencesTheNode)
{
    zrtest::PrivateRoot root;
    root.start_pmfd();
    constexpr int64_t kTtl = 20000; // deadline: sent + 19500; pmfd's switch armed for what is left of it
    const std::string fired = "3|dead-man switch not armed again within ";
    const std::string fence = ": fencing itself before another node may take its groups over";
    const std::string kill = "4|every tag is killed by request", disarmed = "5|dead-man switch disarmed";
    struct Case {
        const char *what;
        int64_t left;    // from the loop's renewal to its deadline
        char then;       // 'r' a renewal of the renewer sent before the deadline; 'c' zrgmd's check at it
        bool wait_fired; // that renewal comes back once pmfd's switch fired
        bool fenced;
        std::vector<std::string> said; // the beginnings of what pmfd and the fence said, in order
    } cases[] = {
        {"a renewal that came back in time", kTtl - 1000, 'r', false, false, {}},
        {"a renewal that came back after the switch fired", 300, 'r', true, true,
         {fired, "5|dead-man switch armed: every tag is killed unless it is armed again within ",
          "3|node n1 found the dead-man switch of pmfd fired before its renewal came back" + fence, kill,
          disarmed}},
        {"zrgmd's own fence at the deadline, the switch's due after it", 2000, 'c', false, true,
         {"3|node n1 renewed its presence in the cluster store last 19500 ms ago" + fence, kill, disarmed}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rgm::Fence f("n1", kTtl);
        f.renewed(zr::mono_ms() - (kTtl - 500) + c.left, rgm::HeldAddresses());
        int64_t deadline = f.deadline();
        root.syslog_clear();
        if (c.wait_fired) {
            ASSERT_TRUE(zrtest::wait_until(
                [&] { return !fence_lines(root).empty() && fence_lines(root)[0].rfind(fired, 0) == 0; }, 10000));
        }
        if (c.then == 'r')
            f.lease_renewed(std::min(deadline - 1, zr::mono_ms()));
        else
            f.check(deadline);
        EXPECT_EQ(f.fenced(), c.fenced);
        std::vector<std::string> said = fence_lines(root);
        ASSERT_EQ(said.size(), c.said.size()) << testing::PrintToString(said);
        for (size_t i = 0; i < c.said.size(); ++i)
            EXPECT_EQ(said[i].rfind(c.said[i], 0), 0u) << said[i];
        // Rejoined (or going on), the next renewal arms the switch again: it
        // fences nothing, even once the deadline pmfd's switch had is past.
        if (c.fenced) {
            ASSERT_TRUE(zrtest::wait_until([&] { return zr::mono_ms() > deadline + 300; }, 5000));
        }
        f.rejoined();
        root.syslog_clear();
        f.renewed(zr::mono_ms(), rgm::HeldAddresses());
        EXPECT_FALSE(f.fenced());
        for (const auto &line : fence_lines(root))
            EXPECT_EQ(line.find("fencing itself"), std::string::npos) << line;
    }
}

} // namespace

} // namespace rgmtest
