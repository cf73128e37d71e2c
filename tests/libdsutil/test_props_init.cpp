// The method command line: usage, names, and the opcode of the first pass.
#include <gtest/gtest.h>

#include "test_props_support.h"
#include "zrds.h"

using props_test::Args;
using props_test::messages;

namespace {

// Feeds argument vectors to zrds_initialize and zrds_init_ptable and checks return codes, logged
// text and the fields that get filled. The failing cases go through zrds_initialize and compare
// the whole LOG_ERR output, with usage_of building the expected usage line around argv[0]. The
// passing cases call only zrds_init_ptable and release its table with zrds_free_ptable. The
// fixture empties the captured syslog before each test, so messages from one test cannot satisfy
// or spoil another.
const std::string usage_of(const std::string &prog)
{
    return "Usage: " + prog +
           " [-c|-u] -R <resource-name> -T <type-name> -G <group-name> [-r sys_def_prop=values ...] [-x "
           "ext_prop=values ...].";
}

class PropsInit : public ::testing::Test {
protected:
    void SetUp() override { zrtest::syslog_clear(); }
};

TEST_F(PropsInit, ShortOrBadCommandLinesGiveTheUsageBeforeAnyRead)
{
    // No store exists here: any cluster read would add its own failure.
    const std::vector<std::vector<std::string>> cases = {
        {"/opt/bin/cvn_validate", "-R", "r", "-T", "ORNX.cvn", "-G"},
        {"/opt/bin/cvn_validate", "-R", "r", "-T", "ORNX.cvn"},
        {"/opt/bin/cvn_validate", "-R", "r", "-T", "ORNX.cvn", "-G", "rg", "-z"},
        {"/opt/bin/cvn_validate", "-R", "r", "-T", "ORNX.cvn", "-G", "rg", "-x"},
        {"/opt/bin/cvn_validate", "-R", "r", "-T", "ORNX.cvn", "-G", "rg", "extra", "-q"},
    };
    for (const auto &words : cases) {
        SCOPED_TRACE(words.size());
        zrtest::syslog_clear();
        // The words are copied because argv needs writable char pointers and the case table is
        // const. The copy must outlive argv, which only points into its strings.
        std::vector<std::string> w = words;
        std::vector<char *> argv;
        for (auto &s : w)
            argv.push_back(s.data());
        // argv ends in a null pointer as in main, while the argc passed below is w.size() and
        // leaves it out.
        argv.push_back(nullptr);
        zrds_ptable_t *t = reinterpret_cast<zrds_ptable_t *>(&w); // must stay untouched on failure
        EXPECT_EQ(zrds_initialize(static_cast<int>(w.size()), argv.data(), &t), -1);
        EXPECT_EQ(messages(LOG_ERR), (std::vector<std::string>{usage_of("/opt/bin/cvn_validate"),
                                                               "Failed to retrieve the resource information."}));
        // Counts records of every priority, so an extra warning or debug line would fail here even
        // though the LOG_ERR comparison passes.
        EXPECT_EQ(zrtest::syslog_records().size(), 2u);
    }
}

TEST_F(PropsInit, AbsentPlaceIsAnInternalError)
{
    // The command line itself is complete, which leaves the null table pointer as the only reason
    // to fail; no usage line is expected.
    Args a{"cvn_validate", "-R", "r", "-T", "t", "-G", "g"};
    EXPECT_EQ(zrds_initialize(a.argc(), a.argv(), nullptr), -1);
    EXPECT_EQ(messages(LOG_ERR), std::vector<std::string>{"INTERNAL ERROR: Failed to retrieve the resource "
                                                          "information: Null property table passed ."});
}

TEST_F(PropsInit, FirstPassTakesNamesMethodAndOpcode)
{
    struct Case {
        std::vector<std::string> options;
        int opcode;
    };
    // Of -c and -u the later one decides. A -g turns a plain or -u line into a group update, but
    // it does not displace an earlier -c: "-c -g" stays a create, while "-u -g" ends as
    // ZRDS_OP_UPDATE_RG and "-g -u" as ZRDS_OP_UPDATE_R.
    const Case cases[] = {
        {{}, ZRDS_OP_NONE},
        {{"-r", "Retry_count=5", "-x", "Probe_timeout=3"}, ZRDS_OP_NONE},
        {{"-c"}, ZRDS_OP_CREATE_R},
        {{"-u"}, ZRDS_OP_UPDATE_R},
        {{"-g", "Nodelist=a"}, ZRDS_OP_UPDATE_RG},
        {{"-c", "-g", "Nodelist=a"}, ZRDS_OP_CREATE_R},
        {{"-g", "Nodelist=a", "-c"}, ZRDS_OP_CREATE_R},
        {{"-c", "-u"}, ZRDS_OP_UPDATE_R},
        {{"-u", "-c"}, ZRDS_OP_CREATE_R},
        {{"-u", "-g", "Nodelist=a"}, ZRDS_OP_UPDATE_RG},
        {{"-g", "Nodelist=a", "-u"}, ZRDS_OP_UPDATE_R},
    };
    for (const Case &c : cases) {
        std::vector<std::string> w = {"/opt/ORNX/cvn/bin/cvn_svc_start", "-R", "web-1", "-T", "ORNX.cvn", "-G",
                                      "web-rg"};
        // The options go in right after the program path and keep their order, which the opcode
        // depends on.
        w.insert(w.begin() + 1, c.options.begin(), c.options.end());
        std::string trace;
        for (auto &s : w)
            trace += s + " ";
        SCOPED_TRACE(trace);
        std::vector<char *> argv;
        for (auto &s : w)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        zrds_ptable_t *t = nullptr;
        ASSERT_EQ(zrds_init_ptable(static_cast<int>(w.size()), argv.data(), &t), 0);
        EXPECT_EQ(t->method_opcode, c.opcode);
        EXPECT_STREQ(t->r_name, "web-1");
        EXPECT_STREQ(t->rt_name, "ORNX.cvn");
        EXPECT_STREQ(t->rg_name, "web-rg");
        // Only the last path component is kept as the method name, unlike the usage line, which
        // shows argv[0] in full.
        EXPECT_STREQ(t->method_name, "cvn_svc_start");
        // The first pass fills names and opcode only; the three info records stay null, so nothing
        // has been read from a store yet.
        EXPECT_EQ(t->r_info, nullptr);
        EXPECT_EQ(t->rg_info, nullptr);
        EXPECT_EQ(t->rt_info, nullptr);
        zrds_free_ptable(t);
    }
    // The loop does not clear the log, so this one check covers all cases, including the -r and -x
    // options that the first pass accepts without a word.
    EXPECT_TRUE(zrtest::syslog_records().empty());
}

TEST_F(PropsInit, MissingNamesStayAbsent)
{
    // There is no -G here. zrds_initialize answers such a line with the usage, but the first pass
    // accepts it and leaves the check to its caller.
    Args a{"cvn_probe", "-R", "web-1", "-r", "Retry_count=1", "-T", "ORNX.cvn"};
    zrds_ptable_t *t = nullptr;
    ASSERT_EQ(zrds_init_ptable(a.argc(), a.argv(), &t), 0);
    EXPECT_STREQ(t->r_name, "web-1");
    // An absent name is a null pointer, not an empty string, so code that uses the table after the
    // first pass must test for it.
    EXPECT_EQ(t->rg_name, nullptr);
    EXPECT_STREQ(t->method_name, "cvn_probe");
    zrds_free_ptable(t);
}

} // namespace
