// What an operator meets around zrgmd's methods: a mistake in a command
// line is refused before any method runs.
#include <syslog.h>

#include "rgm_fixture.h"

namespace rgmtest {

namespace {

// The first three rows give a non-integer value and expect status 2. The last gives a valid
// integer, 4, but names an extension property with -p instead of -x, and expects status 1.
TEST_F(RgmTest, AValueOfTheWrongTypeIsAUsageErrorBeforeAnyMethodRuns)
{
    struct Case {
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {"resource set web -x Level=abc", 2, "zrctl: value \"abc\" of property Level is not an integer\n"},
        {"resource create w2 -g rg1 -t ZT.app -x Level=1.5", 2,
         "zrctl: value \"1.5\" of property Level is not an integer\n"},
        {"group set rg1 -p Pingpong_interval=soon", 2,
         "zrctl: value \"soon\" of property Pingpong_interval is not an integer\n"},
        {"resource set web -p Level=4", 1,
         "zrctl: resource web has no property Level (Level is an extension property of type ZT.app: use -x "
         "Level=...)\n"},
    };
    // Standard error is compared whole, final newline included, so a reworded zrctl message must
    // be changed here too.
    for (const auto &c : cases) {
        RunResult r = zrctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // Checked once after the loop, so a method run by any of the four commands fails it.
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "no VALIDATE ran";
    for (const auto &rec : root->syslog())
        EXPECT_EQ(rec.message.find("INTERNAL ERROR"), std::string::npos) << rec.message;
}

} // namespace

} // namespace rgmtest
