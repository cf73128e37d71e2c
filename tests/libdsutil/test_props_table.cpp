// The property table's debug dump and release operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test_props_support.h"
#include "zrds.h"

using props_test::Args;
using props_test::DebugLevel;
using props_test::messages;

namespace {

// Checks how the library writes a property table to the log and how it releases one. Lists and
// FullTable build a filled zrds_ptable_t whose pointers lead to members of the same object, and
// full_dump holds the lines it must produce, in order. Several tests change a few fields, call
// zrds_print_ptable and compare the captured LOG_DEBUG messages with a copy of full_dump edited in
// the same way. The captured log is shared state, so it is cleared before each test and again
// between dumps that are compared separately. The release test builds its table on the heap
// instead, because there the library frees the parts.
struct Lists {
    // Writable arrays rather than literals, because the string lists hold char pointers. Each size
    // must leave room for the terminating null: "80/tcp" needs 7.
    char a[2] = "a", b[2] = "b", c[2] = "c", p1[7] = "80/tcp", p2[11] = "8080/udp";
    char *abc[3] = {a, b, c};
    char *one[1] = {a};
    char *ports[2] = {p1, p2};
    zrha_str_array_t l_abc{3, 0, abc};
    zrha_str_array_t l_one{1, 0, one};
    zrha_str_array_t l_ports{2, 0, ports};
    zrha_str_array_t l_empty{0, 0, nullptr};
};

// A table with every printed field set, as a method program would hold it.
struct FullTable {
    // The structures below point into this object, so a copied FullTable would still refer to the
    // lists and texts of the one it came from. Build a new one for each use.
    Lists l;
    char svc[4] = "cvn", ver[4] = "1.0", base[20] = "/opt/ORNX/cvn/bin", start[14] = "cvn_svc_start",
         stop[13] = "cvn_svc_stop", pv[4] = "1.0", prefix[6] = "/data", method[14] = "cvn_svc_start";
    // Filled by position, so these values must follow the field order of the library's structures.
    // A field added there in the middle would shift the values after it.
    zrds_sysdef_prop_t sysdef{&l.l_abc, &l.l_one, nullptr, 1, 30, 60, 2, 600, 0, &l.l_ports, nullptr, 300, 200, 100};
    zrds_extprop_t extprop{&l.l_one, pv, 4, 2, 30};
    zrds_r_info_t r{1, 1, 0, 0, 0, 0, &sysdef, &extprop};
    // The empty list in fourth place is what the dump shows as "Global_R_Used: NULL": a list with
    // a count of 0 prints the same as a null list pointer, as for Net_Resources_Used.
    zrds_rg_info_t rg{&l.l_abc, 1, 1, &l.l_empty, &l.l_abc, 1, 1, prefix, 0};
    zrds_rt_info_t rt{svc, 0, 1, &l.l_one, 1, 2, ver, base, start, stop};
    zrds_ptable_t t{"web-1", "ORNX.cvn", "web-rg", &r, &rg, &rt, method, ZRDS_OP_UPDATE_R};
};

// Tests edit copies of this list by position (0 to 4, 6 for Strong_Dep, 36 for Nodelist), so
// adding or moving a line means adjusting those indexes too.
const std::vector<std::string> full_dump = {
    "R_Name: web-1\n",
    "RT_Name: ORNX.cvn\n",
    "RG_Name: web-rg\n",
    "Current_Method: cvn_svc_start\n",
    "Method_Opcode: Update_R\n",
    "=== R properties ===\n",
    "Strong_Dep: a,b,c\n",
    "Weak_Dep: a\n",
    "Net_Resources_Used: NULL\n",
    "Failover_Mode: 1\n",
    "Cheap_Probe_Intvl: 30\n",
    "Thorough_Probe_Intvl: 60\n",
    "Retry_count: 2\n",
    "Retry_Interval: 600\n",
    "Start_Timeout: 300\n",
    "Stop_Timeout: 200\n",
    "Monitor_Stop_Timeout: 100\n",
    "Scalable: 0\n",
    "Port_list: 80/tcp,8080/udp\n",
    "ConfDirList: a\n",
    "Paramtable_Vers: 1.0\n",
    "ZRDS_EXTPROP_MONITOR_RETRY_COUNT: 4\n",
    "ZRDS_EXTPROP_MONITOR_RETRY_INTERVAL: 2\n",
    "Probe_Timeout: 30\n",
    "=== RT properties ===\n",
    "Svc_Name: cvn\n",
    "Single_Instance: 0\n",
    "Init_Nodes: 1\n",
    "Install_Nodes: a\n",
    "FailOver: 1\n",
    "Api_Version: 2\n",
    "RT_Version: 1.0\n",
    "BaseDir: /opt/ORNX/cvn/bin\n",
    "Start_Method: cvn_svc_start\n",
    "Stop_Method: cvn_svc_stop\n",
    "=== RG properties ===\n",
    "Nodelist: a,b,c\n",
    "Max_Primaries: 1\n",
    "Desired_Primaries: 1\n",
    "Global_R_Used: NULL\n",
    "RG_mode: 1\n",
    "RG_Impl_Net_Depend: 1\n",
    "Path_Prefix: /data\n",
};

class PropsTable : public ::testing::Test {
protected:
    void SetUp() override { zrtest::syslog_clear(); }
};

TEST_F(PropsTable, FullTableDumpsEveryLineInOrder)
{
    DebugLevel level(9);
    FullTable f;
    zrds_print_ptable(9, &f.t);
    EXPECT_EQ(messages(LOG_DEBUG), full_dump);
    EXPECT_TRUE(messages(LOG_ERR).empty());
}

// The two blocks together pin the level used for a request of 12: it passes a limit of 9, so it is
// at most 9, and it is stopped by a limit of 8, so it is above 8.
TEST_F(PropsTable, LevelAboveNineIsLoweredToNine)
{
    FullTable f;
    {
        DebugLevel level(9);
        zrds_print_ptable(12, &f.t); // logs through level 9, which the level 9 lets through
    }
    EXPECT_EQ(messages(LOG_DEBUG).size(), full_dump.size());
    zrtest::syslog_clear();
    {
        // The block ends the level's life, so the level is back at 0 for the last call of the
        // test.
        DebugLevel level(8);
        zrds_print_ptable(12, &f.t); // level 9 lines stay below a level of 8
    }
    EXPECT_TRUE(messages(LOG_DEBUG).empty());
    zrtest::syslog_clear();
    zrds_print_ptable(0, &f.t); // level 0 logs through level 0, seen at the default level
    EXPECT_EQ(messages(LOG_DEBUG), full_dump);
}

// Absent names still get a line saying "None", while absent optional texts lose their line
// altogether.
TEST_F(PropsTable, AbsentNamesAndOptionalTextsAreLeftOut)
{
    DebugLevel level(1);
    FullTable f;
    f.t.r_name = f.t.rt_name = f.t.rg_name = nullptr;
    f.t.method_name = nullptr;
    f.extprop.paramtable_version = nullptr;
    f.rt.svc_name = f.rt.rt_version = f.rt.rt_basedir = f.rt.start_method = f.rt.stop_method = nullptr;
    f.rg.pathprefix = nullptr;
    // The same list serves as strong dependencies and as node list, so this one change alters two
    // expected lines, 6 and 36.
    f.l.l_abc.count = 1; // one string: no comma
    zrds_print_ptable(1, &f.t);
    auto got = messages(LOG_DEBUG);
    // The edits by index have to come before the loop that erases: removing "Paramtable_Vers" at
    // 20 already moves the node list line from 36 to 35.
    std::vector<std::string> want = full_dump;
    want[0] = "R_Name: None\n";
    want[1] = "RT_Name: None\n";
    want[2] = "RG_Name: None\n";
    want[3] = "Current_Method: None\n";
    want[6] = "Strong_Dep: a\n";
    want[36] = "Nodelist: a\n";
    // Each text must match a line of full_dump exactly, because erasing at the end iterator, when
    // nothing is found, is undefined.
    for (const char *gone : {"Paramtable_Vers: 1.0\n", "Svc_Name: cvn\n", "RT_Version: 1.0\n",
                             "BaseDir: /opt/ORNX/cvn/bin\n", "Start_Method: cvn_svc_start\n",
                             "Stop_Method: cvn_svc_stop\n", "Path_Prefix: /data\n"})
        want.erase(std::find(want.begin(), want.end(), std::string(gone)));
    EXPECT_EQ(got, want);
}

// An opcode outside the known four drops the whole line instead of printing a placeholder, so 7
// and -1 give a dump one line shorter.
TEST_F(PropsTable, OpcodesNameTheirLineAndAnUnknownOneNone)
{
    DebugLevel level(1);
    const std::pair<int, const char *> cases[] = {
        {ZRDS_OP_NONE, "Method_Opcode: None\n"},
        {ZRDS_OP_CREATE_R, "Method_Opcode: Create_R\n"},
        {ZRDS_OP_UPDATE_R, "Method_Opcode: Update_R\n"},
        {ZRDS_OP_UPDATE_RG, "Method_Opcode: Update_RG\n"},
        {7, nullptr},
        {-1, nullptr},
    };
    for (const auto &[op, line] : cases) {
        SCOPED_TRACE(op);
        zrtest::syslog_clear();
        FullTable f;
        f.t.method_opcode = op;
        zrds_print_ptable(1, &f.t);
        auto got = messages(LOG_DEBUG);
        std::vector<std::string> want = full_dump;
        if (line != nullptr)
            want[4] = line;
        else
            want.erase(want.begin() + 4);
        EXPECT_EQ(got, want);
    }
}

// Zeroed structures stand in for values nobody set: numbers print as 0 and lists as NULL. The type
// part keeps its full values, so only the replaced parts are looked at here.
TEST_F(PropsTable, CreateTableWithoutOverridesPrintsZerosAndNull)
{
    DebugLevel level(1);
    FullTable f;
    zrds_sysdef_prop_t sysdef{};
    zrds_extprop_t extprop{};
    zrds_rg_info_t rg{};
    f.r.sysdef = &sysdef;
    f.r.extprop = &extprop;
    f.t.rg_info = &rg;
    f.t.method_opcode = ZRDS_OP_CREATE_R;
    zrds_print_ptable(1, &f.t);
    auto got = messages(LOG_DEBUG);
    // Looks for a whole line anywhere in the dump; the order is not checked in this test.
    auto has = [&](const std::string &l) { return std::find(got.begin(), got.end(), l) != got.end(); };
    for (const char *l : {"Method_Opcode: Create_R\n", "Port_list: NULL\n", "ConfDirList: NULL\n",
                          "ZRDS_EXTPROP_MONITOR_RETRY_COUNT: 0\n", "ZRDS_EXTPROP_MONITOR_RETRY_INTERVAL: 0\n",
                          "Probe_Timeout: 0\n", "Strong_Dep: NULL\n", "Nodelist: NULL\n", "Max_Primaries: 0\n"})
        EXPECT_TRUE(has(l)) << l;
    EXPECT_FALSE(has("Paramtable_Vers: 1.0\n"));
}

TEST_F(PropsTable, AbsentTableIsIgnored)
{
    DebugLevel level(9);
    zrds_print_ptable(9, nullptr);
    zrds_free_ptable(nullptr);
    zrds_free_ptable_elements(nullptr);
    EXPECT_TRUE(zrtest::syslog_records().empty());
}

TEST_F(PropsTable, ReleasedElementsLeaveNamesMethodAndOpcode)
{
    // The table's names point into these arguments, so they have to outlive the table.
    Args args{"/opt/ORNX/cvn/bin/cvn_update", "-R", "web-1", "-T", "ORNX.cvn", "-G", "web-rg", "-u"};
    zrds_ptable_t *t = nullptr;
    ASSERT_EQ(zrds_init_ptable(args.argc(), args.argv(), &t), 0);
    // Allocated separately, unlike the members of FullTable, since the release call below gives
    // this memory back.
    t->r_info = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
    t->r_info->sysdef = static_cast<zrds_sysdef_prop_t *>(calloc(1, sizeof(zrds_sysdef_prop_t)));
    t->r_info->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
    t->rg_info = static_cast<zrds_rg_info_t *>(calloc(1, sizeof(zrds_rg_info_t)));
    t->rt_info = static_cast<zrds_rt_info_t *>(calloc(1, sizeof(zrds_rt_info_t)));
    t->rt_info->svc_name = strdup("cvn");

    zrds_free_ptable_elements(t);
    EXPECT_EQ(t->r_info, nullptr);
    EXPECT_EQ(t->rg_info, nullptr);
    EXPECT_EQ(t->rt_info, nullptr);
    DebugLevel level(1);
    // Cleared after the level is set, so that only the dump itself is compared.
    zrtest::syslog_clear();
    zrds_print_ptable(1, t);
    // The method is the last part of the program path, and -u gives the opcode Update_R. Each
    // released part is replaced by a single "not available" line in place of its heading and
    // fields.
    EXPECT_EQ(messages(LOG_DEBUG), (std::vector<std::string>{
                                       "R_Name: web-1\n", "RT_Name: ORNX.cvn\n", "RG_Name: web-rg\n",
                                       "Current_Method: cvn_update\n", "Method_Opcode: Update_R\n",
                                       "R props not available\n", "RT props not available\n",
                                       "RG props not available\n"}));
    zrds_free_ptable(t);
}

} // namespace
