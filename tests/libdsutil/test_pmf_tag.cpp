// The process-monitor tag: its layout, and the parser that finds the group
// and the resource again.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <string>

#include "syslog_capture.h"
#include "zrds.h"

namespace {

// Gives a null pointer the text (null), because building a std::string from nullptr is undefined.
// A parser that leaves an output null therefore shows up as a plain mismatch, and the refused null
// tag still has a name to print.
std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

TEST(PmfTag, LayoutNamesGroupResourceInstanceAndSuffix)
{
    char tag[ZRDS_PATH_BUF];
    snprintf(tag, sizeof tag, ZRDS_PMF_TAG_FORMAT, "rg1", ZRDS_PMF_TAG_SEP, "rs1",
             ZRDS_PMF_TAG_SEP, 2, ".svc");
    EXPECT_STREQ(tag, "rg1,rs1,2.svc");
}

TEST(PmfTag, ParsesGroupAndResource)
{
    // Empty fields are skipped: ",rg1,,rs1,3.svc" yields rg1 and rs1 just as "rg1,rs1,0.svc" does.
    // The instance and suffix may be absent.
    struct Case {
        const char *tag;
        const char *rg;
        const char *r;
    } cases[] = {
        {"rg1,rs1,0.svc", "rg1", "rs1"},
        {"rg1,rs1,0", "rg1", "rs1"},
        {"rg1,rs1,0.mon", "rg1", "rs1"},
        {"rg1,rs1", "rg1", "rs1"},
        {",rg1,,rs1,3.svc", "rg1", "rs1"},
        {"web-rg,web-1,12.svc", "web-rg", "web-1"},
    };
    for (const Case &c : cases) {
        zrtest::syslog_clear();
        char *rg = nullptr;
        char *r = nullptr;
        EXPECT_EQ(zrds_pmf_parse_tag(c.tag, &rg, &r), 0) << c.tag;
        EXPECT_EQ(str(rg), c.rg) << c.tag;
        EXPECT_EQ(str(r), c.r) << c.tag;
        EXPECT_TRUE(zrtest::syslog_records().empty()) << c.tag;
    }
}

TEST(PmfTag, RefusesTagsWithoutBothNames)
{
    // A lone name counts as the group wherever it stands, so ",,rs1" sets the group output and
    // reports the resource as missing.
    struct Case {
        const char *tag;
        const char *message;
        bool group_set; // the group output is set before the resource is found missing
    } cases[] = {
        {nullptr, "INTERNAL ERROR: Failed to parse the tag: NULL argument passed.", false},
        {"", "INTERNAL ERROR: Invalid tag : Resource group name is Null.", false},
        {",,,", "INTERNAL ERROR: Invalid tag ,,,: Resource group name is Null.", false},
        {"rg1", "INTERNAL ERROR: Invalid tag rg1: Resource name is Null.", true},
        {"rg1,", "INTERNAL ERROR: Invalid tag rg1: Resource name is Null.", true},
        {",,rs1", "INTERNAL ERROR: Invalid tag ,,rs1: Resource name is Null.", true},
    };
    for (const Case &c : cases) {
        zrtest::syslog_clear();
        // The outputs start as a non-null marker, so a null afterwards proves that the parser
        // wrote them. The marker itself must not be dereferenced.
        char *rg = reinterpret_cast<char *>(1);
        char *r = reinterpret_cast<char *>(1);
        std::string name = str(c.tag);
        EXPECT_EQ(zrds_pmf_parse_tag(c.tag, &rg, &r), -1) << name;
        EXPECT_EQ(r, nullptr) << name;
        EXPECT_EQ(rg != nullptr, c.group_set) << name;
        auto records = zrtest::syslog_records();
        // Stops the test here unless there is exactly one record, since records[0] is read next.
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_EQ(records[0].priority, LOG_ERR) << name;
        EXPECT_EQ(records[0].message, c.message) << name;
    }
}

TEST(PmfTag, NamesStayValidAfterTheCallersTagChanges)
{
    std::string tag = "rg1,rs1,0.svc";
    char *rg = nullptr;
    char *r = nullptr;
    ASSERT_EQ(zrds_pmf_parse_tag(tag.c_str(), &rg, &r), 0);
    // The new text is shorter and fits the string's storage, so names that pointed into the
    // caller's tag would now read differently.
    tag.assign("xx,yy,1.mon");
    EXPECT_STREQ(rg, "rg1");
    EXPECT_STREQ(r, "rs1");
}

} // namespace
