// zrha_fixture.h - a private root with a small registered type, a group and
// a resource, for the HA API's tests.
#ifndef ZRHA_FIXTURE_H
#define ZRHA_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "zrha.h"
#include "zrtest_root.h"

namespace zrtest {

// One property of each kind, with and without defaults.
inline const char *kTestType = R"(# a type for the HA API's tests
type TEST.web
rt RT_basedir string /opt/TEST/web/bin
rt START string web_start
rt Failover boolean TRUE
rt API_version int 2
rt Installed_nodes stringarray
rt Init_nodes enum(RG_PRIMARIES|RT_INSTALLED_NODES) RT_INSTALLED_NODES
resource Retry_count int 2
resource Failover_mode enum(NONE|HARD|SOFT) SOFT
resource Scalable boolean FALSE
resource Port_list stringarray
resource Network_resources_used stringarray
extension Confdir_list stringarray
extension Probe_timeout int 30
extension Secure boolean FALSE
extension Mode enum(FAST|SLOW) SLOW
extension Label string
)";

// Gives each test its own root holding rg1 and r1. r1 sets only Port_list and Confdir_list, so a
// test that reads Retry_count, say, relies on the default of 2 declared in kTestType.
class StoreTest : public ::testing::Test {
protected:
    // Order matters: the temporary stream closes at the end of its statement, so the text is on
    // disk before register_type gets the path, and r1 needs both its type and rg1.
    void SetUp() override
    {
        // rg1's Nodelist below repeats these two node names; change them together.
        root = std::make_unique<PrivateRoot>(std::vector<std::pair<std::string, int>>{{hostname(), 1}, {"nodeb", 2}});
        std::string file = root->path() + "/test.reg";
        std::ofstream(file) << kTestType;
        root->register_type(file);
        must("group create rg1 -p Nodelist=" + hostname() + ",nodeb");
        must("resource create r1 -g rg1 -t TEST.web -p Port_list=8080/tcp,8081/tcp -x Confdir_list=/a,/b");
    }
    void TearDown() override { root.reset(); }

    // Returns void because ASSERT_EQ needs it. A failure leaves only this function, so the caller
    // runs on to its next statement.
    void must(const std::string &args)
    {
        RunResult res = root->zrctl(args);
        ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.err;
    }

    std::unique_ptr<PrivateRoot> root;
};

} // namespace zrtest

#endif // ZRHA_FIXTURE_H
