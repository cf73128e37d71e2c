// Ranges of the type registration: written in the file, kept by the store,
// enforced by zrctl on create and on every change before anything runs or
// is stored; Port_list's ports checked by the platform; enum names that
// differ only in case refused at registration.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "zrha.h"
#include "zrtest_root.h"

namespace zrtest {
namespace {

// The shipped web server type without its VALIDATE, whose program is not
// installed under a test root: what is refused here is refused by zrctl.
std::string shipped_without_validate(const std::string &type)
{
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/" + type);
    // getline drops the line end, so each kept line gets one back. The space after VALIDATE in the
    // prefix keeps the match to that one keyword; a longer name that begins with VALIDATE stays in
    // the text.
    std::string text, l;
    while (std::getline(in, l))
        if (l.rfind("rt VALIDATE ", 0) != 0)
            text += l + "\n";
    return text;
}

// A small type with one example of each form: an open range, a range with both bounds, a count
// range on a list, and an int without a range. The last column is the default, and each default
// lies within its own range.
constexpr const char *kRanged = R"(type TEST.ranged
resource Retry_count int[0..]
resource Port_list stringarray 80/tcp
extension Level int[-1..9] 3
extension Hosts stringarray[1..2] a
extension Free int
)";

// Gives each test a fresh root with two resources in group rg: web of the shipped type and r of
// TEST.ranged. The tests reach them through must for commands that have to succeed and shown for
// the visible state.
class RangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::make_unique<PrivateRoot>();
        // Types come first, then the group, then the resources, since a resource can be created
        // only with a known type in an existing group.
        register_text("cvn.reg", shipped_without_validate("ORNX.cvn"));
        register_text("ranged.reg", kRanged);
        must("group create rg -p Nodelist=" + hostname());
        must("resource create web -g rg -t ORNX.cvn -p Port_list=8080/tcp -x Confdir_list=/a");
        must("resource create r -g rg -t TEST.ranged");
    }
    void register_text(const std::string &name, const std::string &text)
    {
        std::string file = root->path() + "/" + name;
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // when the next line registers it.
        std::ofstream(file) << text;
        root->register_type(file);
    }
    void must(const std::string &args)
    {
        RunResult res = root->zrctl(args);
        // A failed ASSERT leaves this helper, not the test that called it; the test is marked as
        // failed but runs on.
        ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.err;
    }
    // A snapshot for comparing before and after. It covers web, r and the status table, so
    // resources that must not come into being are looked up separately.
    std::string shown() const
    {
        return root->zrctl("resource show web").out + root->zrctl("resource show r").out +
               root->zrctl("status").out;
    }
    std::unique_ptr<PrivateRoot> root;
};

// A value of the right type but outside its range ends with status 1. The message repeats the
// value as typed and gives the range in words, and nothing may change in the store.
TEST_F(RangeTest, ValuesOutOfTheirRangeAreRefusedNamingPropertyValueAndRange)
{
    struct Case {
        const char *args;
        const char *message;
    };
    const Case cases[] = {
        {"resource set web -x Probe_timeout=0", "value \"0\" of property Probe_timeout is out of its range (1 or more)"},
        {"resource set web -x Probe_timeout=-5",
         "value \"-5\" of property Probe_timeout is out of its range (1 or more)"},
        {"resource set web -p Thorough_probe_interval=0",
         "value \"0\" of property Thorough_probe_interval is out of its range (1 or more)"},
        {"resource set web -p Thorough_probe_interval=-1",
         "value \"-1\" of property Thorough_probe_interval is out of its range (1 or more)"},
        {"resource set web -x Monitor_retry_count=-3",
         "value \"-3\" of property Monitor_retry_count is out of its range (-1 or more)"},
        {"resource set web -p Retry_count=-7", "value \"-7\" of property Retry_count is out of its range (0 or more)"},
        {"resource set web -p Retry_interval=0",
         "value \"0\" of property Retry_interval is out of its range (1 or more)"},
        {"resource set web -p START_TIMEOUT=0", "value \"0\" of property START_TIMEOUT is out of its range (1 or more)"},
        {"resource set web -p Retry_count=4294967297",
         "value \"4294967297\" of property Retry_count is out of its range (-2147483648 to 2147483647)"},
        {"resource set web -p Port_list=70000/tcp",
         "port 70000 in value \"70000/tcp\" of property Port_list is out of its range (1 to 65535)"},
        {"resource set web -p Port_list=8080/tcp,83977/tcp",
         "port 83977 in value \"8080/tcp,83977/tcp\" of property Port_list is out of its range (1 to 65535)"},
        {"resource set web -p Port_list=65536/tcp",
         "port 65536 in value \"65536/tcp\" of property Port_list is out of its range (1 to 65535)"},
        {"resource set web -p Port_list=10.0.0.1/0/tcp",
         "port 0 in value \"10.0.0.1/0/tcp\" of property Port_list is out of its range (1 to 65535)"},
        // Every setting is checked before the first is stored.
        {"resource set web -p Retry_count=3 -x Probe_timeout=0",
         "value \"0\" of property Probe_timeout is out of its range (1 or more)"},
        {"resource create web2 -g rg -t ORNX.cvn -x Confdir_list=/b -x Probe_timeout=0",
         "value \"0\" of property Probe_timeout is out of its range (1 or more)"},
        {"resource create web2 -g rg -t ORNX.cvn -x Confdir_list=/b -p Port_list=99999/tcp",
         "port 99999 in value \"99999/tcp\" of property Port_list is out of its range (1 to 65535)"},
        {"resource set web -x Cert_expiry_warn_days=3651",
         "value \"3651\" of property Cert_expiry_warn_days is out of its range (0 to 3650)"},
        {"resource set r -x Level=10", "value \"10\" of property Level is out of its range (-1 to 9)"},
        {"resource set r -x Level=-2", "value \"-2\" of property Level is out of its range (-1 to 9)"},
        {"resource set r -x Hosts=", "value \"\" of property Hosts has 0 strings, out of its range (1 to 2)"},
        {"resource set r -x Hosts=a,b,c", "value \"a,b,c\" of property Hosts has 3 strings, out of its range (1 to 2)"},
        {"resource create r2 -g rg -t TEST.ranged -x Level=100",
         "value \"100\" of property Level is out of its range (-1 to 9)"},
        {"group set rg -p Maximum_primaries=2147483648",
         "value \"2147483648\" of property Maximum_primaries is out of its range (-2147483648 to 2147483647)"},
    };
    // The loop compares with this after each command, so a change is tied to the command that made
    // it.
    std::string before = shown();
    for (const Case &c : cases) {
        RunResult res = root->zrctl(c.args);
        EXPECT_EQ(res.status, 1) << c.args;
        EXPECT_EQ(res.out, "") << c.args;
        EXPECT_EQ(res.err, std::string("zrctl: ") + c.message + "\n") << c.args;
        EXPECT_EQ(shown(), before) << c.args;
    }
    // The refused creations must leave no resource behind, not even one without its bad property.
    EXPECT_EQ(root->zrctl("resource show web2").err, "zrctl: no resource web2\n");
    EXPECT_EQ(root->zrctl("resource show r2").err, "zrctl: no resource r2\n");
}

TEST_F(RangeTest, ValuesWithinTheirRangeAndTheDocumentedMinusOneAreStored)
{
    struct Case {
        const char *set;
        const char *line; // in resource show
    };
    // Mostly values on the edge, which belong to the range: 1 for Probe_timeout, 9 for Level, 1
    // and 65535 for ports, two strings for Hosts. Thorough_probe_interval takes the greatest int,
    // and Free, which has no range, takes the least.
    const Case cases[] = {
        {"web -x Probe_timeout=1", "  -x Probe_timeout=1\n"},
        {"web -x Monitor_retry_count=-1", "  -x Monitor_retry_count=-1\n"},
        {"web -x Monitor_retry_interval=-1", "  -x Monitor_retry_interval=-1\n"},
        {"web -p Retry_count=0", "  -p Retry_count=0\n"},
        {"web -p Thorough_probe_interval=2147483647", "  -p Thorough_probe_interval=2147483647\n"},
        {"web -p Port_list=1/tcp,65535/udp", "  -p Port_list=1/tcp,65535/udp\n"},
        // What is not a number is the data service's parser's to judge.
        {"web -p Port_list=a/b/80/tcp", "  -p Port_list=a/b/80/tcp\n"},
        {"r -x Level=9", "  -x Level=9\n"},
        {"r -x Hosts=a,b", "  -x Hosts=a,b\n"},
        {"r -x Free=-2147483648", "  -x Free=-2147483648\n"},
    };
    // The settings pile up on the same two resources, so each one is also made on top of the
    // values stored before it.
    for (const Case &c : cases) {
        must(std::string("resource set ") + c.set);
        // The resource name is the text up to the first space: "web -x Probe_timeout=1" gives web,
        // and that resource is then shown.
        std::string name = std::string(c.set).substr(0, std::string(c.set).find(' '));
        RunResult show = root->zrctl("resource show " + name);
        EXPECT_NE(show.out.find(c.line), std::string::npos) << c.set << "\n" << show.out;
    }
}

// Ranges have to survive the way through the store in the notation of the file, with open ends
// left open and the default after them. A property without range or default is shown without
// either.
TEST_F(RangeTest, RangesAreKeptWithTheTypeAndShownAsWritten)
{
    RunResult show = root->zrctl("type show TEST.ranged");
    EXPECT_EQ(show.status, 0) << show.err;
    for (const char *line : {"resource Retry_count int[0..]\n", "extension Level int[-1..9] 3\n",
                             "extension Hosts stringarray[1..2] a\n", "extension Free int\n"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << show.out;
    // The same for a shipped type, whose ranges are the ones the refusals of web above rest on.
    RunResult cvn = root->zrctl("type show ORNX.cvn");
    for (const char *line : {"extension Probe_timeout int[1..] 30\n", "resource START_TIMEOUT int[1..] 300\n",
                             "extension Monitor_retry_count int[-1..] 4\n"})
        EXPECT_NE(cvn.out.find(line), std::string::npos) << line << cvn.out;
}

// A registration with a bad range, default or enum is refused as a whole, with the line and the
// property named.
TEST_F(RangeTest, RegistrationRefusesBadRangesDefaultsOutsideThemAndEnumNamesThatDifferInCase)
{
    struct Case {
        const char *text;
        const char *why;
    };
    // Enum names are compared with all others, not just their neighbours: On and ON clash across
    // off. A bound of 4294967296, which is 2^32, does not fit an int and is called no integer. A
    // range without its closing bracket is not taken for a range at all, so the whole word is
    // reported as an unknown type. Defaults go through the same checks as values set later, ports
    // included.
    const Case cases[] = {
        {"type T.a\nextension A enum(a|A)\n", "line 2: property A: the enum names a and A differ only in case"},
        {"type T.a\nextension A enum(On|off|ON)\n", "line 2: property A: the enum names On and ON differ only in case"},
        {"type T.a\nextension A enum(X|X)\n", "line 2: property A: the enum name X is given twice"},
        // Found by fuzz_registration: a '/' made aliases that named another value.
        {"type T.a\nextension A enum(NONE///|S./NONE|HARD)\n", "line 2: property A: the enum name NONE/// holds a '/'"},
        {"type T.a\nextension A enum(A|B/a)\n", "line 2: property A: the enum name B/a holds a '/'"},
        {"type T.a\nextension A int[5..1]\n", "line 2: property A: the range [5..1] is empty"},
        {"type T.a\nextension A int[..]\n", "line 2: property A: the range [..] has no bound"},
        {"type T.a\nextension A int[1]\n", "line 2: property A: the range [1] is not written LEAST..GREATEST"},
        {"type T.a\nextension A int[x..]\n", "line 2: property A: the range bound \"x\" is not an integer"},
        {"type T.a\nextension A int[..4294967296]\n",
         "line 2: property A: the range bound \"4294967296\" is not an integer"},
        {"type T.a\nextension A string[1..]\n", "line 2: property A: a range is for int and stringarray only"},
        {"type T.a\nextension A boolean[0..1]\n", "line 2: property A: a range is for int and stringarray only"},
        {"type T.a\nextension A stringarray[-1..]\n", "line 2: property A: a count in the range [-1..] is negative"},
        {"type T.a\nextension A int[1..5\n", "line 2: unknown property type \"int[1..5\""},
        {"type T.a\nextension A int[1..] 0\n", "line 2: value \"0\" of property A is out of its range (1 or more)"},
        {"type T.a\nrt A int[..10] 11\n", "line 2: value \"11\" of property A is out of its range (10 or less)"},
        {"type T.a\nextension A stringarray[1..2] a,b,c\n",
         "line 2: value \"a,b,c\" of property A has 3 strings, out of its range (1 to 2)"},
        {"type T.a\nresource Port_list stringarray 70000/tcp\n",
         "line 2: port 70000 in value \"70000/tcp\" of property Port_list is out of its range (1 to 65535)"},
    };
    for (const Case &c : cases) {
        // One file name serves all cases, as opening the stream truncates what the case before
        // wrote.
        std::string file = root->path() + "/bad.reg";
        std::ofstream(file) << c.text;
        RunResult res = root->zrctl("type register " + file);
        EXPECT_EQ(res.status, 1) << c.text;
        EXPECT_EQ(res.err, "zrctl: " + file + ": " + c.why + "\n") << c.text;
        // Nothing of T.a may be stored. The next case depends on it too: it uses the same name,
        // and a type left behind could be refused as registered already.
        EXPECT_EQ(root->zrctl("type show T.a").status, 1) << c.text;
    }
}

} // namespace
} // namespace zrtest
