// The fencing deadline of a node: moved on by the loop's renewals and by
// the renewer thread's renewals of the lease alone, never moved back, not
// moved once the node fenced itself. pmfd is not running in the private
// root: the switch's armings and the kill fail, and are only logged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

} // namespace

} // namespace rgmtest
