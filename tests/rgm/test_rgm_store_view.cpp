// On the etcd store the node's zrgmd serves the store to the node's
// programs: they load no etcd client of their own while it runs, read what
// they and zrgmd wrote, and reach etcd themselves, with the same answers,
// when it does not run.
#include <gtest/gtest.h>

#include "zrgmd_fixture.h"
#include "zrtest_etcd.h"
#include "zrtest_root.h"

namespace rgmtest {

namespace {

class StoreViewTest : public ZrgmdTest {
protected:
    void SetUp() override
    {
        if (zrtest::etcd_fixture_dir().empty())
            GTEST_SKIP() << "zrgmd serves the store only on etcd";
        host = zrtest::hostname();
        root = std::make_unique<zrtest::PrivateRoot>();
        root->register_type("ORNX.lhost");
        must("group create rg -p Nodelist=" + host);
        must("resource create r -g rg -t ORNX.lhost -x HostnameList=127.0.0.1 -p Retry_count=3");
    }
    void TearDown() override
    {
        stop_zrgmd();
        root.reset();
    }
    std::string tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {std::string(ZR_BUILD_DIR) + "/tests/zrha/zrha_tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        zrtest::RunResult res = root->run(argv);
        EXPECT_EQ(res.status, 0) << res.err;
        return res.out;
    }
};

TEST_F(StoreViewTest, ProgramsGoThroughZrgmdWhileItRunsAndToEtcdWhenItDoesNot)
{
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 3\netcd-client 1\n");
    start_zrgmd();
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 3\netcd-client 0\n");
    // A change through zrgmd is read back at once, by another program.
    must("resource set r -p Retry_count=7");
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 7\netcd-client 0\n");
    EXPECT_EQ(tool({"status", "r", "rg", "1", "3"}), "1\n2\n3\n");
    EXPECT_EQ(state("resource", "r", "Status_msg"), "m3");
    ASSERT_EQ(stop_zrgmd(), 0);
    EXPECT_EQ(access(root->rooted("/var/cluster/run/zrgmd." + host + ".store.sock").c_str(), F_OK), -1);
    EXPECT_EQ(tool({"client", "r", "Retry_count"}), "0 7\netcd-client 1\n");
}

} // namespace

} // namespace rgmtest
