// The storage check: storage resources in the dependency lists, in the same
// or another group, mounted here, online here, elsewhere or nowhere, against
// a real store and the machine's real mount table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_fault.h"
#include "zrtest_root.h"

namespace {

// Runs zrds_mtkp_check on small property tables and checks its return value, its outcome and its
// log messages. MtkpCheck creates storage resources in a private two-node root, each with its own
// mix of mount points, group and state on each node, and Table names some of them as dependencies
// of the resource "ws". The check then reads those resources from the store and compares their
// mount points with the mount table. Injected faults and the mount table path outlast a single
// call, so they are reset after each test, while the log is cleared wherever messages are
// compared.
const std::string kOther = "zrpeer2";

// A string array that owns its strings.
class StrArray {
public:
    explicit StrArray(const std::vector<std::string> &v) : strings_(v)
    {
        // The pointers are taken once strings_ is complete. Adding strings later, or copying the
        // object, would leave them pointing at the wrong storage.
        for (auto &s : strings_)
            ptrs_.push_back(s.data());
        arr_.count = static_cast<uint32_t>(ptrs_.size());
        // An empty list is a valid array with a count of 0 and no values, which differs from
        // having no array at all.
        arr_.values = ptrs_.empty() ? nullptr : ptrs_.data();
    }
    zrha_str_array_t *get() { return &arr_; }

private:
    std::vector<std::string> strings_;
    std::vector<char *> ptrs_;
    zrha_str_array_t arr_{};
};

// The property table fields the check reads: names, both dependency lists
// and the group's node list.
struct Table {
    // Null for nodes gives a table without a node list, which the check treats as an error, while
    // an empty vector gives a list of no nodes, which is accepted.
    Table(const std::vector<std::string> &deps, const std::vector<std::string> &weak,
          const std::vector<std::string> *nodes)
        : deps_(deps), weak_(weak)
    {
        if (nodes != nullptr)
            nodes_ = std::make_unique<StrArray>(*nodes);
        // The table is a chain of pointers between members of this object, so it must stay where
        // it was built and live until the check returns.
        sp.resource_dependencies = deps_.get();
        sp.resource_dependencies_weak = weak_.get();
        r.sysdef = &sp;
        rg.nodelist = nodes_ ? nodes_->get() : nullptr;
        // These names match the resource and group the fixture creates. The group name decides
        // which dependencies count as belonging to another group.
        t.r_name = "ws";
        t.rg_name = "rg";
        t.rt_name = "ORNX.cvn";
        t.r_info = &r;
        t.rg_info = &rg;
    }
    StrArray deps_, weak_;
    std::unique_ptr<StrArray> nodes_;
    zrds_sysdef_prop_t sp{};
    zrds_r_info_t r{};
    zrds_rg_info_t rg{};
    zrds_ptable_t t{};
};

// Added to failed assertions, so that a wrong outcome shows what the check logged on its way.
std::string all_lines()
{
    std::string s;
    for (const auto &l : zrtest::syslog_lines(zrtest::syslog_records()))
        s += l + "\n";
    return s;
}

class MtkpCheck : public ::testing::Test {
protected:
    MtkpCheck() : root_({{zrtest::hostname(), 1}, {kOther, 2}}) {}

    void SetUp() override
    {
        host_ = zrtest::hostname();
        missing_ = root_.path() + "/mnt/data";
        missing2_ = root_.path() + "/mnt/logs";
        mkdir((root_.path() + "/mnt").c_str(), 0755);
        mkdir(missing_.c_str(), 0755); // a directory, but no file system is mounted on it
        // Types have to be registered before the resources that use them, and groups created
        // before their resources.
        register_variant("ORNX.cvn", "ORNX.cvn");
        root_.register_type("ORNX.Mountkeeper");
        // The two variants are copies of the storage type that differ only in name, so they show
        // that the type name has to match exactly, including its case.
        register_variant("ORNX.Mountkeeper", "ORNX.Mountkeeper.2");
        register_variant("ORNX.Mountkeeper", "ornx.mountkeeper");
        ok("group create rg -p Nodelist=" + host_ + "," + kOther);
        ok("group create rg2 -p Nodelist=" + host_ + "," + kOther);
        ok("resource create ws -g rg -t ORNX.cvn");
        ok("resource create other-ws -g rg -t ORNX.cvn");
        // "/" is mounted on every machine.
        storage("mounted", "rg", "/", "OFFLINE", "OFFLINE");
        storage("here", "rg", missing_, "ONLINE", "OFFLINE");
        storage("elsewhere", "rg", missing_, "OFFLINE", "ONLINE");
        // Has two missing mount points, which lets a test see that only the first one is reported.
        storage("nowhere", "rg", missing_ + "," + missing2_, "OFFLINE", "OFFLINE");
        storage("empty", "rg", "", "OFFLINE", "OFFLINE");
        // Mounted and online on both nodes, so nothing but its group can make the check reject it.
        storage("foreign", "rg2", "/", "ONLINE", "ONLINE");
        ok("resource create versioned -g rg -t ORNX.Mountkeeper.2 -x FilesystemMountPoints=" + missing_);
        ok("resource create lowercase -g rg -t ornx.mountkeeper -x FilesystemMountPoints=" + missing_);
        zrtest::syslog_clear();
    }
    // A test that points the check at another mount table, or leaves a hook in place, would
    // otherwise affect the tests that run after it in the same process.
    void TearDown() override
    {
        zrtest::fault_clear();
        zrds_mtkp_set_table(nullptr);
    }

    void ok(const std::string &args)
    {
        zrtest::RunResult res = root_.zrctl(args);
        // A failed ASSERT leaves only this helper. The failure is recorded, but SetUp carries on
        // with its next command.
        ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.err;
    }
    void storage(const std::string &name, const std::string &group, const std::string &mounts,
                 const std::string &here, const std::string &other)
    {
        ok("resource create " + name + " -g " + group + " -t ORNX.Mountkeeper -x FilesystemMountPoints=" +
           mounts);
        // Sets the state on each node directly, without bringing anything online, so state and
        // actual mounts can disagree as a test needs.
        ok("resource set " + name + " --force -p Resource_state@" + host_ + "=" + here + " --force -p Resource_state@" + kOther +
           "=" + other);
    }
    // A copy of a type of types/ under a name, without its VALIDATE method
    // (the method programs are not installed in this root).
    void register_variant(const std::string &type, const std::string &name)
    {
        std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/" + type);
        std::string file = root_.path() + "/" + name + ".type";
        std::ofstream out(file);
        std::string line;
        // Drops the VALIDATE line and rewrites the line starting with "type " to the new name; the
        // other lines are copied as they are.
        while (std::getline(in, line))
            if (line.rfind("rt VALIDATE ", 0) != 0)
                out << (line.rfind("type ", 0) == 0 ? "type " + name : line) << "\n";
        // Closed explicitly so that the buffered text is in the file before the registration reads
        // it.
        out.close();
        root_.register_type(file);
    }

    zrtest::PrivateRoot root_;
    std::string host_, missing_, missing2_;
};

// Shows how several dependencies combine: one that is elsewhere outweighs one that is local and
// lets the scan go on, so a later one in another group still decides. One that is online nowhere
// ends the scan at once, before "foreign" is looked at. A mounted file system counts as local even
// when its resource is offline on both nodes.
TEST_F(MtkpCheck, OutcomesOfDependencies)
{
    struct Case {
        const char *what;
        std::vector<std::string> deps, weak;
        int outcome;
    };
    const Case cases[] = {
        {"no dependencies", {}, {}, ZRDS_MTKP_NONE},
        {"another type only", {"other-ws"}, {}, ZRDS_MTKP_NONE},
        {"empty mount point list", {"empty"}, {}, ZRDS_MTKP_NONE},
        {"type with a suffix", {"versioned"}, {}, ZRDS_MTKP_NONE},
        {"type in another case", {"lowercase"}, {}, ZRDS_MTKP_NONE},
        {"mounted here, offline everywhere", {"mounted"}, {}, ZRDS_MTKP_ONLINE_LOCAL},
        {"not mounted, online here", {"here"}, {}, ZRDS_MTKP_ONLINE_LOCAL},
        {"not mounted, online on the other node", {"elsewhere"}, {}, ZRDS_MTKP_ONLINE_ELSEWHERE},
        {"weak dependency only", {}, {"elsewhere"}, ZRDS_MTKP_ONLINE_ELSEWHERE},
        {"one mounted, one elsewhere", {"mounted", "elsewhere"}, {}, ZRDS_MTKP_ONLINE_ELSEWHERE},
        {"online nowhere", {"other-ws"}, {"nowhere"}, ZRDS_MTKP_NOT_ONLINE},
        {"another group after one elsewhere", {"elsewhere", "foreign"}, {}, ZRDS_MTKP_WRONG_GROUP},
        {"online nowhere ends the scan", {"nowhere", "foreign"}, {}, ZRDS_MTKP_NOT_ONLINE},
    };
    std::vector<std::string> nodes = {host_, kOther};
    for (const Case &c : cases) {
        Table tb(c.deps, c.weak, &nodes);
        zrtest::syslog_clear();
        int outcome = -1;
        EXPECT_EQ(zrds_mtkp_check(&tb.t, &outcome), 0) << c.what << "\n" << all_lines();
        EXPECT_EQ(outcome, c.outcome) << c.what << "\n" << all_lines();
    }
}

// A wrong group is logged as an error, while storage that is online nowhere is only an
// informational message, since the caller learns of it from the outcome. Both calls still return
// 0.
TEST_F(MtkpCheck, MessagesOfTheDecidingOutcomes)
{
    std::vector<std::string> nodes = {host_, kOther};
    {
        Table tb({"foreign"}, {}, &nodes);
        int outcome = -1;
        ASSERT_EQ(zrds_mtkp_check(&tb.t, &outcome), 0);
        EXPECT_EQ(outcome, ZRDS_MTKP_WRONG_GROUP);
        auto recs = zrtest::syslog_records();
        ASSERT_EQ(recs.size(), 1u) << all_lines();
        EXPECT_EQ(recs[0].priority, LOG_ERR);
        EXPECT_EQ(recs[0].message, "Resource <foreign> must be in the same resource group as <ws>.");
    }
    zrtest::syslog_clear();
    {
        Table tb({"nowhere"}, {}, &nodes);
        int outcome = -1;
        ASSERT_EQ(zrds_mtkp_check(&tb.t, &outcome), 0);
        EXPECT_EQ(outcome, ZRDS_MTKP_NOT_ONLINE);
        auto recs = zrtest::syslog_records();
        std::vector<std::pair<int, std::string>> got;
        for (const auto &r : recs)
            got.emplace_back(r.priority, r.message);
        // Only the first missing mount point is named.
        std::vector<std::pair<int, std::string>> want = {
            {LOG_DEBUG, "No filesystem mounted on " + missing_ + "."},
            {LOG_INFO, "Resource nowhere is not online anywhere."},
        };
        EXPECT_EQ(got, want) << all_lines();
    }
}

// The dependency is online only on the peer, so the result depends on whether the node list leads
// the check there: with this host alone, or no nodes, it counts as not online anywhere.
TEST_F(MtkpCheck, NodeListEdges)
{
    std::string upper = host_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        const char *what;
        std::vector<std::string> nodes;
        int outcome;
    };
    // This node's own entry is never read (a name that is no member would
    // fail the read), whatever its case.
    const Case cases[] = {
        {"only this node", {host_}, ZRDS_MTKP_NOT_ONLINE},
        {"empty node list", {}, ZRDS_MTKP_NOT_ONLINE},
        {"this node in other case, then the peer", {upper, kOther}, ZRDS_MTKP_ONLINE_ELSEWHERE},
    };
    for (const Case &c : cases) {
        Table tb({"elsewhere"}, {}, &c.nodes);
        int outcome = -1;
        ASSERT_EQ(zrds_mtkp_check(&tb.t, &outcome), 0) << c.what << "\n" << all_lines();
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
}

// On failure the return value alone carries the result. The 77 is a marker that must still be
// there afterwards.
TEST_F(MtkpCheck, FailuresLeaveTheOutcomeAlone)
{
    std::vector<std::string> nodes = {host_, kOther};
    struct Case {
        const char *what;
        std::vector<std::string> deps;
        bool nodelist;
        const char *table;
        std::string message;
    };
    const Case cases[] = {
        {"unknown dependency", {"no-such-resource"}, true, nullptr,
         "Failed to retrieve the resource handle: "},
        {"no node list", {"elsewhere"}, false, nullptr, "INTERNAL ERROR: nodelist is null."},
        {"unreadable mount table", {"mounted"}, true, "/nonexistent/mounts",
         "INTERNAL ERROR: fopen : No such file or directory."},
    };
    for (const Case &c : cases) {
        Table tb(c.deps, {}, c.nodelist ? &nodes : nullptr);
        // Set for every case, so a null entry also undoes a path left by an earlier round.
        zrds_mtkp_set_table(c.table);
        zrtest::syslog_clear();
        int outcome = 77;
        EXPECT_EQ(zrds_mtkp_check(&tb.t, &outcome), ZRDS_MTKP_ERR) << c.what;
        EXPECT_EQ(outcome, 77) << c.what;
        auto recs = zrtest::syslog_records();
        ASSERT_FALSE(recs.empty()) << c.what;
        // Only the last record is checked, because debug lines may come before the error.
        EXPECT_EQ(recs.back().priority, LOG_ERR) << c.what;
        // Tests that the message starts with the expected text; the handle failure goes on with
        // further detail that is not compared.
        EXPECT_EQ(recs.back().message.rfind(c.message, 0), 0u) << c.what << ": " << recs.back().message;
    }
}

TEST_F(MtkpCheck, ChangedConfigurationRestartsTheScan)
{
    std::vector<std::string> nodes = {host_, kOther};
    // The second dependency's state read meets a changed configuration: the
    // scan starts over from the first list's first name, counters reset.
    zrtest::fault_add("zrha_resource_get", "Resource_state_Node", ZRHA_ERR_SEQID, 1);
    // "mounted" is settled by the mount table, so the first state read for another node belongs to
    // "elsewhere", by which time one dependency has already been counted.
    Table tb({"mounted", "elsewhere"}, {}, &nodes);
    int outcome = -1;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(zrds_mtkp_check(&tb.t, &outcome), 0) << all_lines();
    EXPECT_EQ(outcome, ZRDS_MTKP_ONLINE_ELSEWHERE);
    // Only a lower bound is checked, slightly below the full second, so a slow machine does not
    // fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "pauses 1 s";
}

TEST_F(MtkpCheck, RealChangeUnderTheOpenHandle)
{
    std::vector<std::string> nodes = {host_, kOther};
    // The storage's mount points change to "/" while its handle is open,
    // after they were read: the scan starts over and finds them mounted.
    zrtest::fault_hook("zrha_resource_get", "Resource_state",
                       root_.rooted("/usr/cluster/bin/zrctl") + " resource set nowhere -x FilesystemMountPoints=/");
    Table tb({"nowhere"}, {}, &nodes);
    int outcome = -1;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(zrds_mtkp_check(&tb.t, &outcome), 0) << all_lines();
    EXPECT_EQ(outcome, ZRDS_MTKP_ONLINE_LOCAL) << all_lines();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "pauses 1 s";
}

} // namespace
